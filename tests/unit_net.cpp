// Port, number and address conversion, the wait-limit arithmetic, the
// error text, and the batch send on loopback: every datagram once, whole,
// in order, to its destination, and sent through the network's answers
// only where they are passed.
#include "e2e/gaps.h"
#include "net/net.h"
#include "relay/relay.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

// For the checks' messages, in the address type's own namespace.
std::ostream &operator<<(std::ostream &out, const ipaddress &a)
{
    char text[addresstextsize];
    sockaddresstext(&a, text, sizeof text);
    return out << text << " (family " << int(a.family) << ", scope " << a.scope << ")";
}

bool operator==(const ipaddress &a, const ipaddress &b)
{
    return sameaddress(&a, &b) != 0;
}

namespace {

// Checks the conversion of text to ports, numbers and addresses, the split of a wait limit into
// seconds and microseconds, and the text of a socket error. The first four tests each loop over a
// table of their own and print the input that failed. The last one works on a real socket: it
// starts the socket library, makes a bind fail on purpose and reads the error text before another
// socket call could replace it.
struct portcase {
    const char *text;
    unsigned short port;
};

TEST(portnumber, convertsliketheclibrarywith32bitlimits)
{
    // The number is first held to the signed 32-bit range, then cut to its low 16 bits. So 65537
    // gives 1 and -1 gives 65535; 2147483648 is held at 0x7fffffff, whose low half is 65535, and
    // -2147483649 at -2147483648, whose low half is 0.
    const portcase cases[] = {
        {"27254", 27254},       {"27254x", 27254},
        {"  27254", 27254},     {"\t+80", 80},
        {"", 0},                {"abc", 0},
        {"-", 0},               {"-1", 65535},
        {"65535", 65535},       {"65536", 0},
        {"65537", 1},           {"2147483647", 65535},
        {"2147483648", 65535},  {"99999999999999999999", 65535},
        {"-2147483648", 0},     {"-2147483649", 0},
        {"-99999999999999999999", 0},
        {"0000000000000000000080", 80},
        {"1 2", 1},
    };
    for (const portcase &c : cases)
        EXPECT_EQ(portnumber(c.text), c.port) << '"' << c.text << '"';
}

TEST(parseint32, limitstothesigned32bitrange)
{
    // The two longest numbers are ten times 2 to the 64th, so a 64-bit sum that wrapped would give
    // 0 instead of the limit.
    struct numbercase {
        const char *text;
        int found;
        int value;
    } cases[] = {
        {"0", 1, 0},
        {"-0", 1, 0},
        {"2147483647", 1, INT_MAX},
        {"2147483648", 1, INT_MAX},
        {"-2147483648", 1, INT_MIN},
        {"-2147483649", 1, INT_MIN},
        {"184467440737095516160", 1, INT_MAX},
        {"-184467440737095516160", 1, INT_MIN},
        {"12abc", 1, 12},
        {"\v\f\r\n 5", 1, 5},
        {"+", 0, 99},
        {"- 5", 0, 99},
        {"x5", 0, 99},
        {"", 0, 99},
    };
    for (const numbercase &c : cases) {
        // Rows with found 0 expect this 99 again: text without a number must leave the value
        // alone.
        int value = 99;
        EXPECT_EQ(parseint32(c.text, &value), c.found) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(ipv4address, dotteddecimalornone)
{
    struct addresscase {
        const char *text;
        std::uint32_t hostorder;
    } cases[] = {
        {"127.0.0.1", 0x7f000001u},
        {"0.0.0.0", 0},
        {"10.1.2.3", 0x0a010203u},
        {"255.255.255.255", 0xffffffffu},
        {"1.2.3.256", 0xffffffffu},
        {"localhost", 0xffffffffu},
        {"", 0xffffffffu},
    };
    for (const addresscase &c : cases) {
        std::uint32_t net = ipv4address(c.text);
        const unsigned char *b = reinterpret_cast<const unsigned char *>(&net);
        // Put together from the bytes in memory, which are in network order, so the comparison
        // holds on a machine of either byte order.
        std::uint32_t host = (std::uint32_t(b[0]) << 24) |
                             (std::uint32_t(b[1]) << 16) |
                             (std::uint32_t(b[2]) << 8) | b[3];
        EXPECT_EQ(host, c.hostorder) << '"' << c.text << '"';
    }
}

TEST(splitwaitlimit, truncatestowardzero)
{
    // Both parts carry the sign: -1500 ms is -1 s and -500000 µs, not -2 s and +500000 µs.
    struct limitcase {
        int ms;
        long seconds, microseconds;
    } cases[] = {
        {0, 0, 0},
        {1, 0, 1000},
        {999, 0, 999000},
        {1000, 1, 0},
        {10000, 10, 0},
        {12345, 12, 345000},
        {-1, 0, -1000},
        {-1500, -1, -500000},
        {INT_MAX, 2147483, 647000},
        {INT_MIN, -2147483, -648000},
    };
    for (const limitcase &c : cases) {
        // No row expects 7, so a part that was not written shows, even where 0 is right.
        long seconds = 7, microseconds = 7;
        splitwaitlimit(c.ms, &seconds, &microseconds);
        EXPECT_EQ(seconds, c.seconds) << c.ms;
        EXPECT_EQ(microseconds, c.microseconds) << c.ms;
    }
}

// The loopback address of family (127.0.0.1 or ::1).
ipaddress loopbackof(int family)
{
    ipaddress a{};
    a.family = static_cast<unsigned char>(family);
    if (family == familyv4) {
        a.bytes[0] = 127;
        a.bytes[3] = 1;
    } else {
        a.bytes[15] = 1;
    }
    return a;
}

// The socket address of family's loopback address and port.
peeraddress loopbackname(int family, unsigned short port)
{
    ipaddress a = loopbackof(family);
    peeraddress name{};
    sockaddressof(&a, port, &name);
    return name;
}

TEST(formatsocketerror, writesoneterminatedlineofthelasterror)
{
    ASSERT_EQ(socklibstartup(), 0);
    sockethandle s = sockopen(familyv4);
    ASSERT_NE(s, invalidsocket);
    // Binding a socket that is bound already must fail.
    peeraddress any = loopbackname(familyv4, 0);
    ASSERT_EQ(sockattach(s, &any, attachbind), 0);
    EXPECT_NE(sockattach(s, &any, attachbind), 0);
    char buffer[errortextsize];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(formatsocketerror(buffer, sizeof buffer), buffer);
    EXPECT_GT(strlen(buffer), 0u);
    EXPECT_EQ(strchr(buffer, '\n'), nullptr);
    // A small buffer gets a cut text, still terminated inside it.
    char small[8];
    memset(small, 'x', sizeof small);
    EXPECT_EQ(formatsocketerror(small, sizeof small), small);
    EXPECT_EQ(strlen(small), sizeof small - 1);
    EXPECT_EQ(strncmp(small, buffer, sizeof small - 1), 0);
    EXPECT_EQ(sockclose(s), 0);
    EXPECT_EQ(socklibcleanup(), 0);
}

// An IPv4 address of the four numbers.
ipaddress v4(int a, int b, int c, int d)
{
    ipaddress x{};
    x.family = familyv4;
    const int parts[4] = {a, b, c, d};
    for (int i = 0; i < 4; i++)
        x.bytes[i] = static_cast<unsigned char>(parts[i]);
    return x;
}

// An IPv6 address of the eight 16-bit groups, with scope.
ipaddress v6(std::vector<unsigned int> groups, std::uint32_t scope = 0)
{
    ipaddress x{};
    x.family = familyv6;
    for (int i = 0; i < 8; i++) {
        x.bytes[2 * i] = static_cast<unsigned char>(groups[static_cast<std::size_t>(i)] >> 8);
        x.bytes[2 * i + 1] = static_cast<unsigned char>(groups[static_cast<std::size_t>(i)]);
    }
    x.scope = scope;
    return x;
}

// The IPv6 address that maps the IPv4 address a.b.c.d.
ipaddress mapped(int a, int b, int c, int d)
{
    return v6({0, 0, 0, 0, 0, 0xffff, static_cast<unsigned int>(a << 8 | b),
               static_cast<unsigned int>(c << 8 | d)});
}

// An interface index that no host has.
const std::uint32_t noindex = 4000000;

// A socket address of either family, made from an address and a port: the
// address and port it gives back (a v4-mapped one as the IPv4 address), its
// text for console lines, whether a reply can go to it and whether it is
// this host's. Whether an IPv4 address is a broadcast address of the
// host's networks the routes tell: where a case's answer depends on them it
// is not checked.
enum answerability { unanswerable, answerable, byroutes };

struct formcase {
    const char *name;
    ipaddress address;
    unsigned short port;
    ipaddress parts;
    const char *text;
    answerability answers;
    bool own;
};

const formcase formcases[] = {
    {"ipv4loopback", v4(127, 0, 0, 1), 5000, v4(127, 0, 0, 1), "127.0.0.1", answerable, true},
    {"ipv4portzero", v4(127, 0, 0, 1), 0, v4(127, 0, 0, 1), "127.0.0.1", unanswerable, true},
    {"ipv4any", v4(0, 0, 0, 0), 53, v4(0, 0, 0, 0), "0.0.0.0", unanswerable, true},
    {"ipv4broadcast", v4(255, 255, 255, 255), 53, v4(255, 255, 255, 255), "255.255.255.255",
     unanswerable, false},
    {"ipv4multicast", v4(239, 1, 2, 3), 53, v4(239, 1, 2, 3), "239.1.2.3", unanswerable, true},
    {"ipv4elsewhere", v4(192, 0, 2, 1), 53, v4(192, 0, 2, 1), "192.0.2.1", byroutes, false},
    {"ipv6loopback", v6({0, 0, 0, 0, 0, 0, 0, 1}), 5000, v6({0, 0, 0, 0, 0, 0, 0, 1}), "[::1]",
     answerable, true},
    {"ipv6portzero", v6({0, 0, 0, 0, 0, 0, 0, 1}), 0, v6({0, 0, 0, 0, 0, 0, 0, 1}), "[::1]",
     unanswerable, true},
    {"ipv6any", v6({0, 0, 0, 0, 0, 0, 0, 0}), 53, v6({0, 0, 0, 0, 0, 0, 0, 0}), "[::]", unanswerable,
     true},
    {"ipv6multicast", v6({0xff02, 0, 0, 0, 0, 0, 0, 1}), 53, v6({0xff02, 0, 0, 0, 0, 0, 0, 1}),
     "[ff02::1]", unanswerable, true},
    {"ipv6elsewhere", v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x53}), 53,
     v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x53}), "[2001:db8::53]", answerable, false},
    {"ipv6longestzerorun", v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 0}), 53,
     v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 0}), "[2001:db8:0:0:1::]", answerable, false},
    {"ipv6firstoftworuns", v6({0x2001, 0, 0, 1, 0, 0, 0xab, 0xcdef}), 53,
     v6({0x2001, 0, 0, 1, 0, 0, 0xab, 0xcdef}), "[2001::1:0:0:ab:cdef]", answerable, false},
    {"ipv6onezeronotcut", v6({1, 2, 3, 4, 5, 6, 0, 8}), 53, v6({1, 2, 3, 4, 5, 6, 0, 8}),
     "[1:2:3:4:5:6:0:8]", answerable, false},
    {"ipv6nozero", v6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}), 53,
     v6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}),
     "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]", unanswerable, true},
    {"ipv6zoneofnointerface", v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, noindex), 53,
     v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, noindex), "[fe80::1%4000000]", answerable, false},
    {"mappedloopback", mapped(127, 0, 0, 1), 5000, v4(127, 0, 0, 1), "127.0.0.1", answerable, true},
    {"mappedelsewhere", mapped(192, 0, 2, 1), 53, v4(192, 0, 2, 1), "192.0.2.1", byroutes,
     false},
    {"mappedbroadcast", mapped(255, 255, 255, 255), 53, v4(255, 255, 255, 255),
     "255.255.255.255", unanswerable, false},
    {"mappedmulticast", mapped(224, 0, 0, 251), 5353, v4(224, 0, 0, 251), "224.0.0.251", unanswerable,
     true},
};

void PrintTo(const formcase &c, std::ostream *out)
{
    *out << c.name;
}

class addressforms : public testing::TestWithParam<formcase> {
protected:
    void SetUp() override { ASSERT_EQ(socklibstartup(), 0); }
    void TearDown() override { socklibcleanup(); }
};

TEST_P(addressforms, readbackprintandjudge)
{
    const formcase &c = GetParam();
    peeraddress name{};
    sockaddressof(&c.address, c.port, &name);
    ASSERT_GT(name.length, 0);
    ipaddress parts{};
    unsigned short port = 1;
    ASSERT_EQ(sockaddressparts(&name, &parts, &port), 0);
    EXPECT_EQ(parts, c.parts);
    EXPECT_EQ(port, c.port);
    char text[addresstextsize];
    memset(text, 'x', sizeof text);
    sockaddresstext(&parts, text, sizeof text);
    EXPECT_STREQ(text, c.text);
    if (c.answers != byroutes) {
        EXPECT_EQ(sockcananswer(&name) != 0, c.answers == answerable);
    }
    EXPECT_EQ(isownaddress(&c.address) != 0, c.own) << "as given";
    EXPECT_EQ(isownaddress(&parts) != 0, c.own) << "as read back";
}

INSTANTIATE_TEST_SUITE_P(forms, addressforms, testing::ValuesIn(formcases),
                         [](const testing::TestParamInfo<formcase> &i) {
                             return std::string(i.param.name);
                         });

// What is no IP address gives no parts; a text too small for an address
// is cut, and always ends.
TEST(addressforms, noaddressandsmallroom)
{
    peeraddress none{};
    none.length = 2;
    ipaddress parts{};
    unsigned short port = 0;
    EXPECT_NE(sockaddressparts(&none, &parts, &port), 0);
    EXPECT_EQ(sockcananswer(&none), 0);
    ipaddress nofamily{};
    EXPECT_EQ(isownaddress(&nofamily), 0);
    char text[8];
    memset(text, 'x', sizeof text);
    ipaddress longest = v6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff});
    sockaddresstext(&longest, text, sizeof text);
    EXPECT_STREQ(text, "[ffff:f");
    sockaddresstext(&nofamily, text, sizeof text);
    EXPECT_STREQ(text, "");
}

#if defined(__linux__)
// A zone is the interface's name where it has one.
TEST(addressforms, zonenamestheinterface)
{
    ipaddress linklocal = v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 1);
    char text[addresstextsize];
    sockaddresstext(&linklocal, text, sizeof text);
    EXPECT_STREQ(text, "[fe80::1%lo]");
}
#endif

// The self-check: a destination is the relay itself when a datagram to it
// reaches the local socket as it is bound: the same port, and an address
// that socket serves (any of the host's in its family on an any-address,
// both families on the dual-stack one; else that address only, which a
// socket connected to the any-address of its family reaches through
// loopback). The secondary is checked only when it is in use, and every
// address of a name counts.
struct selfcase {
    const char *name;
    ipaddress local;
    unsigned short localport;
    std::vector<ipaddress> primary;  // at the local port
    unsigned short primaryport;
    bool refused;
};

const unsigned short ownport = 27254;
const ipaddress anyv4 = v4(0, 0, 0, 0);
const ipaddress anyv6 = v6({0, 0, 0, 0, 0, 0, 0, 0});
const ipaddress loopv6 = v6({0, 0, 0, 0, 0, 0, 0, 1});
const ipaddress elsewherev6 = v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});

const selfcase selfcases[] = {
    {"anyv4_loopback", anyv4, ownport, {v4(127, 0, 0, 1)}, ownport, true},
    {"anyv4_otherport", anyv4, ownport, {v4(127, 0, 0, 1)}, ownport + 1, false},
    {"anyv4_anyaddress", anyv4, ownport, {anyv4}, ownport, true},
    {"anyv4_mappedloopback", anyv4, ownport, {mapped(127, 0, 0, 1)}, ownport, true},
    {"anyv4_ipv6loopback", anyv4, ownport, {loopv6}, ownport, false},
    {"anyv4_broadcast", anyv4, ownport, {v4(255, 255, 255, 255)}, ownport, false},
    {"anyv4_elsewhere", anyv4, ownport, {v4(192, 0, 2, 1)}, ownport, false},
    {"anyv4_secondaddressofaname", anyv4, ownport, {loopv6, v4(127, 0, 0, 1)}, ownport, true},
    {"anyv4_portzero", anyv4, 0, {v4(127, 0, 0, 1)}, 0, false},
    {"dualstack_ipv4loopback", anyv6, ownport, {v4(127, 0, 0, 1)}, ownport, true},
    {"dualstack_ipv6loopback", anyv6, ownport, {loopv6}, ownport, true},
    {"dualstack_ipv6any", anyv6, ownport, {anyv6}, ownport, true},
    {"dualstack_multicast", anyv6, ownport, {v6({0xff02, 0, 0, 0, 0, 0, 0, 0xfb})}, ownport,
     true},
    {"dualstack_elsewhere", anyv6, ownport, {elsewherev6}, ownport, false},
    {"onev4_itself", v4(127, 0, 0, 1), ownport, {v4(127, 0, 0, 1)}, ownport, true},
    {"onev4_anyaddress", v4(127, 0, 0, 1), ownport, {anyv4}, ownport, true},
    {"onev4_otherloopback", v4(127, 0, 0, 1), ownport, {v4(127, 0, 0, 2)}, ownport, false},
    {"onev4_anyofother", v4(127, 0, 0, 2), ownport, {anyv4}, ownport, false},
    {"onev4_ipv6loopback", v4(127, 0, 0, 1), ownport, {loopv6}, ownport, false},
    {"onev6_itself", loopv6, ownport, {loopv6}, ownport, true},
    {"onev6_anyaddress", loopv6, ownport, {anyv6}, ownport, true},
    {"onev6_ipv4loopback", loopv6, ownport, {v4(127, 0, 0, 1)}, ownport, false},
};

void PrintTo(const selfcase &c, std::ostream *out)
{
    *out << c.name;
}

class selfcheck : public testing::TestWithParam<selfcase> {
protected:
    void SetUp() override { setdefaults(); }
    void TearDown() override { setdefaults(); }

    // d with the addresses at port.
    static void fill(destination *d, const std::vector<ipaddress> &addresses,
                     unsigned short port)
    {
        memset(d, 0, sizeof *d);
        for (const ipaddress &a : addresses)
            sockaddressof(&a, port, &d->addresses[d->count++]);
    }
};

TEST_P(selfcheck, refusesthelocalsocketonly)
{
    const selfcase &c = GetParam();
    fill(&localbind, {c.local}, c.localport);
    const destination elsewhere = [] {
        destination d;
        fill(&d, {v4(192, 0, 2, 7)}, 53);
        return d;
    }();
    // As the primary, then as the secondary, in use or not.
    for (int as = 0; as < 3; as++) {
        SCOPED_TRACE(as == 0 ? "primary" : as == 1 ? "secondary" : "unused secondary");
        settings.nosecondary = as == 2;
        primarydest = elsewhere;
        secondarydest = elsewhere;
        fill(as == 0 ? &primarydest : &secondarydest, c.primary, c.primaryport);
        EXPECT_EQ(checkdestinations() != 0, c.refused && as < 2);
    }
}

INSTANTIATE_TEST_SUITE_P(binds, selfcheck, testing::ValuesIn(selfcases),
                         [](const testing::TestParamInfo<selfcase> &i) {
                             return std::string(i.param.name);
                         });

// A wait that only a datagram lost on loopback sits out.
const int longwaitms = 5000;

// A socket bound to a free port of the loopback address of family (0 when
// it cannot be had), closed with it.
struct boundsocket {
    sockethandle s = invalidsocket;
    peeraddress name{};
    unsigned short port = 0;

    explicit boundsocket(int family = familyv4)
    {
        s = sockopen(family);
        peeraddress any = loopbackname(family, 0);
        name.length = peeraddresssize;
        ipaddress address{};
        unsigned short number = 0;
        if (s == invalidsocket || sockattach(s, &any, attachbind) != 0 ||
            socklocalname(s, &name) != 0 || sockaddressparts(&name, &address, &number) != 0)
            return;
        port = number;
    }
    ~boundsocket()
    {
        if (s != invalidsocket)
            sockclose(s);
    }
    boundsocket(const boundsocket &) = delete;
    boundsocket &operator=(const boundsocket &) = delete;
};

// Datagram i of a batch: its length, and bytes that differ for each i.
std::string datagram(int i, int length)
{
    std::string d(static_cast<std::size_t>(length), '\0');
    for (int k = 0; k < length; k++)
        d[static_cast<std::size_t>(k)] = static_cast<char>(i * 37 + k * 11 + 1);
    return d;
}

// The datagrams of lengths in a batch of slots of maxdatagramsize, as the
// relays hold them.
struct sendbatch {
    std::vector<char> room;
    std::vector<int> lengths;

    explicit sendbatch(const std::vector<int> &of) : lengths(of)
    {
        room.resize(lengths.size() * maxdatagramsize);
        for (std::size_t i = 0; i < lengths.size(); i++) {
            std::string d = datagram(static_cast<int>(i), lengths[i]);
            memcpy(room.data() + i * maxdatagramsize, d.data(), d.size());
        }
    }
    int count() const { return static_cast<int>(lengths.size()); }
};

// Every datagram pending on s within longwaitms of each other, until want
// have come.
std::vector<std::string> receiveall(sockethandle s, std::size_t want)
{
    std::vector<std::string> got;
    std::vector<char> room(static_cast<std::size_t>(maxbatch) * maxdatagramsize);
    int lengths[maxbatch];
    while (got.size() < want) {
        waitset set;
        set.count = 1;
        set.sockets[0] = s;
        if (waitforreadable(&set, longwaitms) != 0 || !set.ready[0])
            break;
        int n = socktryrecvmany(s, room.data(), maxdatagramsize, lengths, maxbatch, nullptr,
                                nullptr);
        if (n == nothingpending)
            continue;
        if (n < 0)
            break;
        for (int i = 0; i < n; i++)
            got.emplace_back(room.data() + static_cast<std::size_t>(i) * maxdatagramsize,
                             static_cast<std::size_t>(lengths[i]));
    }
    return got;
}

// The datagrams of lengths from first to end.
std::vector<std::string> expected(const std::vector<int> &lengths, std::size_t first,
                                  std::size_t end)
{
    std::vector<std::string> e;
    for (std::size_t i = first; i < end; i++)
        e.push_back(datagram(static_cast<int>(i), lengths[i]));
    return e;
}

struct sendcase {
    const char *name;
    std::vector<int> lengths;
};

void PrintTo(const sendcase &c, std::ostream *out)
{
    *out << c.name;
}

// A length that stands for the largest datagram of the case's family.
const int largestlength = -1;

// Runs of equal lengths (which the system may cut from one message), runs
// that end in a shorter datagram, empty datagrams, runs that break at a
// longer one, the largest datagrams, and more than one batch, over either
// family: the receiver sees each datagram as it was, in order, whatever
// the send made of them.
const sendcase sendcases[] = {
    {"one", {100}},
    {"oneempty", {0}},
    {"equal", std::vector<int>(20, 512)},
    {"shorterlast", {700, 700, 700, 700, 300}},
    {"longerbreaksrun", {300, 300, 900, 900, 900, 10}},
    {"bytelongerbreaksrun", {400, 401, 400, 400}},
    {"emptyamong", {200, 200, 0, 200, 0, 0, 200}},
    {"largest", {largestlength, 1, largestlength}},
    {"largestrun", std::vector<int>(3, largestlength)},
    {"beyondabatch", std::vector<int>(maxbatch + 9, 64)},
};

class batchsend : public testing::TestWithParam<std::tuple<sendcase, int>> {
protected:
    int family = familyv4;
    std::vector<int> lengths;

    void SetUp() override
    {
        ASSERT_EQ(socklibstartup(), 0);
        sockprobeoffload();
        family = std::get<1>(GetParam());
        // The largest datagram UDP carries over the family.
        int largest = family == familyv6 ? maxdatagramsize : maxipv4datagramsize;
        for (int length : std::get<0>(GetParam()).lengths)
            lengths.push_back(length == largestlength ? largest : length);
        boundsocket probe(family);
        if (probe.port == 0)
            GTEST_SKIP() << "no loopback address of the family can be bound";
    }
    void TearDown() override { socklibcleanup(); }
};

TEST_P(batchsend, connectedpeergetseverydatagraminorder)
{
    boundsocket receiver(family);
    boundsocket sender(family);
    ASSERT_NE(receiver.port, 0);
    ASSERT_EQ(socksetreceivebuffer(receiver.s, 4 << 20), 0);
    ASSERT_EQ(sockattach(sender.s, &receiver.name, attachconnect), 0);
    sendbatch b(lengths);
    sendtarget to = {nullptr, nullptr, nullptr, answersfail, nullptr};
    int sent = -1;
    ASSERT_EQ(socksendall(sender.s, b.room.data(), maxdatagramsize, b.lengths.data(),
                          b.count(), &to, &sent),
              resultsuccess);
    EXPECT_EQ(sent, b.count());
    EXPECT_EQ(receiveall(receiver.s, lengths.size()), expected(lengths, 0, lengths.size()));
}

TEST_P(batchsend, eachdatagramgoestoitsowndestination)
{
    // Datagrams alternate between two receivers in runs of three, so that
    // runs to one destination must never take the other's datagrams.
    boundsocket receivers[2] = {boundsocket(family), boundsocket(family)};
    boundsocket sender(family);
    ASSERT_NE(receivers[0].port, 0);
    ASSERT_NE(receivers[1].port, 0);
    datagramorigin origins[2] = {};
    for (int r = 0; r < 2; r++) {
        ASSERT_EQ(socksetreceivebuffer(receivers[r].s, 4 << 20), 0);
        origins[r].source = receivers[r].name;
        origins[r].local = loopbackof(family);
    }
    std::vector<const datagramorigin *> each;
    std::vector<std::string> wants[2];
    for (std::size_t i = 0; i < lengths.size(); i++) {
        int r = static_cast<int>(i / 3 % 2);
        each.push_back(&origins[r]);
        wants[r].push_back(datagram(static_cast<int>(i), lengths[i]));
    }
    sendbatch b(lengths);
    sendtarget to = {nullptr, nullptr, each.data(), answersfail, nullptr};
    int sent = -1;
    ASSERT_EQ(socksendall(sender.s, b.room.data(), maxdatagramsize, b.lengths.data(),
                          b.count(), &to, &sent),
              resultsuccess);
    EXPECT_EQ(sent, b.count());
    for (int r = 0; r < 2; r++)
        EXPECT_EQ(receiveall(receivers[r].s, wants[r].size()), wants[r]) << "receiver " << r;
}

INSTANTIATE_TEST_SUITE_P(lengths, batchsend,
                         testing::Combine(testing::ValuesIn(sendcases),
                                          testing::Values(familyv4, familyv6)),
                         [](const testing::TestParamInfo<std::tuple<sendcase, int>> &i) {
                             return std::string(std::get<0>(i.param).name) +
                                    (std::get<1>(i.param) == familyv6 ? "_ipv6" : "_ipv4");
                         });

// A datagram longer than UDP over IPv4 carries (a client of the other
// family may send one) cannot go to an IPv4 destination: the send fails
// there ("Message too long"), as any send the system refuses does, after
// the datagrams before it went out whole; nothing is dropped without a
// word. To a connected peer and to each datagram's own destination alike.
TEST(oversize, failsthesendwheretheoversizedatagramis)
{
    ASSERT_EQ(socklibstartup(), 0);
    sockprobeoffload();
    const std::vector<int> lengths = {100, 100, maxipv4datagramsize + 1, 7};
    const std::vector<std::string> arrive = {datagram(0, 100), datagram(1, 100)};
    for (bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "to the connected peer" : "to each datagram's destination");
        boundsocket receiver;
        boundsocket sender;
        ASSERT_NE(receiver.port, 0);
        ASSERT_EQ(socksetreceivebuffer(receiver.s, 4 << 20), 0);
        datagramorigin origin{};
        origin.source = receiver.name;
        std::vector<const datagramorigin *> each(lengths.size(), &origin);
        sendtarget to = {nullptr, nullptr, nullptr, answersfail, nullptr};
        if (connected)
            ASSERT_EQ(sockattach(sender.s, &receiver.name, attachconnect), 0);
        else
            to.each = each.data();
        sendbatch b(lengths);
        int sent = -1;
        EXPECT_EQ(socksendall(sender.s, b.room.data(), maxdatagramsize, b.lengths.data(),
                              b.count(), &to, &sent),
                  resultfailure);
        EXPECT_EQ(sent, 2);
        EXPECT_EQ(receiveall(receiver.s, arrive.size() + 1), arrive);
    }
    socklibcleanup();
}

// The datagrams pending on s within longwaitms of each other, with their
// origins, until want have come.
std::vector<std::pair<std::string, datagramorigin>> receivewithorigins(sockethandle s,
                                                                       std::size_t want)
{
    std::vector<std::pair<std::string, datagramorigin>> got;
    std::vector<char> room(static_cast<std::size_t>(maxbatch) * maxdatagramsize);
    std::vector<datagramorigin> origins(maxbatch);
    int lengths[maxbatch];
    while (got.size() < want) {
        waitset set;
        set.count = 1;
        set.sockets[0] = s;
        if (waitforreadable(&set, longwaitms) != 0 || !set.ready[0])
            break;
        int n = socktryrecvmany(s, room.data(), maxdatagramsize, lengths, maxbatch,
                                origins.data(), nullptr);
        if (n == nothingpending)
            continue;
        if (n < 0)
            break;
        for (int i = 0; i < n; i++)
            got.emplace_back(std::string(room.data() + static_cast<std::size_t>(i) * maxdatagramsize,
                                         static_cast<std::size_t>(lengths[i])),
                             origins[static_cast<std::size_t>(i)]);
    }
    return got;
}

#if defined(__linux__)
// Another address of the IPv4 loopback network, which the host has too.
const ipaddress secondloopback = v4(127, 0, 0, 2);
#else
const ipaddress secondloopback = v4(127, 0, 0, 1);
#endif

// A dual-stack socket on the IPv6 any-address, as the relay binds it for
// "--bind ::", serves clients of both families as themselves: an IPv4
// client's datagram comes from an IPv4 socket address, never a v4-mapped
// one, and each datagram tells the address it was sent to as its local
// one. The replies, sent in one batch with those origins, reach each
// client from the address it sent to and the relay's port.
TEST(dualstack, servesbothfamiliesasthemselves)
{
    ASSERT_EQ(socklibstartup(), 0);
    sockprobeoffload();
    boundsocket client6(familyv6);
    sockethandle local = sockopen(familyv6);
    peeraddress any = loopbackname(familyv6, 0);
    ipaddress unspecified = v6({0, 0, 0, 0, 0, 0, 0, 0});
    sockaddressof(&unspecified, 0, &any);
    if (client6.port == 0 || local == invalidsocket || socksetdualstack(local) != 0 ||
        sockattach(local, &any, attachbind) != 0) {
        if (local != invalidsocket)
            sockclose(local);
        socklibcleanup();
        GTEST_SKIP() << "no dual-stack socket on this host";
    }
    ASSERT_EQ(socktelllocal(local), 0);
    peeraddress name{};
    name.length = peeraddresssize;
    ipaddress bound{};
    unsigned short port = 0;
    ASSERT_EQ(socklocalname(local, &name), 0);
    ASSERT_EQ(sockaddressparts(&name, &bound, &port), 0);
    boundsocket client4(familyv4);
    ASSERT_NE(client4.port, 0);

    struct clientcase {
        boundsocket *client;
        ipaddress sentto;
        std::string request, reply;
    } clients[] = {
        {&client4, secondloopback, "from the IPv4 client", "to the IPv4 client"},
        {&client6, loopbackof(familyv6), "from the IPv6 client", "to the IPv6 client"},
    };
    for (clientcase &c : clients) {
        peeraddress to{};
        sockaddressof(&c.sentto, port, &to);
        sendtarget target = {&to, nullptr, nullptr, answersfail, nullptr};
        int length = static_cast<int>(c.request.size());
        int sent = 0;
        ASSERT_EQ(socksendall(c.client->s, c.request.data(), length, &length, 1, &target, &sent),
                  resultsuccess);
    }
    std::vector<std::pair<std::string, datagramorigin>> got = receivewithorigins(local, 2);
    ASSERT_EQ(got.size(), 2u);
    std::vector<const datagramorigin *> each;
    std::string replies;
    std::vector<int> lengths;
    for (clientcase &c : clients) {
        SCOPED_TRACE(c.request);
        auto at = std::find_if(got.begin(), got.end(),
                               [&](const auto &g) { return g.first == c.request; });
        ASSERT_NE(at, got.end());
        const datagramorigin &o = at->second;
        ipaddress source{};
        unsigned short sourceport = 0;
        ASSERT_EQ(sockaddressparts(&o.source, &source, &sourceport), 0);
        EXPECT_EQ(source, loopbackof(c.sentto.family));
        EXPECT_EQ(sourceport, c.client->port);
        // As the client's own socket names itself: of its family.
        EXPECT_EQ(o.source.length, c.client->name.length);
        EXPECT_EQ(memcmp(o.source.bytes, c.client->name.bytes,
                         static_cast<std::size_t>(c.client->name.length)),
                  0);
        EXPECT_EQ(o.local, c.sentto);
        EXPECT_EQ(o.destination, c.sentto);
        each.push_back(&o);
        lengths.push_back(static_cast<int>(c.reply.size()));
        replies += c.reply + std::string(32 - c.reply.size(), '\0');
    }
    sendtarget back = {nullptr, nullptr, each.data(), answersfail, nullptr};
    int sent = 0;
    ASSERT_EQ(socksendall(local, replies.data(), 32, lengths.data(), 2, &back, &sent),
              resultsuccess);
    EXPECT_EQ(sent, 2);
    for (clientcase &c : clients) {
        SCOPED_TRACE(c.reply);
        std::vector<std::pair<std::string, datagramorigin>> reply =
            receivewithorigins(c.client->s, 1);
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_EQ(reply[0].first, c.reply);
        ipaddress from{};
        unsigned short fromport = 0;
        ASSERT_EQ(sockaddressparts(&reply[0].second.source, &from, &fromport), 0);
        EXPECT_EQ(from, c.sentto) << "the reply came from another address";
        EXPECT_EQ(fromport, port);
    }
    sockclose(local);
    socklibcleanup();
}

// A connected socket whose last datagram went to a closed port, once the
// network's answer (a refusal) has come back to it; skipped where the
// platform does not show that answer to the socket.
struct refusedsender {
    sockethandle s = invalidsocket;
    int refused = 0;

    explicit refusedsender(int family)
    {
        peeraddress gonename{};
        {
            boundsocket gone(family);
            gonename = gone.name;
            if (gone.port == 0)
                return;
        }
        s = sockopen(family);
        if (s == invalidsocket || sockattach(s, &gonename, attachconnect) != 0)
            return;
        refused = drawanswer();
    }
    ~refusedsender()
    {
        if (s != invalidsocket)
            sockclose(s);
    }
    refusedsender(const refusedsender &) = delete;
    refusedsender &operator=(const refusedsender &) = delete;

    // Sends one datagram, and waits for the answer to make s readable.
    int drawanswer()
    {
        int length = 1;
        char byte = 'r';
        int sent = 0;
        sendtarget to = {nullptr, nullptr, nullptr, answerspassed, nullptr};
        waitset set;
        set.count = 1;
        set.sockets[0] = s;
        return socksendall(s, &byte, 1, &length, 1, &to, &sent) == resultsuccess &&
               waitforreadable(&set, longwaitms) == 0 && set.ready[0];
    }
};

// Over either family: the refusal comes as ICMP or as ICMPv6.
class answers : public testing::TestWithParam<int> {};

TEST_P(answers, passedonesaresentthrough)
{
    ASSERT_EQ(socklibstartup(), 0);
    sockprobeoffload();
    refusedsender r(GetParam());
    if (!r.refused) {
        socklibcleanup();
        GTEST_SKIP() << e2e::gapunder(e2e::wine)
                     << "the platform shows no refusal to a connected socket";
    }
    // A batch, and a single datagram (another way to the system). Each
    // answer met counts as a refusal (the datagrams after the first may
    // draw more, as the system is quick).
    for (int count : {5, 1}) {
        sendbatch b(std::vector<int>(static_cast<std::size_t>(count), 48));
        std::uint64_t answered[netanswerclasses] = {};
        sendtarget to = {nullptr, nullptr, nullptr, answerspassed, answered};
        int sent = -1;
        EXPECT_EQ(socksendall(r.s, b.room.data(), maxdatagramsize, b.lengths.data(),
                              b.count(), &to, &sent),
                  resultsuccess)
            << count;
        EXPECT_EQ(sent, count);
        EXPECT_GE(answered[netrefused], 1u) << count;
        EXPECT_EQ(answered[netunreachable] + answered[nettoobig] + answered[netother], 0u);
        ASSERT_TRUE(r.drawanswer());
    }
#if defined(__linux__)
    // Linux reports the answer on the next send; where it fails the send,
    // nothing of the batch went out, and that one answer counts.
    sendbatch b(std::vector<int>(5, 48));
    std::uint64_t answered[netanswerclasses] = {};
    sendtarget to = {nullptr, nullptr, nullptr, answersfail, answered};
    int sent = -1;
    EXPECT_EQ(socksendall(r.s, b.room.data(), maxdatagramsize, b.lengths.data(),
                          b.count(), &to, &sent),
              resultfailure);
    EXPECT_EQ(sent, 0);
    EXPECT_TRUE(lasterrorisnetworkanswer());
    EXPECT_EQ(lasterroranswerclass(), netrefused);
    EXPECT_EQ(answered[netrefused], 1u);
    EXPECT_EQ(answered[netunreachable] + answered[nettoobig] + answered[netother], 0u);
#endif
    socklibcleanup();
}

INSTANTIATE_TEST_SUITE_P(families, answers, testing::Values(familyv4, familyv6),
                         [](const testing::TestParamInfo<int> &i) {
                             return std::string(i.param == familyv6 ? "ipv6" : "ipv4");
                         });

}  // namespace
