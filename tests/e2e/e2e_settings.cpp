// The settings file seen from outside: what it sets takes effect, comment
// lines are skipped, and bad lines are reported.
#include "commandfixture.h"
#include "relayfixture.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

using namespace e2e;

namespace {

std::string crlf(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

// Well-formed files in the forms people write them: every value reaches the
// relay (it uses the ports, relays replies, copies to the secondary) and
// nothing is reported.
struct goodfilecase {
    const char *name;
    std::string (*text)(const relaysettings &);
};

void PrintTo(const goodfilecase &c, std::ostream *os)
{
    *os << c.name;
}

class goodfile : public relaytest, public testing::WithParamInterface<goodfilecase> {};

TEST_P(goodfile, takeseffectwithoutmessages)
{
    writesettings(GetParam().text(settings));
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    ASSERT_NO_FATAL_FAILURE(exchange(client, 1, withcopy));
    ASSERT_NO_FATAL_FAILURE(exchange(client, 3));
    EXPECT_EQ(console(), accepted);
}

INSTANTIATE_TEST_SUITE_P(
    forms, goodfile,
    testing::Values(
        goodfilecase{"plain", [](const relaysettings &s) { return settingsfiletext(s); }},
        goodfilecase{"crlf", [](const relaysettings &s) { return crlf(settingsfiletext(s)); }},
        goodfilecase{"commentsandremarks",
                     [](const relaysettings &s) {
                         return "% relay settings\n"
                                "# noreply\n" +
                                s.noreply + " relay the replies\n" +
                                "// nosecondary\n" + s.nosecondary + "\n" +
                                "%\n#\n//\n" + s.usespyfile + "\t no spy file\n" +
                                s.rawspyfile + "\n" +
                                "# the wait limit, in milliseconds\n" +
                                "  250 ms\n" + s.localport + " local\n" +
                                "// where the datagrams go\n" + s.primaryaddr +
                                " primary\n" + s.primaryport + "\n" + s.secondaryaddr +
                                "\n" + "%% last one\n" + s.secondaryport +
                                " secondary\nlines after the tenth are never read\n";
                     }}),
    [](const testing::TestParamInfo<goodfilecase> &info) { return info.param.name; });

// Destinations given by a host name: looked up once at start, and the
// relay passes the datagrams to the address the name resolved to, both
// ways, as to an address written out.
class hostnames : public relaytest {};

TEST_F(hostnames, relaytowhatthenamesresolveto)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    ASSERT_EQ(getaddrinfo("localhost", nullptr, &hints, &found), 0);
    bool loopback4 =
        found->ai_family == AF_INET &&
        ntohl(reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr.s_addr) == 0x7f000001;
    freeaddrinfo(found);
    if (!loopback4)
        GTEST_SKIP() << "localhost resolves to another address than 127.0.0.1 first here, "
                        "where the destination peers do not listen";
    settings.primaryaddr = "localhost";
    settings.secondaryaddr = "localhost";
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    ASSERT_NO_FATAL_FAILURE(exchange(client, 1, withcopy));
    ASSERT_NO_FATAL_FAILURE(exchange(client, 2, withcopy));
    EXPECT_EQ(console(), accepted);
}

// A line that gives no value is reported, the setting keeps its built-in
// value, and the relay runs with the rest of the file.
struct badlinecase {
    const char *name;
    const char *line;
    int field;  // the integer setting, 0 to 4, whose line is replaced
    int messages;
};

void PrintTo(const badlinecase &c, std::ostream *os)
{
    *os << c.name;
}

class badline : public relaytest, public testing::WithParamInterface<badlinecase> {};

TEST_P(badline, isreportedandthesettingkeepsitsdefault)
{
    const badlinecase &c = GetParam();
    // The checks below see the bad line's setting at its built-in 0:
    // replies relayed, a copy to the secondary, no spy file.
    std::string *fields[] = {&settings.noreply, &settings.nosecondary, &settings.usespyfile,
                             &settings.rawspyfile, &settings.timeoutms};
    *fields[c.field] = c.line;
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    std::string expected;
    for (int i = 0; i < c.messages; i++)
        expected += invalid;
    // The file is read before the port is bound.
    EXPECT_EQ(console(), expected);
    udppeer client;
    ASSERT_NO_FATAL_FAILURE(exchange(client, 5, withcopy));
    EXPECT_TRUE(filenames(workdir, "spy_").empty());
    EXPECT_EQ(console(), expected + accepted);
}

INSTANTIATE_TEST_SUITE_P(
    lines, badline,
    testing::Values(badlinecase{"wordfornoreply", "yes", 0, 1},
                    badlinecase{"signwithoutdigit", "-", 0, 1},
                    badlinecase{"emptylinefornosecondary", "", 1, 1},
                    badlinecase{"blankbeforecommentmark", " # no spy file", 2, 1},
                    badlinecase{"singleslash", "/ not a comment", 4, 1},
                    badlinecase{"dollarline", "$1", 1, 2}),
    [](const testing::TestParamInfo<badlinecase> &info) { return info.param.name; });

// With noreply set the primary's answers stay where they are.
class noreply : public relaytest, public testing::WithParamInterface<const char *> {};

TEST_P(noreply, answersarenotrelayed)
{
    settings.noreply = GetParam();
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    for (int i = 0; i < 3; i++) {
        bytes request = patternbytes(20, i);
        ASSERT_TRUE(client.sendto(localport, request));
        std::optional<datagram> got = primary.receive();
        ASSERT_TRUE(got);
        ASSERT_EQ(got->payload, request);
        ASSERT_TRUE(secondary.receive());
        ASSERT_TRUE(primary.reply(patternbytes(25, 50 + i)));
    }
    EXPECT_EQ(console(), accepted);
    killrelay();
    // Whatever the relay sent is delivered by now.
    EXPECT_FALSE(client.pending()) << "an answer reached the client";
}

INSTANTIATE_TEST_SUITE_P(values, noreply, testing::Values("1", "-1"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param[0] == '-' ? "minusone" : "one");
                         });

// With nosecondary set nothing goes to the secondary, which is not even
// opened: an address there that could not be used does not matter.
class nosecondary : public relaytest, public testing::WithParamInterface<const char *> {};

TEST_P(nosecondary, onlytheprimarygetsthedatagrams)
{
    settings.nosecondary = "1";
    settings.secondaryaddr = GetParam();
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    for (unsigned i = 0; i < 3; i++)
        ASSERT_NO_FATAL_FAILURE(exchange(client, 10 * i));
    EXPECT_EQ(console(), accepted);
    killrelay();
    EXPECT_FALSE(secondary.pending()) << "the secondary got a datagram";
}

INSTANTIATE_TEST_SUITE_P(addresses, nosecondary,
                         testing::Values("127.0.0.1", "255.255.255.255", "nohost",
                                         "127.0.0.1.5"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             std::string text = info.param;
                             return std::string(text == "nohost"        ? "unresolvable"
                                                : text == "127.0.0.1.5" ? "malformed"
                                                : text[0] == '1'        ? "usable"
                                                                        : "broadcast");
                         });

// A destination address that cannot be connected to (a broadcast address)
// ends the run at the relay's set-up, before anything is passed on, with
// the one line of the failed call (the sessions open the primary only for
// a client, so only their secondary ends the set-up).
struct badaddresscase {
    const char *name;
    bool secondaryside;
    const char *address;
    bool sessions;
};

void PrintTo(const badaddresscase &c, std::ostream *os)
{
    *os << c.name;
}

class badaddress : public relaytest, public testing::WithParamInterface<badaddresscase> {};

TEST_P(badaddress, endstherunatsetup)
{
    const badaddresscase &c = GetParam();
    (c.secondaryside ? settings.secondaryaddr : settings.primaryaddr) = c.address;
    if (c.sessions)
        options.arguments = {"--sessions"};
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    ASSERT_TRUE(client.sendto(localport, textbytes("hello")));
    ASSERT_NO_FATAL_FAILURE(expectexitone());
    EXPECT_EQ(console(), accepted + connectfailed + clienterror);
    EXPECT_FALSE(primary.pending()) << "the primary got a datagram";
    EXPECT_FALSE(secondary.pending()) << "the secondary got a datagram";
}
ENDSBYITSELF(badaddress, endstherunatsetup);

INSTANTIATE_TEST_SUITE_P(
    cases, badaddress,
    testing::Values(badaddresscase{"primarybroadcast", false, "255.255.255.255", false},
                    badaddresscase{"primaryallonesonenumber", false, "4294967295", false},
                    badaddresscase{"secondarybroadcast", true, "255.255.255.255", false},
                    badaddresscase{"sessionssecondarybroadcast", true, "255.255.255.255", true}),
    [](const testing::TestParamInfo<badaddresscase> &info) { return info.param.name; });

// An address setting that names nothing (a malformed text, or a name that
// does not resolve) ends the program before it binds the local port, with
// one line that names the setting, the text and why, and status 1; nothing
// is sent. The first such setting is the one named. The look-ups run in a
// network namespace of the case's own, where they reach no name server.
struct refusedcase {
    const char *name;
    const char *primaryaddr;    // null: the fixture's
    const char *secondaryaddr;  // null: the fixture's
    bool sessions;
    std::string line;           // the one line printed
};

void PrintTo(const refusedcase &c, std::ostream *os)
{
    *os << c.name;
}

class refusedaddress : public privatenetwork,
                       public commandtest,
                       public testing::WithParamInterface<refusedcase> {
protected:
    void SetUp() override
    {
        SKIPUNDER(wine, "this runs the program in a network namespace of its own, which root's "
                        "Wine server outside it does not serve");
        if (!entered)
            GTEST_SKIP() << "a network namespace of its own needs root";
        commandtest::SetUp();
    }
};

TEST_P(refusedaddress, endstheprogrambeforethebind)
{
    const refusedcase &c = GetParam();
    if (c.primaryaddr != nullptr)
        settings.primaryaddr = c.primaryaddr;
    if (c.secondaryaddr != nullptr)
        settings.secondaryaddr = c.secondaryaddr;
    writesettings();
    ASSERT_NO_FATAL_FAILURE(runcommandline(c.sessions ? std::vector<std::string>{"--sessions"}
                                                      : std::vector<std::string>{}));
    EXPECT_EQ(exitcode(), 1) << "wait status " << exitstatus;
    expectlines(output(), {c.line}, "standard output");
    EXPECT_EQ(errors(), "") << "standard error";
    EXPECT_FALSE(portseen) << "the program bound UDP port " << localport;
    EXPECT_FALSE(primary.pending()) << "the primary got a datagram";
    EXPECT_FALSE(secondary.pending()) << "the secondary got a datagram";
}
ENDSBYITSELF(refusedaddress, endstheprogrambeforethebind);

// Of 253 characters, the most a host name has: looked up.
const std::string longestname = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(61, 'd');
const std::string toolongname = longestname + "e";

INSTANTIATE_TEST_SUITE_P(
    settings, refusedaddress,
    testing::Values(
        refusedcase{"primaryfivenumbers", "127.0.0.1.5", nullptr, false,
                    addressmalformed("primaryaddr", "127.0.0.1.5", "it has more than four numbers")},
        refusedcase{"secondarynumbertoolarge", nullptr, "999.1.1.1", false,
                    addressmalformed("secondaryaddr", "999.1.1.1", "a number is larger than 255")},
        refusedcase{"primaryunclosedbracket", "[::1", nullptr, false,
                    addressmalformed("primaryaddr", "[::1", "the bracket is not closed")},
        refusedcase{"secondarytwodoublecolons", nullptr, "2001:db8::1::2", false,
                    addressmalformed("secondaryaddr", "2001:db8::1::2", "'::' stands in it twice")},
        refusedcase{"primaryunknownzone", "fe80::1%nosuchif0", nullptr, false,
                    addressmalformed("primaryaddr", "fe80::1%nosuchif0",
                                     "the zone \"nosuchif0\" names no interface")},
        refusedcase{"secondaryemptyzone", nullptr, "fe80::1%", false,
                    addressmalformed("secondaryaddr", "fe80::1%", "the zone after '%' is empty")},
        refusedcase{"primarynametoolong", toolongname.c_str(), nullptr, false,
                    addressmalformed("primaryaddr", toolongname,
                                     "it is longer than 253 characters, the most a host name has")},
        refusedcase{"primaryunresolvable", "nosuch.example", nullptr, false,
                    namenotresolved("primaryaddr", "nosuch.example", "%s")},
        refusedcase{"secondarylongestname", nullptr, longestname.c_str(), false,
                    namenotresolved("secondaryaddr", longestname, "%s")},
        refusedcase{"bothbad", "1.2.3.4.5", "[::1", false,
                    addressmalformed("primaryaddr", "1.2.3.4.5", "it has more than four numbers")},
        refusedcase{"sessionsprimarymalformed", "127.0.0.1.5", nullptr, true,
                    addressmalformed("primaryaddr", "127.0.0.1.5", "it has more than four numbers")},
        refusedcase{"sessionssecondaryunresolvable", nullptr, "nosuch.example", true,
                    namenotresolved("secondaryaddr", "nosuch.example", "%s")}),
    [](const testing::TestParamInfo<refusedcase> &info) { return info.param.name; });
