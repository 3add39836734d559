// The reading of address texts: every form an address setting or --bind
// may take, what each gives (family, address, zone, port), and the reason
// of each text that names nothing. Host names are looked up as "localhost"
// only, which the system's hosts file answers: nothing goes to the network.
#include "e2e/gaps.h"
#include "net/net.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

namespace {

// What sockresolve gives for a text: the result; for an address, its
// family and its text as console lines write it; for a refusal, a piece of
// the reason that tells which fault it found.
struct namecase {
    const char *name;
    const char *text;
    int literalonly;
    int result;
    int family;
    const char *address;  // sockaddresstext's form; null: not checked
    const char *because;  // a piece of the reason; null: not checked
};

void PrintTo(const namecase &c, std::ostream *os)
{
    *os << c.name << ": \"" << c.text << '"' << (c.literalonly ? " (address only)" : "");
}

class names : public testing::TestWithParam<namecase> {};

// The one address of a text that is an address, with its port, as text.
std::string onlyaddress(const destination &d, unsigned short *port, ipaddress *address)
{
    char text[addresstextsize];
    EXPECT_EQ(d.count, 1);
    EXPECT_EQ(sockaddressparts(&d.addresses[0], address, port), 0);
    sockaddresstext(address, text, sizeof text);
    return text;
}

TEST_P(names, readsorrefusesthetext)
{
    const namecase &c = GetParam();
    destination d;
    char reason[reasonsize];
    memset(&d, 0, sizeof d);
    memset(reason, 'x', sizeof reason);
    int result = sockresolve(c.text, "5353", c.literalonly, &d, reason);
    ASSERT_EQ(result, c.result) << "reason: " << reason;
    if (result != resolvedfine) {
        EXPECT_EQ(d.count, 0);
        ASSERT_NE(std::memchr(reason, '\0', sizeof reason), nullptr) << "unterminated reason";
        EXPECT_NE(std::string(reason).find(c.because), std::string::npos)
            << "reason: " << reason;
        return;
    }
    unsigned short port = 0;
    ipaddress address;
    EXPECT_EQ(onlyaddress(d, &port, &address), c.address);
    EXPECT_EQ(address.family, c.family);
    EXPECT_EQ(address.scope, 0u);
    EXPECT_EQ(port, 5353);
}

const int fine = resolvedfine;
const int malformed = resolvemalformed;

INSTANTIATE_TEST_SUITE_P(
    texts, names,
    testing::Values(
        // IPv4 as inet_addr reads it, every form it converts kept.
        namecase{"dotted", "127.0.0.1", 0, fine, familyv4, "127.0.0.1", nullptr},
        namecase{"short", "127.1", 0, fine, familyv4, "127.0.0.1", nullptr},
        namecase{"hex", "0x7f000001", 0, fine, familyv4, "127.0.0.1", nullptr},
        namecase{"octal", "010.0.0.1", 0, fine, familyv4, "8.0.0.1", nullptr},
        namecase{"zero", "0", 0, fine, familyv4, "0.0.0.0", nullptr},
        namecase{"broadcast", "255.255.255.255", 0, fine, familyv4, "255.255.255.255", nullptr},
        namecase{"onenumber", "4294967295", 0, fine, familyv4, "255.255.255.255", nullptr},
        namecase{"octalbroadcast", "0377.0377.0377.0377", 0, fine, familyv4, "255.255.255.255", nullptr},
        namecase{"dottedaddressonly", "192.0.2.7", 1, fine, familyv4, "192.0.2.7", nullptr},
        // Digits and dots that inet_addr cannot read: refused, never all ones.
        namecase{"fivenumbers", "127.0.0.1.5", 0, malformed, 0, nullptr, "more than four numbers"},
        namecase{"numberover255", "999.1.1.1", 0, malformed, 0, nullptr, "larger than 255"},
        namecase{"lastbyteover255", "1.2.3.256", 0, malformed, 0, nullptr, "larger than 255"},
        namecase{"lastpartover16bits", "1.2.65536", 0, malformed, 0, nullptr, "too large"},
        namecase{"onenumberover32bits", "4294967296", 0, malformed, 0, nullptr, "too large"},
        namecase{"twodots", "1..2", 0, malformed, 0, nullptr, "number is missing"},
        namecase{"dotatend", "1.2.3.4.", 0, malformed, 0, nullptr, "number is missing"},
        namecase{"eightinoctal", "08.1.1.1", 0, malformed, 0, nullptr, "octal"},
        namecase{"fivenumbersaddressonly", "127.0.0.1.5", 1, malformed, 0, nullptr, "more than four numbers"},
        // IPv6, bare and in brackets; v4-mapped ones are their IPv4 address.
        namecase{"loopback6", "::1", 0, fine, familyv6, "[::1]", nullptr},
        namecase{"loopback6brackets", "[::1]", 0, fine, familyv6, "[::1]", nullptr},
        namecase{"any6", "::", 1, fine, familyv6, "[::]", nullptr},
        namecase{"any6brackets", "[::]", 1, fine, familyv6, "[::]", nullptr},
        namecase{"uppercasefull", "2001:DB8:0:0:0:0:0:53", 0, fine, familyv6, "[2001:db8::53]", nullptr},
        namecase{"embeddedipv4", "fd00::1.2.3.4", 0, fine, familyv6, "[fd00::102:304]", nullptr},
        namecase{"mapped", "::ffff:127.0.0.1", 0, fine, familyv4, "127.0.0.1", nullptr},
        namecase{"mappedbracketsaddressonly", "[::ffff:192.0.2.1]", 1, fine, familyv4, "192.0.2.1", nullptr},
        // Malformed IPv6.
        namecase{"unclosedbracket", "[::1", 0, malformed, 0, nullptr, "bracket is not closed"},
        namecase{"portafterbracket", "[::1]:53", 0, malformed, 0, nullptr, "text follows the closing bracket"},
        namecase{"textafterbracket", "[::1]x", 1, malformed, 0, nullptr, "text follows the closing bracket"},
        namecase{"ipv4inbrackets", "[127.0.0.1]", 0, malformed, 0, nullptr, "brackets hold an IPv6 address"},
        namecase{"nameinbrackets", "[localhost]", 0, malformed, 0, nullptr, "brackets hold an IPv6 address"},
        namecase{"closingbracketalone", "::1]", 0, malformed, 0, nullptr, "closing bracket without an opening"},
        namecase{"twodoublecolons", "2001:db8::1::2", 0, malformed, 0, nullptr, "'::' stands in it twice"},
        namecase{"twodoublecolonsbrackets", "[1::2::3]", 1, malformed, 0, nullptr, "'::' stands in it twice"},
        namecase{"nothexdigit", "2001:db8::g", 0, malformed, 0, nullptr, "'g' is no hex digit"},
        namecase{"longgroup", "2001:db8::12345", 0, malformed, 0, nullptr, "more than four hex digits"},
        namecase{"sevengroups", "1:2:3:4:5:6:7", 0, malformed, 0, nullptr, "eight groups"},
        namecase{"ninegroups", "1:2:3:4:5:6:7:8:9", 0, malformed, 0, nullptr, "eight groups"},
        namecase{"emptyzone", "fe80::1%", 0, malformed, 0, nullptr, "zone after '%' is empty"},
        namecase{"emptyzonebrackets", "[fe80::1%]", 1, malformed, 0, nullptr, "zone after '%' is empty"},
        namecase{"unknownzone", "fe80::1%nosuchif0", 0, malformed, 0, nullptr,
                 "zone \"nosuchif0\" names no interface"},
        namecase{"unknownzonenumber", "fe80::1%999999", 1, malformed, 0, nullptr, "zone \"999999\" names no interface"},
        // Texts that no host name can be: refused without a look-up.
        namecase{"empty", "", 0, malformed, 0, nullptr, "empty"},
        namecase{"emptyaddressonly", "", 1, malformed, 0, nullptr, "empty"},
        namecase{"nameaddressonly", "localhost", 1, malformed, 0, nullptr, "host names are not looked up here"},
        namecase{"keyvalue", "primaryaddr=127.0.0.1", 0, malformed, 0, nullptr, "'=' cannot stand in a host name"},
        namecase{"percentinname", "host%eth0", 0, malformed, 0, nullptr, "'%' cannot stand in a host name"},
        namecase{"nonascii", "b\xc3\xbc" "cher.example", 0, malformed, 0, nullptr,
                 "the byte 195 cannot stand in a host name"},
        namecase{"emptylabel", "a..example", 0, malformed, 0, nullptr, "no empty part between dots"},
        namecase{"leadingdot", ".example", 0, malformed, 0, nullptr, "no empty part between dots"},
        namecase{"longlabel", "a234567890123456789012345678901234567890123456789012345678901234.example", 0,
                 malformed, 0, nullptr, "more than 63 characters"}),
    [](const testing::TestParamInfo<namecase> &info) {
        return std::string(info.param.name);
    });

// A name longer than the DNS carries is refused before any look-up, with a
// dot at the end counted as no character of it.
TEST(names, refusesanametoolongforthedns)
{
    std::string name;
    for (char c : {'a', 'b', 'c', 'd'})
        name += std::string(62, c) + ".";
    name += "example";  // 4 * 63 + 7 = 259 characters
    ASSERT_GT(name.size(), 253u);
    destination d;
    char reason[reasonsize];
    EXPECT_EQ(sockresolve(name.c_str(), "53", 0, &d, reason), resolvemalformed);
    EXPECT_NE(std::string(reason).find("longer than 253 characters"), std::string::npos)
        << reason;
}

// "localhost" is looked up for both families: every address it gives is a
// loopback one, each with the port, and none twice.
TEST(names, looksupahostnameforbothfamilies)
{
    destination d;
    char reason[reasonsize];
    ASSERT_EQ(sockresolve("localhost", "27255", 0, &d, reason), resolvedfine) << reason;
    ASSERT_GE(d.count, 1);
    ASSERT_LE(d.count, maxresolved);
    for (int i = 0; i < d.count; i++) {
        ipaddress address;
        unsigned short port = 0;
        ASSERT_EQ(sockaddressparts(&d.addresses[i], &address, &port), 0);
        EXPECT_EQ(port, 27255);
        static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0, 0, 0, 0, 1};
        EXPECT_TRUE((address.family == familyv4 && address.bytes[0] == 127) ||
                    (address.family == familyv6 && memcmp(address.bytes, loop6, 16) == 0))
            << "address " << i << " is no loopback address";
        for (int k = 0; k < i; k++) {
            ipaddress before;
            sockaddressparts(&d.addresses[k], &before, &port);
            EXPECT_FALSE(sameaddress(&before, &address)) << "addresses " << k << " and " << i;
        }
    }
}

// A zone names an interface by its name or by its number, and gives the
// link-local address that interface's scope.
TEST(names, azonegivestheinterfacesscope)
{
    destination d;
    char reason[reasonsize];
    if (sockresolve("fe80::1%lo", "53", 0, &d, reason) != resolvedfine)
        GTEST_SKIP() << e2e::gapunder(e2e::wine) << "the system has no interface named lo: "
                     << reason;
    unsigned short port = 0;
    ipaddress named;
    EXPECT_EQ(onlyaddress(d, &port, &named), "[fe80::1%lo]");
    EXPECT_EQ(named.family, familyv6);
    ASSERT_NE(named.scope, 0u);
    std::string bynumber = "[fe80::1%" + std::to_string(named.scope) + "]";
    ASSERT_EQ(sockresolve(bynumber.c_str(), "53", 1, &d, reason), resolvedfine) << reason;
    ipaddress numbered;
    onlyaddress(d, &port, &numbered);
    EXPECT_TRUE(sameaddress(&named, &numbered)) << bynumber;
}

}  // namespace
