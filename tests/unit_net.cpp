// Port, number and address conversion, the wait-limit arithmetic, the
// error text, and the batch send on loopback: every datagram once, whole,
// in order, to its destination, and sent through the network's answers
// only where they are passed.
#include "net/net.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

struct portcase {
    const char *text;
    unsigned short port;
};

TEST(portnumber, convertsliketheclibrarywith32bitlimits)
{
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
        std::uint32_t host = (std::uint32_t(b[0]) << 24) |
                             (std::uint32_t(b[1]) << 16) |
                             (std::uint32_t(b[2]) << 8) | b[3];
        EXPECT_EQ(host, c.hostorder) << '"' << c.text << '"';
    }
}

TEST(splitwaitlimit, truncatestowardzero)
{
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
        int n = socktryrecvmany(s, room.data(), maxdatagramsize, lengths, maxbatch, nullptr);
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
    sendtarget to = {nullptr, nullptr, nullptr, answersfail};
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
    sendtarget to = {nullptr, nullptr, each.data(), answersfail};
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

// A connected socket whose last datagram went to a closed port, once the
// network's answer (a refusal) has come back to it; skipped where the
// platform does not show that answer to the socket.
struct refusedsender {
    sockethandle s = invalidsocket;
    int refused = 0;

    refusedsender()
    {
        peeraddress gonename{};
        {
            boundsocket gone;
            gonename = gone.name;
            if (gone.port == 0)
                return;
        }
        s = sockopen(familyv4);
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
        sendtarget to = {nullptr, nullptr, nullptr, answerspassed};
        waitset set;
        set.count = 1;
        set.sockets[0] = s;
        return socksendall(s, &byte, 1, &length, 1, &to, &sent) == resultsuccess &&
               waitforreadable(&set, longwaitms) == 0 && set.ready[0];
    }
};

TEST(answers, passedonesaresentthrough)
{
    ASSERT_EQ(socklibstartup(), 0);
    sockprobeoffload();
    refusedsender r;
    if (!r.refused) {
        socklibcleanup();
        GTEST_SKIP() << "the platform shows no refusal to a connected socket";
    }
    // A batch, and a single datagram (another way to the system).
    for (int count : {5, 1}) {
        sendbatch b(std::vector<int>(static_cast<std::size_t>(count), 48));
        sendtarget to = {nullptr, nullptr, nullptr, answerspassed};
        int sent = -1;
        EXPECT_EQ(socksendall(r.s, b.room.data(), maxdatagramsize, b.lengths.data(),
                              b.count(), &to, &sent),
                  resultsuccess)
            << count;
        EXPECT_EQ(sent, count);
        ASSERT_TRUE(r.drawanswer());
    }
#if defined(__linux__)
    // Linux reports the answer on the next send; where it fails the send,
    // nothing of the batch went out.
    sendbatch b(std::vector<int>(5, 48));
    sendtarget to = {nullptr, nullptr, nullptr, answersfail};
    int sent = -1;
    EXPECT_EQ(socksendall(r.s, b.room.data(), maxdatagramsize, b.lengths.data(),
                          b.count(), &to, &sent),
              resultfailure);
    EXPECT_EQ(sent, 0);
    EXPECT_TRUE(lasterrorisnetworkanswer());
#endif
    socklibcleanup();
}

}  // namespace
