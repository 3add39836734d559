// The settings file seen from outside: what it sets takes effect, comment
// lines are skipped, and bad lines are reported.
#include "relayfixture.h"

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
                         testing::Values("127.0.0.1", "255.255.255.255", "nohost"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param[0] == 'n'   ? "unconvertible"
                                                : info.param[0] == '1' ? "usable"
                                                                       : "broadcast");
                         });

// A destination address that cannot be connected to ends the run at the
// relay's set-up, before anything is passed on, with the one line of the
// failed call (the sessions open the primary only for a client, so only
// their secondary ends the set-up).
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
                    badaddresscase{"primaryunconvertible", false, "localhost", false},
                    badaddresscase{"secondarybroadcast", true, "255.255.255.255", false},
                    badaddresscase{"secondaryunconvertible", true, "127.0.0.1.5", false},
                    badaddresscase{"sessionssecondarybroadcast", true, "255.255.255.255", true},
                    badaddresscase{"sessionssecondaryunconvertible", true, "127.0.0.1.5", true}),
    [](const testing::TestParamInfo<badaddresscase> &info) { return info.param.name; });
