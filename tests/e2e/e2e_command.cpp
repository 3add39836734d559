// The command line: the options that print and exit (--help, --version),
// the arguments the program does not take, and the settings check
// (--check). None of them relays: the local port of the settings file is
// never held for longer than the check's own try, and the program ends by
// itself.
#include "commandfixture.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace e2e;

#ifndef DGRELAY_E2E_VERSION
#error "DGRELAY_E2E_VERSION must name the version the program reports"
#endif

namespace {

// What a command line gives: the text on each stream and the exit status.
struct commandcase {
    const char *name;
    std::vector<std::string> arguments;
    std::string out;
    std::string err;
    int status;
};

void PrintTo(const commandcase &c, std::ostream *os)
{
    *os << c.name;
}

// A line the program does not take: what was wrong and where the usage is,
// on standard error, status 2.
commandcase refused(const char *name, std::vector<std::string> arguments,
                    const std::string &problem)
{
    return commandcase{name, std::move(arguments), "", refusal(problem), 2};
}

std::vector<commandcase> commandcases(void)
{
    const std::string version = versionline(DGRELAY_E2E_VERSION);
    return {
        {"help", {"--help"}, usage, "", 0},
        {"h", {"-h"}, usage, "", 0},
        {"version", {"--version"}, version, "", 0},
        {"V", {"-V"}, version, "", 0},
        refused("bogus", {"--bogus"},
                "unknown option '--bogus'"),
        refused("lowercasev", {"-v"},
                "unknown option '-v'"),
        refused("capitals", {"--HELP"},
                "unknown option '--HELP'"),
        refused("noleadingdashes", {"help"},
                "unexpected argument 'help'"),
        refused("dash", {"-"},
                "unknown option '-'"),
        refused("empty", {""},
                "unexpected argument ''"),
        // The options that print take nothing beside them.
        refused("helpwithmore", {"--help", "extra"},
                "'--help' takes no other argument"),
        refused("versionandhelp", {"--version", "--help"},
                "'--version' takes no other argument"),
        refused("checktwice", {"--check", "--check"},
                "'--check' is given twice"),
        refused("checkwithbogus", {"--check", "--bogus"},
                "unknown option '--bogus'"),
        refused("checkwithvalue", {"--check=Varnok.txt"},
                "unknown option '--check=Varnok.txt'"),
        // The session options: values outside their ranges, a missing value,
        // and options that mean nothing without --sessions.
        refused("idlezero", {"--sessions", "--idle", "0"},
                "'--idle' takes a whole number from 1 to 86400, not '0'"),
        refused("idletoolong", {"--sessions", "--idle", "86401"},
                "'--idle' takes a whole number from 1 to 86400, not '86401'"),
        refused("idlewithunit", {"--sessions", "--idle", "60s"},
                "'--idle' takes a whole number from 1 to 86400, not '60s'"),
        refused("idlenegative", {"--sessions", "--idle", "-1"},
                "'--idle' takes a whole number from 1 to 86400, not '-1'"),
        refused("idlemissing", {"--sessions", "--idle"},
                "'--idle' needs a value"),
        refused("maxsessionszero", {"--sessions", "--max-sessions", "0"},
                "'--max-sessions' takes a whole number from 1 to 1000000, not '0'"),
        refused("maxsessionstoomany", {"--sessions", "--max-sessions", "1000001"},
                "'--max-sessions' takes a whole number from 1 to 1000000, not '1000001'"),
        refused("maxsessionshex", {"--sessions", "--max-sessions", "0x10"},
                "'--max-sessions' takes a whole number from 1 to 1000000, not '0x10'"),
        refused("maxsessionsmissing", {"--sessions", "--max-sessions"},
                "'--max-sessions' needs a value"),
        refused("idlewithoutsessions", {"--idle", "60"},
                "'--idle' needs '--sessions'"),
        refused("reuseportalone", {"--reuseport"},
                "'--reuseport' needs '--sessions'"),
        // --bind takes an IPv4 or IPv6 address, never a host name, and
        // refuses a malformed one for what is wrong with it.
        refused("bindmissing", {"--bind"},
                "'--bind' needs a value"),
        refused("bindtwice", {"--bind", "127.0.0.1", "--check", "--bind", "::1"},
                "'--bind' is given twice"),
        refused("bindname", {"--bind", "localhost"},
                "'--bind' takes an IPv4 or IPv6 address, not 'localhost': "
                "host names are not looked up here"),
        refused("bindunconvertible", {"--sessions", "--bind", "127.0.0.1.5"},
                "'--bind' takes an IPv4 or IPv6 address, not '127.0.0.1.5': "
                "it has more than four numbers"),
        refused("bindunclosed", {"--check", "--bind", "[::1"},
                "'--bind' takes an IPv4 or IPv6 address, not '[::1': the bracket is not closed"),
        refused("bindunknownzone", {"--bind", "fe80::1%nosuchif0"},
                "'--bind' takes an IPv4 or IPv6 address, not 'fe80::1%nosuchif0': "
                "the zone \"nosuchif0\" names no interface"),
    };
}

class commandline : public commandtest, public testing::WithParamInterface<commandcase> {};

// Each line prints what it should on the stream it should, exits with its
// status by itself, and never binds the local port that the settings file
// names (a relay would hold it at once).
TEST_P(commandline, printsandendswithoutrelaying)
{
    const commandcase &c = GetParam();
    writesettings();
    ASSERT_NO_FATAL_FAILURE(runcommandline(c.arguments));
    EXPECT_EQ(exitcode(), c.status) << "wait status " << exitstatus;
    EXPECT_EQ(output(), c.out) << "standard output";
    EXPECT_EQ(errors(), c.err) << "standard error";
    EXPECT_FALSE(portseen) << "the program bound UDP port " << localport;
    EXPECT_EQ(filenames(workdir), std::vector<std::string>{"Varnok.txt"})
        << "the program made files";
}
ENDSBYITSELF(commandline, printsandendswithoutrelaying);

INSTANTIATE_TEST_SUITE_P(lines, commandline, testing::ValuesIn(commandcases()),
                         [](const testing::TestParamInfo<commandcase> &info) {
                             return std::string(info.param.name);
                         });

// The settings check. A case starts from a good settings file (the
// fixture's, with "line N" as the source of each setting), changes it and
// what the check must print, and may take the local port first.
struct checkplan {
    std::vector<std::string> lines;  // the file's lines, without line ends
    bool nofile = false;             // no file is written
    bool directory = false;          // Varnok.txt is a directory
    bool fixedport = false;          // the local port is the built-in 27254
    bool portheld = false;           // a socket of the test holds the local port
    std::string user;                // run as this user (when root)
    std::vector<std::string> arguments;  // after --check
    bool isolated = false;           // in a network namespace of its own, where
                                     // no look-up reaches a name server
    std::vector<std::string> resolved;      // what each host name resolved to
    std::vector<std::string> problems;      // what the file has wrong
    std::vector<std::string> values;        // the ten values a run would use
    std::vector<std::string> sources;       // where each came from
    std::string portline;                   // what trying the local port gave
    std::vector<std::string> destination;   // the self-destination check
    int failures = 0;                       // problems of every kind
};

struct checkcase {
    const char *name;
    std::function<void(checkplan &, int localport)> change;
};

void PrintTo(const checkcase &c, std::ostream *os)
{
    *os << c.name;
}

const char *const names[] = {"noreply",     "nosecondary",  "usespyfile", "rawspyfile",
                             "timeoutms",   "localport",    "primaryaddr", "primaryport",
                             "secondaryaddr", "secondaryport"};

// The settings a file without a value for them leaves: the built-in ones.
const char *const defaults[] = {"0",     "0",         "0",     "0",         "0",
                                "27254", "127.0.0.1", "27255", "127.0.0.1", "27256"};

void takedefault(checkplan &p, int i)
{
    p.values[i] = defaults[i];
    p.sources[i] = "built-in default";
}

// Every setting from its default, as without a usable file; the local port
// is then the built-in one.
void alldefaults(checkplan &p)
{
    for (int i = 0; i < 10; i++)
        takedefault(p, i);
    p.fixedport = true;
    p.portline = checkportfree(fixedlocalport);
}

// The addresses the system's resolver gives name for UDP, either family,
// in its order and each once, as the check lists them: IPv6 in brackets.
std::string resolvedtext(const char *name)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0)
        return "(" + std::string(name) + " does not resolve here)";
    std::vector<std::string> seen;
    std::string text;
    for (addrinfo *a = found; a != nullptr; a = a->ai_next) {
        char address[INET6_ADDRSTRLEN] = "";
        if (a->ai_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr, address,
                      sizeof address);
        else if (a->ai_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(a->ai_addr)->sin6_addr,
                      address, sizeof address);
        else
            continue;
        std::string one = a->ai_family == AF_INET6 ? "[" + std::string(address) + "]" : address;
        if (std::find(seen.begin(), seen.end(), one) != seen.end())
            continue;
        seen.push_back(one);
        text += (text.empty() ? "" : ", ") + one;
    }
    freeaddrinfo(found);
    return text;
}

std::vector<checkcase> checkcases(void)
{
    return {
        {"goodfile", [](checkplan &, int) {}},
        // Comments and remarks after the values are no problem.
        {"commentsandremarks",
         [](checkplan &p, int) {
             p.lines.insert(p.lines.begin(), "# relay for the tests");
             p.lines[5] += "   timeoutms, a remark";
             for (int i = 0; i < 10; i++)
                 p.sources[i] = "line " + std::to_string(i + 2);
         }},
        {"keyvaluelines",
         [](checkplan &p, int) {
             for (int i = 0; i < 10; i++) {
                 std::string found = std::string(names[i]) + "=" + p.lines[i];
                 int line = i + 1;
                 if (i < 5) {
                     p.problems.push_back(checknotnumber(line, names[i], found));
                     takedefault(p, i);
                 } else if (i == 6 || i == 8) {
                     p.problems.push_back(checknotaddress(line, names[i], found,
                                                          "'=' cannot stand in a host name"));
                     p.values[i] = found;
                 } else {
                     p.problems.push_back(checknotport(line, names[i], found));
                     p.values[i] = found;
                 }
                 p.lines[i] = found;
             }
             // "localport=..." has no leading digits: port 0.
             p.portline = checkportany;
             p.failures = 10;
         }},
        {"portwithoutdigits",
         [](checkplan &p, int) {
             p.lines[5] = p.values[5] = "abc";
             p.problems = {checknotport(6, "localport", "abc")};
             p.portline = checkportany;
             p.failures = 1;
         }},
        {"portoutofrange",
         [](checkplan &p, int) {
             p.lines[9] = p.values[9] = "70000";
             p.problems = {checknotport(10, "secondaryport", "70000")};
             p.failures = 1;
         }},
        // A host name is looked up and shows what it resolved to; a
        // digits-and-dots text that is no IPv4 address is refused.
        {"notaddresses",
         [](checkplan &p, int) {
             p.lines[6] = p.values[6] = "localhost";
             p.lines[8] = p.values[8] = "300.1.2.3";
             p.problems = {checknotaddress(9, "secondaryaddr", "300.1.2.3",
                                           "a number is larger than 255")};
             p.resolved = {checkresolved("primaryaddr", "localhost", resolvedtext("localhost"))};
             p.failures = 1;
         }},
        {"ipv6addresses",
         [](checkplan &p, int) {
             p.lines[6] = p.values[6] = "::1";
             p.lines[8] = p.values[8] = "[::1]";
         }},
        // Each malformed form, with what is wrong with it.
        {"malformedaddresses",
         [](checkplan &p, int) {
             p.lines[6] = p.values[6] = "[::1";
             p.lines[8] = p.values[8] = "fe80::1%nosuchif0";
             p.problems = {checknotaddress(7, "primaryaddr", "[::1", "the bracket is not closed"),
                           checknotaddress(9, "secondaryaddr", "fe80::1%nosuchif0",
                                           "the zone \"nosuchif0\" names no interface")};
             p.failures = 2;
         }},
        {"malformedipv6",
         [](checkplan &p, int) {
             p.lines[6] = p.values[6] = "2001:db8::1::53";
             p.lines[8] = p.values[8] = "[::1]:53";
             p.problems = {checknotaddress(7, "primaryaddr", "2001:db8::1::53",
                                           "'::' stands in it twice"),
                           checknotaddress(9, "secondaryaddr", "[::1]:53",
                                           "text follows the closing bracket: \":53\"")};
             p.failures = 2;
         }},
        // A name that does not resolve, where no look-up can reach a name
        // server, and a name over 253 characters, which is never looked up.
        {"unresolvable",
         [](checkplan &p, int) {
             p.isolated = true;
             p.lines[6] = p.values[6] = "nosuch.example";
             p.lines[8] = p.values[8] = std::string(250, 'a') + ".net";
             p.problems = {checknotresolved(7, "primaryaddr", "nosuch.example", "%s"),
                           checknotaddress(9, "secondaryaddr", p.lines[8],
                                           "it is longer than 253 characters, the most a host "
                                           "name has")};
             p.failures = 2;
         }},
        // A secondary that is switched off is not looked up, as a run does
        // not look it up.
        {"unusedsecondarymalformed",
         [](checkplan &p, int) {
             p.lines[1] = p.values[1] = "1";
             p.lines[8] = p.values[8] = "127.0.0.1.5";
         }},
        // --bind: the local port is tried on that address.
        {"bindloopback",
         [](checkplan &p, int localport) {
             p.arguments = {"--bind", "127.0.0.1"};
             p.portline = checkbindfree(localport, "127.0.0.1");
         }},
        {"bindany6",
         [](checkplan &p, int localport) {
             p.arguments = {"--bind", "::"};
             p.portline = checkbindfree(localport, "[::]");
         }},
        {"bindanyportloopback6",
         [](checkplan &p, int) {
             p.lines[5] = p.values[5] = "0";
             p.arguments = {"--bind", "[::1]"};
             p.portline = checkbindany("[::1]");
         }},
        // An address of no interface of this host cannot be bound (an
        // IPv6 one: Wine binds an IPv4 address no interface has).
        {"bindnotthishost",
         [](checkplan &p, int localport) {
             p.arguments = {"--bind", "2001:db8::1"};
             p.portline = checkbindfailed(localport, "[2001:db8::1]",
                                          runningunder(wine) ? "%s" : "Cannot assign requested address");
             p.failures = 1;
         }},
        {"bindtaken",
         [](checkplan &p, int localport) {
             p.portheld = true;
             p.arguments = {"--bind", "127.0.0.1"};
             p.portline = checkbindfailed(localport, "127.0.0.1",
                                          runningunder(wine) ? "%s" : "Address already in use");
             p.failures = 1;
         }},
        {"emptyaddressline",
         [](checkplan &p, int) {
             p.lines[8] = "";
             takedefault(p, 8);
             p.problems = {checkempty(9, "secondaryaddr")};
             p.failures = 1;
         }},
        {"notanumber",
         [](checkplan &p, int) {
             p.lines[4] = "soon";
             takedefault(p, 4);
             p.problems = {checknotnumber(5, "timeoutms", "soon")};
             p.failures = 1;
         }},
        // The last line missing: a run reads the line before it again.
        {"missinglastline",
         [](checkplan &p, int) {
             p.lines.pop_back();
             p.values[9] = p.values[8];
             p.sources[9] = "line 9";
             p.problems = {checkrepeated("secondaryport", 10, 9),
                           checknotport(9, "secondaryport", p.values[8])};
             p.failures = 2;
         }},
        // A "$" line stands for no line: its text is taken anyway.
        {"dollarline",
         [](checkplan &p, int) {
             p.lines[7] = "$" + p.lines[7];
             p.values[7] = p.lines[7];
             p.problems = {checkrepeated("primaryport", 8, 8),
                           checknotport(8, "primaryport", p.lines[7])};
             p.failures = 2;
         }},
        {"emptyfile",
         [](checkplan &p, int) {
             p.lines.clear();
             alldefaults(p);
             for (int i = 0; i < 10; i++)
                 p.problems.push_back(checkmissing(names[i], i + 1));
             p.failures = 10;
         }},
        {"nofile",
         [](checkplan &p, int) {
             p.nofile = true;
             alldefaults(p);
             p.problems = {checknofile};
             p.failures = 1;
         }},
        {"directory",
         [](checkplan &p, int) {
             p.nofile = true;
             p.directory = true;
             alldefaults(p);
             p.problems = {checknofile};
             p.failures = 1;
         }},
        {"porttaken",
         [](checkplan &p, int localport) {
             p.portheld = true;
             p.portline = checkportfailed(
                 localport, runningunder(wine) ? "%s" : "Address already in use");
             p.failures = 1;
         }},
        // A low port, for a user who may not bind it.
        {"portforbidden",
         [](checkplan &p, int) {
             p.lines[5] = p.values[5] = "853";
             p.user = "nobody";
             p.portline = checkportfailed(853, "Permission denied");
             p.failures = 1;
         }},
        {"primaryisrelay",
         [](checkplan &p, int localport) {
             p.lines[7] = p.values[7] = std::to_string(localport);
             p.destination = {primaryisself};
             p.failures = 1;
         }},
        {"secondaryisrelay",
         [](checkplan &p, int localport) {
             p.lines[9] = p.values[9] = std::to_string(localport);
             p.destination = {secondaryisself};
             p.failures = 1;
         }},
        // A secondary that is switched off is never sent to.
        {"unusedsecondaryisrelay",
         [](checkplan &p, int localport) {
             p.lines[1] = p.values[1] = "1";
             p.lines[9] = p.values[9] = std::to_string(localport);
         }},
    };
}

// A UDP socket bound to port on all IPv4 interfaces, or -1.
int holdport(int port)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

}  // namespace

class settingscheck : public commandtest, public testing::WithParamInterface<checkcase> {
protected:
    std::optional<fixedportslock> lock;
    int held = -1;

    void TearDown() override
    {
        if (held >= 0)
            close(held);
        held = -1;
        commandtest::TearDown();
        lock.reset();
    }

    // The plan of the case for the fixture's settings and local port.
    checkplan plan()
    {
        checkplan p;
        std::string text = settingsfiletext(settings);
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.find('\n', at);
            p.lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        p.values = p.lines;
        for (int i = 0; i < 10; i++)
            p.sources.push_back("line " + std::to_string(i + 1));
        p.portline = checkportfree(localport);
        GetParam().change(p, localport);
        return p;
    }
};

// The check prints each problem of the file with its line and what was
// expected, the settings a run would use with where each came from, what
// trying the local port gave (with the system's reason), the
// self-destination check and its verdict; it exits with 0 only when a run
// would start with the file's settings, and holds the port no longer than
// its try.
TEST_P(settingscheck, reportseveryproblemandthesettings)
{
    // Tries of a port that must be free: another process may take the port
    // the fixture found free before the check tries it.
    const int attempts = 3;
    checkplan p = plan();
    if (!p.user.empty()) {
        SKIPUNDER(wine, "this runs the program as another user, for whom root's Wine prefix "
                        "is not usable");
        if (geteuid() == 0)
            options.user = p.user;
        std::string lowest = readfile("/proc/sys/net/ipv4/ip_unprivileged_port_start");
        if (!lowest.empty() && std::stoi(lowest) <= 853)
            GTEST_SKIP() << "every user may bind port 853 here";
    }
    if (p.fixedport) {
        lock.emplace();
        ASSERT_GE(lock->fd, 0) << "cannot open the lock file of the fixed ports";
        ASSERT_TRUE(waitforfreeport(fixedlocalport, portreleaselimit))
            << "UDP port 27254 is taken";
        localport = fixedlocalport;
    }
    // The namespace goes with the case: the check and its port live there.
    std::optional<privatenetwork> isolation;
    if (p.isolated) {
        SKIPUNDER(wine, "this runs the program in a network namespace of its own, which "
                        "root's Wine server outside it does not serve");
        isolation.emplace();
        if (!isolation->entered)
            GTEST_SKIP() << "a network namespace of its own needs root";
    }
    for (int attempt = 1;; attempt++) {
        if (p.directory) {
            ASSERT_EQ(mkdir((workdir + "/Varnok.txt").c_str(), 0755), 0);
        } else if (!p.nofile) {
            std::string file;
            for (const std::string &line : p.lines)
                file += line + "\n";
            writesettings(file);
        }
        if (p.portheld) {
            held = holdport(localport);
            ASSERT_GE(held, 0) << "cannot hold UDP port " << localport;
        }
        std::vector<std::string> arguments = {"--check"};
        arguments.insert(arguments.end(), p.arguments.begin(), p.arguments.end());
        ASSERT_NO_FATAL_FAILURE(runcommandline(arguments));
        std::string taken = p.arguments.empty() ? checkportfailed(localport, "")
                                                : checkbindfailed(localport, "127.0.0.1", "");
        taken.resize(taken.size() - 2);
        bool mustbefree = p.portline == checkportfree(localport) ||
                          p.portline == checkbindfree(localport, "127.0.0.1");
        if (attempt == attempts || p.fixedport || !mustbefree ||
            output().find(taken) == std::string::npos)
            break;
        localport = freeudpport();
        ASSERT_GT(localport, 0);
        settings.localport = std::to_string(localport);
        p = plan();
    }

    std::vector<std::string> expected = p.problems;
    expected.push_back(checkheader);
    for (int i = 0; i < 10; i++)
        expected.push_back(checkrow(names[i], p.values[i], p.sources[i]));
    expected.insert(expected.end(), p.resolved.begin(), p.resolved.end());
    expected.push_back(p.portline);
    expected.insert(expected.end(), p.destination.begin(), p.destination.end());
    expected.push_back(p.failures == 0 ? checkpassed : checkfailed(p.failures));
    expectlines(output(), expected, "standard output");
    EXPECT_EQ(errors(), "") << "standard error";
    EXPECT_EQ(exitcode(), p.failures == 0 ? 0 : 1) << "wait status " << exitstatus;
    if (held >= 0) {
        close(held);
        held = -1;
    }
    EXPECT_TRUE(waitforfreeport(localport)) << "the check left UDP port " << localport << " bound";
    std::vector<std::string> files = filenames(workdir);
    EXPECT_EQ(files, p.nofile && !p.directory ? std::vector<std::string>{}
                                              : std::vector<std::string>{"Varnok.txt"})
        << "the check made files";
}
ENDSBYITSELF(settingscheck, reportseveryproblemandthesettings);

INSTANTIATE_TEST_SUITE_P(files, settingscheck, testing::ValuesIn(checkcases()),
                         [](const testing::TestParamInfo<checkcase> &info) {
                             return std::string(info.param.name);
                         });

// --bind 127.0.0.1: the relay serves the local port on that address only,
// with sessions or without: datagrams to it are relayed both ways, and the
// same port on another address of the host stays free for others.
class bindrun : public relaytest, public testing::WithParamInterface<bool> {};

TEST_P(bindrun, servesthatoneaddressonly)
{
    SKIPUNDER(wine, "Wine binds a socket to any address it is given, so another address of "
                    "the host shows nothing of the relay's bind");
    options.arguments = {"--bind", "127.0.0.1"};
    if (GetParam())
        options.arguments.push_back("--sessions");
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    ASSERT_NO_FATAL_FAILURE(exchange(client, 1, withcopy));
    ASSERT_NO_FATAL_FAILURE(exchange(client, 2, withcopy));
    // Bound on all interfaces, the port would be taken on 127.0.0.2 too.
    int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(localport));
    a.sin_addr.s_addr = htonl(0x7f000002);
    int bound = bind(other, reinterpret_cast<sockaddr *>(&a), sizeof a);
    close(other);
    EXPECT_EQ(bound, 0) << "the relay holds port " << localport << " on 127.0.0.2 too";
    if (GetParam())
        EXPECT_NE(console().find("Session opened: 127.0.0.1:"), std::string::npos) << console();
    else
        EXPECT_EQ(console(), accepted);
}

INSTANTIATE_TEST_SUITE_P(modes, bindrun, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "sessions" : "oneclient");
                         });
