// The relay under faults: a peer that goes away in the middle of a run, a
// flood of empty datagrams, and settings files that are damaged or cannot
// be read. Each test checks the console, that nothing the relay had
// received is lost, and that the program ends or goes on as it should.
#include "relayfixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace e2e;

namespace {

// The lines of text that are none of the program's messages, and a last
// line without its line feed; empty when every line is known.
std::string unknownlines(const std::string &text)
{
    std::string unknown;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            return unknown + "(unterminated) " + text.substr(start) + "\n";
        std::string line = text.substr(start, end + 1 - start);
        bool known = false;
        for (const std::string &m : everyline)
            known = known || linesmatch(line, {m});
        if (!known)
            unknown += line;
        start = end + 1;
    }
    return unknown;
}

std::string repeated(const std::string &line, int count)
{
    std::string text;
    for (int i = 0; i < count; i++)
        text += line;
    return text;
}

// Deterministic bytes for a seed (xorshift32, the same on every platform),
// drawn from those that allowed accepts. Among them, wherever allowed lets
// it, are NUL, 0xff and a carriage return with no line feed after it.
std::string garbage(std::size_t length, unsigned seed,
                    const std::function<bool(unsigned char)> &allowed)
{
    std::uint32_t x = 2463534242u ^ (seed * 2654435761u);
    std::string text;
    while (text.size() < length) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        unsigned char c = static_cast<unsigned char>(x >> 24);
        if (allowed(c))
            text += static_cast<char>(c);
    }
    const unsigned char awkward[] = {0x00, 0xff, '\r'};
    for (std::size_t i = 7, k = 0; i + 1 < text.size(); i += 53, k++) {
        unsigned char c = awkward[k % 3];
        if (!allowed(c))
            continue;
        text[i] = static_cast<char>(c);
        if (c == '\r' && text[i + 1] == '\n')
            text[i + 1] = 'x';
    }
    return text;
}

bool anybyte(unsigned char)
{
    return true;
}

bool notlinefeed(unsigned char c)
{
    return c != '\n';
}

// No digit anywhere: no number can be read, so every port is 0 (any free
// port), and the program never takes a port that someone else uses.
bool nodigit(unsigned char c)
{
    return c < '0' || c > '9';
}

// Printable text for long lines: letters, marks and blanks, no digit.
bool printablenodigit(unsigned char c)
{
    return c >= ' ' && c <= '~' && nodigit(c);
}

// The relay's two waits: polling (0) and waiting without limit (-1).
struct waitcase {
    const char *name;
    const char *timeoutms;
};

void PrintTo(const waitcase &c, std::ostream *os)
{
    *os << c.name;
}

const waitcase waitcases[] = {{"polling", "0"}, {"waiting", "-1"}};

std::string waitcasename(const testing::TestParamInfo<waitcase> &info)
{
    return info.param.name;
}

}  // namespace

// The primary goes away in the middle of a stream while the client keeps
// sending: everything it got before was relayed intact and in order, its
// last answers still reach the client, then its refusal ends the run.
class primarygoesaway : public relaytest, public testing::WithParamInterface<waitcase> {};

TEST_P(primarygoesaway, whatitgotwasrelayedthentherunends)
{
    SKIPUNDER(wine, "Wine drops the refusal (ICMP port unreachable) of a connected UDP socket, "
                    "so the primary's going away does not end the run there");
    const int rounds = 10;
    const int burst = 5;
    settings.timeoutms = GetParam().timeoutms;
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;

    unsigned seed = 0;
    for (int r = 0; r < rounds; r++) {
        std::vector<bytes> requests;
        for (int i = 0; i < burst; i++, seed++) {
            requests.push_back(patternbytes(1 + (seed * 409) % largestdatagram, seed));
            ASSERT_TRUE(client.sendto(localport, requests.back()));
        }
        for (int i = 0; i < burst; i++) {
            std::optional<datagram> got = primary.receive();
            ASSERT_TRUE(got) << "round " << r << ": request " << i << " did not reach the primary";
            ASSERT_EQ(got->payload, requests[i]) << "round " << r << ", request " << i << ": "
                                                 << hexdump(got->payload);
            got = secondary.receive();
            ASSERT_TRUE(got) << "round " << r << ": request " << i
                             << " did not reach the secondary";
            ASSERT_EQ(got->payload, requests[i]) << "round " << r << ", copy " << i;
        }
        std::vector<bytes> answers;
        for (int i = 0; i < burst; i++, seed++) {
            answers.push_back(patternbytes(1 + (seed * 211) % largestdatagram, seed));
            ASSERT_TRUE(primary.reply(answers.back()));
        }
        // The last answers are still on their way when the primary goes.
        if (r == rounds - 1)
            primary.close();
        for (int i = 0; i < burst; i++) {
            std::optional<datagram> got = client.receive();
            ASSERT_TRUE(got) << "round " << r << ": answer " << i << " did not reach the client";
            ASSERT_EQ(got->payload, answers[i]) << "round " << r << ", answer " << i << ": "
                                                << hexdump(got->payload);
        }
    }

    // The client keeps sending; the first datagram to the closed port draws
    // the refusal, which may be lost on the way: keep on until the run ends.
    std::vector<bytes> after;
    for (int i = 0; i < 200 && running(); i++) {
        after.push_back(patternbytes(24, 5000 + i));
        ASSERT_TRUE(client.sendto(localport, after.back()));
        waitforend(milliseconds(50));
    }
    ASSERT_NO_FATAL_FAILURE(expectexitone());
    std::string text = console();
    EXPECT_TRUE(linesmatch(text, {accepted, recvfailed, clienterror}) ||
                linesmatch(text, {accepted, sendfailed, clienterror}))
        << text;
    // The first of them went to the primary unrefused, so its copy went
    // on; the secondary has the ones that were passed on, in order.
    std::size_t copies = 0;
    while (std::optional<datagram> got = secondary.receive(quietperiod)) {
        ASSERT_LT(copies, after.size()) << "the secondary got more than was sent";
        EXPECT_EQ(got->payload, after[copies]) << "copy " << copies << " after the primary went";
        copies++;
    }
    EXPECT_GE(copies, 1u) << "the first datagram after the primary went was not copied";
    EXPECT_FALSE(client.pending()) << "the client got a datagram nobody answered";
}
ENDSBYITSELF(primarygoesaway, whatitgotwasrelayedthentherunends);

INSTANTIATE_TEST_SUITE_P(faults, primarygoesaway, testing::ValuesIn(waitcases), waitcasename);

// The client goes away while the primary is still answering: answers to a
// vanished client are no failure, the relay goes on, and a new client on
// another port gets the answers once it has sent (it is the latest sender).
// The spy file shows when the relay has taken the answers for the vanished
// client: it sends each one on before it looks at the client socket again,
// so by then every one of them is going to the vanished client's port.
class clientgoesaway : public relaytest, public testing::WithParamInterface<waitcase> {};

TEST_P(clientgoesaway, therungoesonforthenextclient)
{
    const int heard = 10;
    const int unheard = 50;
    settings.timeoutms = GetParam().timeoutms;
    settings.usespyfile = "1";
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    auto gone = std::make_unique<udppeer>();
    // Bound while the first client still holds its port, so the ports differ.
    udppeer newcomer;
    ASSERT_GT(gone->port, 0);
    ASSERT_GT(newcomer.port, 0);

    std::string capture;
    bytes hello = textbytes("hello");
    ASSERT_TRUE(gone->sendto(localport, hello));
    capture += captured(hello, false);
    std::optional<datagram> got = primary.receive();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->payload, hello);
    ASSERT_TRUE(secondary.receive());
    std::vector<bytes> answers;
    for (int i = 0; i < heard; i++) {
        answers.push_back(patternbytes(20 + i, 100 + i));
        ASSERT_TRUE(primary.reply(answers.back()));
        capture += captured(answers.back(), false);
    }
    for (int i = 0; i < heard; i++) {
        got = gone->receive();
        ASSERT_TRUE(got) << "answer " << i << " did not reach the first client";
        ASSERT_EQ(got->payload, answers[i]) << "answer " << i;
    }

    gone.reset();
    for (int i = 0; i < unheard; i++) {
        bytes answer = patternbytes(30 + i, 300 + i);
        ASSERT_TRUE(primary.reply(answer));
        capture += captured(answer, false);
    }
    ASSERT_TRUE(waitforcapture(capture))
        << "the relay did not take every answer for the vanished client";

    bytes request = textbytes("a new client");
    ASSERT_TRUE(newcomer.sendto(localport, request));
    capture += captured(request, false);
    got = primary.receive();
    ASSERT_TRUE(got) << "the run did not go on after answers to a vanished client";
    ASSERT_EQ(got->payload, request);
    got = secondary.receive();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->payload, request);
    std::vector<bytes> fresh;
    for (int i = 0; i < heard; i++) {
        fresh.push_back(patternbytes(40 + i, 600 + i));
        ASSERT_TRUE(primary.reply(fresh.back()));
        capture += captured(fresh.back(), false);
    }
    for (int i = 0; i < heard; i++) {
        got = newcomer.receive();
        ASSERT_TRUE(got) << "answer " << i << " did not reach the new client";
        ASSERT_EQ(got->payload, fresh[i]) << "answer " << i << ": " << hexdump(got->payload);
        EXPECT_EQ(got->sourceport, localport);
    }
    // Everything the relay received is in the capture, in order.
    EXPECT_TRUE(waitforcapture(capture)) << "the spy file misses datagrams";
    EXPECT_EQ(console(), accepted);
    EXPECT_TRUE(running());
}

INSTANTIATE_TEST_SUITE_P(faults, clientgoesaway, testing::ValuesIn(waitcases), waitcasename);

// A flood of empty datagrams, in bursts each closed by a marker that names
// it, so that the receivers can wait for the relay to catch up: every one
// arrives as an empty datagram, none is lost or doubled, and the relay goes
// on relaying normal datagrams. Without replies the relay takes the
// client's datagrams in batches, a path of its own.
struct floodcase {
    const char *name;
    bool fromprimary;
    bool noreply;
    const char *timeoutms;
};

void PrintTo(const floodcase &c, std::ostream *os)
{
    *os << c.name;
}

class emptyflood : public relaytest, public testing::WithParamInterface<floodcase> {};

TEST_P(emptyflood, everyonearrivesemptyandtherungoeson)
{
    const floodcase &c = GetParam();
    const int bursts = 40;
    const int perburst = 50;  // 2000 empty datagrams in all
    settings.noreply = c.noreply ? "1" : "0";
    settings.timeoutms = c.timeoutms;
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    // The run starts, and the primary learns where to answer.
    ASSERT_NO_FATAL_FAILURE(request(client, textbytes("first"), withcopy));

    std::vector<udppeer *> receivers;
    if (c.fromprimary)
        receivers = {&client};
    else
        receivers = {&primary, &secondary};
    auto send = [&](const bytes &payload) {
        return c.fromprimary ? primary.reply(payload) : client.sendto(localport, payload);
    };
    for (int b = 0; b < bursts; b++) {
        for (int i = 0; i < perburst; i++)
            ASSERT_TRUE(send(bytes())) << "burst " << b << ", datagram " << i;
        bytes marker = textbytes("end of burst " + std::to_string(b));
        ASSERT_TRUE(send(marker));
        for (udppeer *r : receivers) {
            const char *who = r == &client ? "client" : r == &primary ? "primary" : "secondary";
            for (int i = 0; i < perburst; i++) {
                std::optional<datagram> got = r->receive();
                ASSERT_TRUE(got) << who << ": burst " << b << ", datagram " << i
                                 << " did not arrive";
                ASSERT_TRUE(got->payload.empty())
                    << who << ": burst " << b << ", datagram " << i << " is "
                    << hexdump(got->payload);
            }
            std::optional<datagram> got = r->receive();
            ASSERT_TRUE(got) << who << ": the marker of burst " << b << " did not arrive";
            ASSERT_EQ(got->payload, marker) << who << ": burst " << b << ": "
                                            << hexdump(got->payload);
        }
    }
    ASSERT_NO_FATAL_FAILURE(request(client, textbytes("after the flood"), withcopy));
    if (!c.noreply) {
        bytes answer = textbytes("an answer after the flood");
        ASSERT_TRUE(primary.reply(answer));
        std::optional<datagram> got = client.receive();
        ASSERT_TRUE(got) << "an answer after the flood did not arrive";
        EXPECT_EQ(got->payload, answer);
    }
    for (udppeer *r : {&client, &primary, &secondary})
        EXPECT_FALSE(r->pending()) << "a peer got more than was sent to it";
    EXPECT_EQ(console(), accepted);
    EXPECT_TRUE(running());
}

INSTANTIATE_TEST_SUITE_P(
    faults, emptyflood,
    testing::Values(floodcase{"fromclientpolling", false, false, "0"},
                    floodcase{"fromclientwaiting", false, false, "-1"},
                    floodcase{"fromclientonewaypolling", false, true, "0"},
                    floodcase{"fromclientonewaywaiting", false, true, "-1"},
                    floodcase{"fromprimarypolling", true, false, "0"},
                    floodcase{"fromprimarywaiting", true, false, "-1"}),
    [](const testing::TestParamInfo<floodcase> &info) { return info.param.name; });

namespace {

// The ten values of a settings file, in their order.
std::vector<std::string> values(const relaysettings &s)
{
    return {s.noreply,     s.nosecondary, s.usespyfile,    s.rawspyfile,    s.timeoutms,
            s.localport,   s.primaryaddr, s.primaryport, s.secondaryaddr, s.secondaryport};
}

const std::size_t longline = 100000;

}  // namespace

// A settings file with garbage or very long lines in it, from which the ten
// settings can still be had: the program reports only the lines that give
// no value, and relays with what it read.
struct damagedcase {
    const char *name;
    std::string (*text)(const relaysettings &);
    int messages;
};

void PrintTo(const damagedcase &c, std::ostream *os)
{
    *os << c.name;
}

class damagedfile : public relaytest, public testing::WithParamInterface<damagedcase> {};

TEST_P(damagedfile, relayswithwhatitcouldread)
{
    const damagedcase &c = GetParam();
    writesettings(c.text(settings));
    ASSERT_NO_FATAL_FAILURE(startrelay());
    const std::string expected = repeated(invalid, c.messages);
    // The file is read before the port is bound.
    EXPECT_EQ(console(), expected);
    udppeer client;
    // Replies relayed and a copy to the secondary: each number line that
    // gave no value left its built-in 0.
    for (unsigned i = 0; i < 3; i++)
        ASSERT_NO_FATAL_FAILURE(exchange(client, 10 * i, withcopy));
    EXPECT_TRUE(filenames(workdir, "spy_").empty()) << "a spy file was made";
    EXPECT_EQ(console(), expected + accepted);
    EXPECT_TRUE(running());
}

INSTANTIATE_TEST_SUITE_P(
    faults, damagedfile,
    testing::Values(
        // Lines after the tenth setting are never read, whatever they hold.
        damagedcase{"garbageafterthetenlines",
                    [](const relaysettings &s) {
                        return settingsfiletext(s) + garbage(4096, 1, anybyte);
                    },
                    0},
        damagedcase{"longlinesafterthetenlines",
                    [](const relaysettings &s) {
                        return settingsfiletext(s) + garbage(longline, 2, printablenodigit) +
                               "\n" + garbage(longline, 3, printablenodigit) + "\n" +
                               garbage(longline, 4, printablenodigit);
                    },
                    0},
        // Binary bytes after each value, a NUL or a blank between them.
        damagedcase{"garbageaftereachvalue",
                    [](const relaysettings &s) {
                        const char separators[] = {'\0', ' ', '\t', '\r'};
                        std::string text;
                        std::vector<std::string> v = values(s);
                        for (std::size_t i = 0; i < v.size(); i++)
                            text += v[i] + separators[i % 4] +
                                    garbage(150 + 9 * i, 10 + i, notlinefeed) + "\n";
                        return text;
                    },
                    0},
        // Binary lines where the numbers belong: none gives a number.
        damagedcase{"garbageforeachnumber",
                    [](const relaysettings &s) {
                        const char first[] = {'\0', '\xff', '\x01', '\x80', '\x7f'};
                        std::string text;
                        std::vector<std::string> v = values(s);
                        for (std::size_t i = 0; i < 5; i++)
                            text += first[i] + garbage(120 + 25 * i, 20 + i, notlinefeed) + "\n";
                        for (std::size_t i = 5; i < v.size(); i++)
                            text += v[i] + "\n";
                        return text;
                    },
                    5},
        damagedcase{"longremarkonthelastline",
                    [](const relaysettings &s) {
                        std::string text = settingsfiletext(s);
                        text.pop_back();
                        return text + " " + garbage(longline, 5, printablenodigit) + "\n";
                    },
                    0},
        // A line is read in pieces of 255 characters: one long line whose
        // first ten pieces each hold a value, blank-padded.
        damagedcase{"tenvaluesinonelongline",
                    [](const relaysettings &s) {
                        std::string text;
                        for (const std::string &v : values(s))
                            text += v + std::string(255 - v.size(), ' ');
                        return text + garbage(longline, 6, printablenodigit) + "\n";
                    },
                    0}),
    [](const testing::TestParamInfo<damagedcase> &info) { return info.param.name; });

// A settings file of garbage alone: what the settings become is anybody's
// guess (without a digit in it every port is 0, any free one), but the
// program must not crash and must print only its own messages: at most two
// for each of the ten settings, then the one line that refuses the garbage
// word it found for the primary's address (no host name has such
// characters), before it binds anything; it ends by itself with status 1.
struct garbagecase {
    const char *name;
    std::string (*text)(void);
};

void PrintTo(const garbagecase &c, std::ostream *os)
{
    *os << c.name;
}

class garbagefile : public relaytest, public testing::WithParamInterface<garbagecase> {};

TEST_P(garbagefile, doesnotcrashandrefusesthegarbageaddress)
{
    writesettings(GetParam().text());
    ASSERT_NO_FATAL_FAILURE(launchrelay());
    ASSERT_NO_FATAL_FAILURE(expectexitone());
    std::string text = console();
    EXPECT_EQ(unknownlines(text), "") << "lines that are no message of the program";
    std::size_t invalids = 0;
    while (text.compare(invalids * invalid.size(), invalid.size(), invalid) == 0)
        invalids++;
    EXPECT_LE(invalids, 20u);
    std::string rest = text.substr(invalids * invalid.size());
    EXPECT_TRUE(linesmatch(rest, {addressmalformed("primaryaddr", "%s", "%s")})) << text;
}
ENDSBYITSELF(garbagefile, doesnotcrashandrefusesthegarbageaddress);

INSTANTIATE_TEST_SUITE_P(
    faults, garbagefile,
    testing::Values(garbagecase{"binary", [] { return garbage(8192, 30, nodigit); }},
                    garbagecase{"onelonglinewithoutlinefeed",
                                [] { return garbage(longline, 31, printablenodigit); }}),
    [](const testing::TestParamInfo<garbagecase> &info) { return info.param.name; });

// A Varnok.txt that is no regular file, or that the program may not read:
// the program says it found none, at once, and relays with the built-in
// settings, on the fixed ports 27254 to 27256, which only one test on this
// machine may use at a time.
enum unreadablekind { directory, fifo, nopermission };

struct unreadablecase {
    const char *name;
    unreadablekind kind;
};

void PrintTo(const unreadablecase &c, std::ostream *os)
{
    *os << c.name;
}

class unreadablefile : public builtindefaults,
                       public testing::WithParamInterface<unreadablecase> {};

TEST_P(unreadablefile, relayswiththebuiltinsettings)
{
    const unreadablecase &c = GetParam();
    const std::string path = workdir + "/Varnok.txt";
    if (c.kind == directory) {
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else if (c.kind == fifo) {
        // Nobody ever writes to it: opening it to read would wait for ever.
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    } else {
        // Settings the program would use if it could read them.
        writesettings();
        ASSERT_EQ(chmod(path.c_str(), 0), 0);
        // Permission bits do not hold the superuser back: run as nobody.
        if (geteuid() == 0) {
            SKIPUNDER(wine, "this runs the program as another user, for whom root's Wine "
                            "prefix is not usable");
            options.user = "nobody";
        }
    }
    ASSERT_NO_FATAL_FAILURE(startrelay());

    std::string text = console();
    EXPECT_EQ(text, notfound);
    udppeer client;
    ASSERT_NO_FATAL_FAILURE(exchange(client, 1, withcopy));
    ASSERT_NO_FATAL_FAILURE(exchange(client, 3, withcopy));
    EXPECT_TRUE(filenames(workdir, "spy_").empty()) << "a spy file was made";
    EXPECT_EQ(console(), text + accepted);
    EXPECT_TRUE(running());
}

INSTANTIATE_TEST_SUITE_P(
    faults, unreadablefile,
    testing::Values(unreadablecase{"directory", directory}, unreadablecase{"fifo", fifo},
                    unreadablecase{"nopermission", nopermission}),
    [](const testing::TestParamInfo<unreadablecase> &info) { return info.param.name; });
