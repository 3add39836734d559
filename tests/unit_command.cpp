// The command line: what each list of arguments asks for.
#include "command/command.h"
#include "net/net.h"
#include "sessions/sessions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Parses the arguments after the program's name into *line, from the
// words of *words, which line points into: they must outlive it.
void parsewords(const std::vector<std::string> &arguments, std::vector<std::string> *words,
                commandline *line)
{
    *words = {"dgrelay"};
    // With the program's name already in front, {"--idle", "5"} becomes three words, "dgrelay",
    // "--idle" and "5", just as a real argument list would start.
    words->insert(words->end(), arguments.begin(), arguments.end());
    // Pointers are taken only once the list of words is complete. Growing the vector later could
    // move its strings and leave these pointers dangling.
    std::vector<char *> argv;
    for (std::string &w : *words)
        argv.push_back(&w[0]);
    // The argument list ends in a null pointer, as the one main receives does.
    argv.push_back(nullptr);
    // The count leaves the closing null out: for {"--idle", "5"} it is 3, while argv holds four
    // entries.
    parsecommand(static_cast<int>(words->size()), argv.data(), line);
}

// One row of the table: the arguments and what parsing them must give. A row whose kind is
// commandbad is checked for its kind and problem only; the others are checked for everything
// except problem.
struct argumentcase {
    // Becomes part of the test's name, so it must be unique within the table and use only
    // characters googletest accepts there.
    const char *name;
    std::vector<std::string> arguments;  // after the program's name
    commandkind kind;
    // The first and last are flags, 0 or 1; the middle two hold the default when their option is
    // absent.
    int sessions, idleseconds, maxsessions, reuseport;
    const char *problem;  // what a refused line says was wrong
    // The address is expected as it was typed, so "[::1]" keeps its brackets.
    const char *bind = nullptr;  // the address of --bind; null: none
};

// Googletest finds this by the argument's type, so it has to stay in the namespace of
// argumentcase. Without it a failure would print the row as raw bytes.
void PrintTo(const argumentcase &c, std::ostream *os)
{
    *os << c.name;
}

class commandcases : public testing::TestWithParam<argumentcase> {};

// Rows that give no --idle expect the program's own default, so changing that constant needs no
// change to the table.
const int idle = defaultidleseconds;
const int most = defaultmaxsessions;

// The refused numbers sit next to the limits: 0 and 86401 are just outside 1 to 86400. 99999999999
// doesn't fit in 32 bits, so it must be refused and not wrapped into range. The row bindoption
// pins down that the word after --bind is taken as its value even when it looks like an option.
INSTANTIATE_TEST_SUITE_P(
    arguments, commandcases,
    testing::Values(
        argumentcase{"none", {}, commandrun, 0, idle, most, 0, ""},
        argumentcase{"help", {"--help"}, commandhelp, 0, idle, most, 0, ""},
        argumentcase{"shorthelp", {"-h"}, commandhelp, 0, idle, most, 0, ""},
        argumentcase{"version", {"--version"}, commandversion, 0, idle, most, 0, ""},
        argumentcase{"check", {"--check"}, commandcheck, 0, idle, most, 0, ""},
        argumentcase{"helpwithmore", {"--help", "--check"}, commandbad, 0, idle, most, 0, "'--help' takes no other argument"},
        argumentcase{"unknown", {"--bogus"}, commandbad, 0, idle, most, 0, "unknown option '--bogus'"},
        argumentcase{"positional", {"Varnok.txt"}, commandbad, 0, idle, most, 0, "unexpected argument 'Varnok.txt'"},
        argumentcase{"sessions", {"--sessions"}, commandrun, 1, idle, most, 0, ""},
        argumentcase{"allsessionoptions",
                     {"--sessions", "--idle", "5", "--max-sessions", "7", "--reuseport"},
                     commandrun, 1, 5, 7, 1, ""},
        argumentcase{"checksessions", {"--check", "--sessions", "--idle", "9"},
                     commandcheck, 1, 9, most, 0, ""},
        argumentcase{"idlewithoutsessions", {"--idle", "5"}, commandbad, 0, 5, most, 0, "'--idle' needs '--sessions'"},
        argumentcase{"reuseportalone", {"--reuseport"}, commandbad, 0, idle, most, 1, "'--reuseport' needs '--sessions'"},
        argumentcase{"idlezero", {"--sessions", "--idle", "0"}, commandbad, 1, idle, most, 0, "'--idle' takes a whole number from 1 to 86400, not '0'"},
        argumentcase{"idlenegative", {"--sessions", "--idle", "-5"}, commandbad, 1, idle, most, 0, "'--idle' takes a whole number from 1 to 86400, not '-5'"},
        argumentcase{"idletoolong", {"--sessions", "--idle", "86401"}, commandbad, 1, idle, most, 0, "'--idle' takes a whole number from 1 to 86400, not '86401'"},
        argumentcase{"idlenotanumber", {"--sessions", "--idle", "5s"}, commandbad, 1, idle, most, 0, "'--idle' takes a whole number from 1 to 86400, not '5s'"},
        argumentcase{"idlemissing", {"--sessions", "--idle"}, commandbad, 1, idle, most, 0, "'--idle' needs a value"},
        argumentcase{"maxsessionshuge", {"--sessions", "--max-sessions", "99999999999"},
                     commandbad, 1, idle, most, 0, "'--max-sessions' takes a whole number from 1 to 1000000, not '99999999999'"},
        argumentcase{"sessionstwice", {"--sessions", "--sessions"}, commandbad, 1, idle, most, 0, "'--sessions' is given twice"},
        // --bind takes an IPv4 or IPv6 address, alone or with the other
        // options, and never a host name or a malformed address.
        argumentcase{"bindipv4", {"--bind", "192.0.2.1"}, commandrun, 0, idle, most, 0, "", "192.0.2.1"},
        argumentcase{"bindany6", {"--bind", "::"}, commandrun, 0, idle, most, 0, "", "::"},
        argumentcase{"bindbrackets", {"--bind", "[::1]"}, commandrun, 0, idle, most, 0, "", "[::1]"},
        argumentcase{"checkbind", {"--bind", "::1", "--check"}, commandcheck, 0, idle, most, 0, "", "::1"},
        argumentcase{"bindsessionsreuseport",
                     {"--sessions", "--bind", "127.0.0.1", "--reuseport", "--idle", "3"},
                     commandrun, 1, 3, most, 1, "", "127.0.0.1"},
        argumentcase{"bindmissing", {"--bind"}, commandbad, 0, idle, most, 0, "'--bind' needs a value"},
        argumentcase{"bindtwice", {"--bind", "::", "--bind", "::"}, commandbad, 0, idle, most, 0, "'--bind' is given twice"},
        argumentcase{"bindname", {"--bind", "localhost"}, commandbad, 0, idle, most, 0,
                     "'--bind' takes an IPv4 or IPv6 address, not 'localhost': host names are not looked up here"},
        argumentcase{"bindunconvertible", {"--bind", "127.0.0.1.5"}, commandbad, 0, idle, most, 0,
                     "'--bind' takes an IPv4 or IPv6 address, not '127.0.0.1.5': it has more than four numbers"},
        argumentcase{"bindunclosed", {"--bind", "[::1"}, commandbad, 0, idle, most, 0,
                     "'--bind' takes an IPv4 or IPv6 address, not '[::1': the bracket is not closed"},
        argumentcase{"bindoption", {"--bind", "--sessions"}, commandbad, 0, idle, most, 0,
                     "'--bind' takes an IPv4 or IPv6 address, not '--sessions': host names are not looked up here"}),
    [](const testing::TestParamInfo<argumentcase> &info) { return info.param.name; });

TEST_P(commandcases, askforwhatthecommandlinesays)
{
    const argumentcase &c = GetParam();
    // Declared before line, so it is destroyed after it and still holds the texts while the checks
    // below compare them.
    std::vector<std::string> words;
    commandline line;
    parsewords(c.arguments, &words, &line);
    EXPECT_EQ(line.kind, c.kind);
    // The branch follows the expected kind, not the parsed one, so a line accepted by mistake also
    // fails on its missing message.
    if (c.kind == commandbad) {
        EXPECT_STREQ(line.problem, c.problem);
        // The numbers in a refused row are therefore never compared, for example the 1 for
        // reuseport in reuseportalone.
        return;
    }
    EXPECT_EQ(line.sessions, c.sessions);
    EXPECT_EQ(line.idleseconds, c.idleseconds);
    EXPECT_EQ(line.maxsessions, c.maxsessions);
    EXPECT_EQ(line.reuseport, c.reuseport);
    // Two null pointers compare equal here, but null and "" do not: without --bind the address
    // must stay null.
    EXPECT_STREQ(line.bindaddress, c.bind);
}

// What the options of a watched run ask for: the metrics endpoint's address
// and port, the statistics line's period, the service and the directory.
struct watchcase {
    const char *name;
    std::vector<std::string> arguments;
    // Null decides which half of the test runs, unlike in argumentcase, where the kind decides it.
    const char *problem;              // null: accepted
    const char *endpoint = nullptr;   // the endpoint as "address:port"; null: none
    // 0 stands for no --stats at all; it can't be confused with a given value, since the row
    // statszero has 0 refused.
    int statsseconds = 0;
    int service = 0;
    const char *directory = nullptr;  // null: none
};

void PrintTo(const watchcase &c, std::ostream *os)
{
    *os << c.name;
}

class watchcases : public testing::TestWithParam<watchcase> {};

// A port alone and ":9100" must both land on 127.0.0.1. Ports are tried at 65535, accepted, and at
// 0 and 65536, refused. An empty --directory gets the same message as an option with no value.
// Refused rows leave out the later fields, which keep their defaults.
INSTANTIATE_TEST_SUITE_P(
    options, watchcases,
    testing::Values(
        watchcase{"metricsport", {"--metrics", "9100"}, nullptr, "127.0.0.1:9100", 0, 0, nullptr},
        watchcase{"metricsdefaultaddress", {"--metrics", ":9100"}, nullptr, "127.0.0.1:9100", 0, 0, nullptr},
        watchcase{"metricsaddress", {"--metrics", "0.0.0.0:80"}, nullptr, "0.0.0.0:80", 0, 0, nullptr},
        watchcase{"metricsipv6", {"--metrics", "[::1]:65535"}, nullptr, "[::1]:65535", 0, 0, nullptr},
        watchcase{"everyoption",
                  {"--sessions", "--metrics", "[::]:9100", "--stats", "86400", "--service",
                   "--directory", "relay dir"},
                  nullptr, "[::]:9100", 86400, 1, "relay dir"},
        watchcase{"metricsportzero", {"--metrics", "127.0.0.1:0"},
                  "'--metrics' takes [ADDRESS:]PORT, a port on an IPv4 or IPv6 address, not "
                  "'127.0.0.1:0': the port is a whole number from 1 to 65535"},
        watchcase{"metricsportlarge", {"--metrics", "65536"},
                  "'--metrics' takes [ADDRESS:]PORT, a port on an IPv4 or IPv6 address, not "
                  "'65536': the port is a whole number from 1 to 65535"},
        watchcase{"metricsnoport", {"--metrics", "[::1]"},
                  "'--metrics' takes [ADDRESS:]PORT, a port on an IPv4 or IPv6 address, not "
                  "'[::1]': the port is a whole number from 1 to 65535"},
        watchcase{"metricsname", {"--metrics", "localhost:9100"},
                  "'--metrics' takes [ADDRESS:]PORT, a port on an IPv4 or IPv6 address, not "
                  "'localhost:9100': host names are not looked up here"},
        watchcase{"metricstwice", {"--metrics", "1", "--metrics", "2"}, "'--metrics' is given twice"},
        watchcase{"metricsmissing", {"--metrics"}, "'--metrics' needs a value"},
        watchcase{"statszero", {"--stats", "0"},
                  "'--stats' takes a whole number from 1 to 86400, not '0'"},
        watchcase{"statstwice", {"--stats", "1", "--stats", "1"}, "'--stats' is given twice"},
        watchcase{"servicetwice", {"--service", "--service"}, "'--service' is given twice"},
        watchcase{"directoryempty", {"--directory", ""}, "'--directory' needs a value"},
        watchcase{"directorytwice", {"--directory", "a", "--directory", "b"},
                  "'--directory' is given twice"}),
    [](const testing::TestParamInfo<watchcase> &info) { return info.param.name; });

TEST_P(watchcases, askforwhatthecommandlinesays)
{
    const watchcase &c = GetParam();
    std::vector<std::string> words;
    commandline line;
    parsewords(c.arguments, &words, &line);
    if (c.problem != nullptr) {
        EXPECT_EQ(line.kind, commandbad);
        EXPECT_STREQ(line.problem, c.problem);
        return;
    }
    // Stops here on a refusal, since the remaining fields would mean little, and prints the
    // parser's reason.
    ASSERT_EQ(line.kind, commandrun) << line.problem;
    ASSERT_EQ(line.metrics, c.endpoint != nullptr);
    if (c.endpoint != nullptr) {
        // Exactly one address is expected, and entry 0 is the one read below.
        ASSERT_EQ(line.metricsendpoint.count, 1);
        ipaddress address;
        unsigned short port = 0;
        // Splits the stored socket address back into address and port, so the check covers what
        // was converted and not the typed text.
        ASSERT_EQ(sockaddressparts(&line.metricsendpoint.addresses[0], &address, &port), 0);
        char text[addresstextsize];
        sockaddresstext(&address, text, addresstextsize);
        // Only the colon and the port are added here, so the brackets in "[::1]:65535" have to
        // come from sockaddresstext.
        EXPECT_EQ(std::string(text) + ":" + std::to_string(port), c.endpoint);
    }
    EXPECT_EQ(line.statsseconds, c.statsseconds);
    EXPECT_EQ(line.service, c.service);
    // As with the bind address, an absent --directory must leave null and not an empty text.
    EXPECT_STREQ(line.directory, c.directory);
}

}  // namespace
