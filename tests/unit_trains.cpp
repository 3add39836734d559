// The receive of a socket that takes trains (sockreceivetrains, after the
// probe of sockprobeoffload): trains
// sent on loopback come out of socktryrecvmany as their datagrams, in order
// across calls, each with the train's source; what a receive leaves staged
// makes the socket readable for both waits; and the system's count of the
// socket's drops, told with trains as with single datagrams. The cases need a system that
// hands the socket trains: where it does not (before Linux 5.0), or where
// this process cannot send them (qemu's user-mode emulators pass
// UDP_SEGMENT on in the wrong byte order), they skip; the end-to-end
// cases, whose peers run natively, cover the relay there.
#include "e2e/gaps.h"
#include "net/net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace {

using octets = std::vector<unsigned char>;

// Room of each slot of the caller's batch, as the relay's.
const int slotsize = maxdatagramsize;
// A wait that only a socket wrongly seen as quiet sits out.
const int longwait = 10000;

// A datagram of length octets, different for each seed.
octets pattern(int length, unsigned seed)
{
    octets b(static_cast<std::size_t>(length));
    for (int i = 0; i < length; i++)
        b[static_cast<std::size_t>(i)] = static_cast<unsigned char>(seed * 131 + i * 7);
    return b;
}

// How the receiving socket and the sender meet.
enum trainpath {
    overipv4,   // both IPv4, on 127.0.0.1
    overipv6,   // both IPv6, on ::1
    dualstack,  // an IPv4 sender, a dual-stack receiver on the IPv6 any-address
};

const char *pathname(trainpath path)
{
    return path == overipv4 ? "ipv4" : path == overipv6 ? "ipv6" : "dualstack";
}

// A receiving socket of the relay's layer that takes trains where it can,
// and a plain sending socket, on the loopback address of path; both closed
// with it.
struct trainpair {
    sockethandle receiver = invalidsocket;
    int sender = -1;
    sockaddr_storage to{};
    socklen_t tolength = 0;
    int takestrains = 0;  // sockreceivetrains said yes
    unsigned short senderport = 0;
    ipaddress senderaddress{};  // as the receive must tell it

    explicit trainpair(trainpath path = overipv4, bool trains = true)
    {
        sockprobeoffload();
        const int sendfamily = path == overipv6 ? familyv6 : familyv4;
        ipaddress loopback{};
        loopback.family = static_cast<unsigned char>(sendfamily);
        if (sendfamily == familyv4) {
            loopback.bytes[0] = 127;
            loopback.bytes[3] = 1;
        } else {
            loopback.bytes[15] = 1;
        }
        ipaddress bindto = loopback;
        if (path == dualstack) {
            memset(&bindto, 0, sizeof bindto);
            bindto.family = familyv6;
        }
        receiver = sockopen(bindto.family);
        peeraddress any{};
        sockaddressof(&bindto, 0, &any);
        if (receiver == invalidsocket || (path == dualstack && socksetdualstack(receiver) != 0) ||
            sockattach(receiver, &any, attachbind) != 0)
            return;
        takestrains = trains ? sockreceivetrains(receiver) : 0;
        peeraddress name;
        name.length = peeraddresssize;
        ipaddress bound{};
        unsigned short port = 0;
        if (socklocalname(receiver, &name) != 0 || sockaddressparts(&name, &bound, &port) != 0)
            return;
        peeraddress target{};
        sockaddressof(&loopback, port, &target);
        memcpy(&to, target.bytes, static_cast<std::size_t>(target.length));
        tolength = static_cast<socklen_t>(target.length);
        peeraddress from{};
        sockaddressof(&loopback, 0, &from);
        sender = socket(sendfamily == familyv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        socklen_t length = static_cast<socklen_t>(from.length);
        if (sender < 0 ||
            bind(sender, reinterpret_cast<sockaddr *>(from.bytes),
                 static_cast<socklen_t>(from.length)) != 0 ||
            getsockname(sender, reinterpret_cast<sockaddr *>(from.bytes), &length) != 0)
            return;
        from.length = static_cast<int>(length);
        sockaddressparts(&from, &senderaddress, &senderport);
    }
    ~trainpair()
    {
        if (receiver != invalidsocket)
            sockclose(receiver);
        if (sender >= 0)
            close(sender);
    }
    trainpair(const trainpair &) = delete;
    trainpair &operator=(const trainpair &) = delete;

    bool ready() const { return receiver != invalidsocket && senderport != 0; }
    // Why the case cannot run here, or null.
    const char *cannot() const
    {
        return takestrains ? nullptr : "the system hands this socket no trains";
    }

    // Sends the datagrams as one train (UDP_SEGMENT of the first one's
    // size), or one alone as an ordinary send; true when all went.
    bool send(const std::vector<octets> &datagrams)
    {
        octets joined;
        for (const octets &d : datagrams)
            joined.insert(joined.end(), d.begin(), d.end());
        iovec io = {joined.data(), joined.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        msghdr m{};
        m.msg_name = &to;
        m.msg_namelen = tolength;
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        if (datagrams.size() > 1) {
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            cmsghdr *c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            std::uint16_t size = static_cast<std::uint16_t>(datagrams[0].size());
            memcpy(CMSG_DATA(c), &size, sizeof size);
        }
        return sendmsg(sender, &m, 0) == static_cast<ssize_t>(joined.size());
    }
};

// count datagrams of size octets, then one of last octets when last > 0.
std::vector<octets> train(int size, int count, int last, unsigned *seed)
{
    std::vector<octets> t;
    for (int i = 0; i < count; i++)
        t.push_back(pattern(size, (*seed)++));
    if (last > 0)
        t.push_back(pattern(last, (*seed)++));
    return t;
}

std::vector<char> batchroom(int slots)
{
    return std::vector<char>(static_cast<std::size_t>(slots) * slotsize);
}

// Trains and single datagrams, read with batches of several sizes until
// nothing is pending, over either family and to a dual-stack socket:
// every datagram once, whole, in order, each from the sender as it is (an
// IPv4 sender as IPv4).
class trainbatch : public testing::TestWithParam<std::tuple<int, trainpath>> {};

TEST_P(trainbatch, givesthedatagramsinorderacrosscalls)
{
    const int count = std::get<0>(GetParam());
    trainpair p(std::get<1>(GetParam()));
    if (!p.ready() && std::get<1>(GetParam()) != overipv4)
        GTEST_SKIP() << "no socket of the family on this host";
    ASSERT_TRUE(p.ready());
    if (p.cannot() != nullptr)
        GTEST_SKIP() << e2e::gapunder(e2e::qemu) << p.cannot();
    unsigned seed = 1;
    std::vector<octets> sent;
    const std::vector<std::vector<octets>> messages = {
        {pattern(5, seed++)},   train(10, 3, 1, &seed), {octets()},
        train(1, 40, 0, &seed), train(1472, 44, 0, &seed), {pattern(70, seed++)},
        train(8192, 7, 1000, &seed)};
    for (const std::vector<octets> &m : messages) {
        ASSERT_TRUE(p.send(m)) << strerror(errno);
        sent.insert(sent.end(), m.begin(), m.end());
    }
    std::vector<char> room = batchroom(count);
    std::vector<int> lengths(static_cast<std::size_t>(count));
    std::vector<datagramorigin> origins(static_cast<std::size_t>(count));
    std::size_t got = 0;
    for (int calls = 0; calls < 1000; calls++) {
        int n = socktryrecvmany(p.receiver, room.data(), slotsize, lengths.data(), count,
                                origins.data(), nullptr);
        if (n == nothingpending)
            break;
        ASSERT_GT(n, 0) << "after " << got << " datagrams";
        ASSERT_LE(n, count);
        for (int i = 0; i < n; i++, got++) {
            ASSERT_LT(got, sent.size()) << "more datagrams than were sent";
            const char *at = room.data() + static_cast<std::size_t>(i) * slotsize;
            ASSERT_EQ(lengths[static_cast<std::size_t>(i)], static_cast<int>(sent[got].size()))
                << "datagram " << got;
            EXPECT_TRUE(sent[got].empty() || memcmp(at, sent[got].data(), sent[got].size()) == 0)
                << "datagram " << got;
            ipaddress address{};
            unsigned short port = 0;
            ASSERT_EQ(sockaddressparts(&origins[static_cast<std::size_t>(i)].source, &address,
                                       &port),
                      0);
            EXPECT_EQ(port, p.senderport) << "datagram " << got;
            EXPECT_TRUE(sameaddress(&address, &p.senderaddress)) << "datagram " << got;
        }
    }
    EXPECT_EQ(got, sent.size());
}

INSTANTIATE_TEST_SUITE_P(slots, trainbatch,
                         testing::Combine(testing::Values(1, 7, maxbatch),
                                          testing::Values(overipv4, overipv6, dualstack)),
                         [](const testing::TestParamInfo<std::tuple<int, trainpath>> &info) {
                             return std::to_string(std::get<0>(info.param)) + "_" +
                                    pathname(std::get<1>(info.param));
                         });

// Slots smaller than a train's datagrams: each datagram that does not fit
// fails on its own call, the ones before and after it still come, in
// order.
TEST(trainreceive, adatagramlongerthanitsslotfailsinitsplace)
{
    trainpair p;
    ASSERT_TRUE(p.ready());
    if (p.cannot() != nullptr)
        GTEST_SKIP() << e2e::gapunder(e2e::qemu) << p.cannot();
    unsigned seed = 1;
    octets before = pattern(2, seed++);
    std::vector<octets> t = train(8, 2, 3, &seed);
    ASSERT_TRUE(p.send({before}));
    ASSERT_TRUE(p.send(t));
    const int small = 4;
    char room[maxbatch * small];
    int lengths[maxbatch];
    EXPECT_EQ(socktryrecvmany(p.receiver, room, small, lengths, maxbatch, nullptr, nullptr), 1);
    EXPECT_EQ(lengths[0], 2);
    EXPECT_EQ(socktryrecvmany(p.receiver, room, small, lengths, maxbatch, nullptr, nullptr), -1);
    EXPECT_EQ(socktryrecvmany(p.receiver, room, small, lengths, maxbatch, nullptr, nullptr), -1);
    ASSERT_EQ(socktryrecvmany(p.receiver, room, small, lengths, maxbatch, nullptr, nullptr), 1);
    EXPECT_EQ(lengths[0], 3);
    EXPECT_EQ(memcmp(room, t[2].data(), 3), 0);
    EXPECT_EQ(socktryrecvmany(p.receiver, room, small, lengths, maxbatch, nullptr, nullptr),
              nothingpending);
}

// After a batch that leaves datagrams of a train behind, both waits report
// the socket at once, and its tag once even when the system has more for
// it; once it is read empty they wait again.
TEST(trainreceive, stageddatagramsmakethesocketreadable)
{
    trainpair p;
    ASSERT_TRUE(p.ready());
    if (p.cannot() != nullptr)
        GTEST_SKIP() << e2e::gapunder(e2e::qemu) << p.cannot();
    ASSERT_EQ(eventsetopen(4), 0);
    const int tag = 5;
    ASSERT_EQ(eventsetadd(p.receiver, tag), 0);
    unsigned seed = 1;
    ASSERT_TRUE(p.send(train(1, 40, 0, &seed)));
    std::vector<char> room = batchroom(maxbatch);
    int lengths[maxbatch];
    ASSERT_EQ(socktryrecvmany(p.receiver, room.data(), slotsize, lengths, maxbatch, nullptr,
                              nullptr),
              maxbatch);
    waitset set;
    set.count = 1;
    set.sockets[0] = p.receiver;
    set.ready[0] = 0;
    ASSERT_EQ(waitforreadable(&set, longwait), 0);
    EXPECT_EQ(set.ready[0], 1) << "the wait slept with datagrams in hand";
    // One datagram more in the system's queue beside the staged ones.
    ASSERT_TRUE(p.send({pattern(3, seed++)}));
    int tags[maxeventtags];
    ASSERT_EQ(eventsetwait(tags, maxeventtags, longwait), 1);
    EXPECT_EQ(tags[0], tag);
    ASSERT_EQ(socktryrecvmany(p.receiver, room.data(), slotsize, lengths, maxbatch, nullptr,
                              nullptr),
              9);
    EXPECT_EQ(lengths[8], 3);
    set.ready[0] = 1;
    ASSERT_EQ(waitforreadable(&set, 0), 0);
    EXPECT_EQ(set.ready[0], 0);
    EXPECT_EQ(eventsetwait(tags, maxeventtags, 0), 0);
    EXPECT_EQ(eventsetremove(p.receiver), 0);
    eventsetclose();
}

}  // namespace

namespace {

// The system's count of the drops of the socket fd (SO_MEMINFO), or -1.
long long systemdrops(sockethandle fd)
{
    std::uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof info;
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_MEMINFO, info, &length) != 0 ||
        length <= SK_MEMINFO_DROPS * sizeof info[0])
        return -1;
    return info[SK_MEMINFO_DROPS];
}

}  // namespace

// A socket that tells its drops, with the smallest receive buffer the
// system gives, overflowed by single datagrams or by trains, read with and
// without origins: the datagrams queued before the first drop tell no
// count (*drops stays as it was), and the one sent after them tells the
// system's count of the socket's drops as it was when that one was
// queued; what was read and what was dropped add up to what was sent.
struct dropcase {
    const char *name;
    bool trains;
    bool origins;
};

void PrintTo(const dropcase &c, std::ostream *os)
{
    *os << c.name;
}

class receivedrops : public testing::TestWithParam<dropcase> {};

TEST_P(receivedrops, tellthesystemscountbesidethedatagramsqueuedafterthedrops)
{
    const dropcase &c = GetParam();
    trainpair p(overipv4, c.trains);
    ASSERT_TRUE(p.ready());
    if (c.trains && p.cannot() != nullptr)
        GTEST_SKIP() << e2e::gapunder(e2e::qemu) << p.cannot();
    int told = socktelldrops(p.receiver);
    if (told != 0 && e2e::runningunder(e2e::qemu))
        SKIPGAP(qemu, "qemu's user mode refuses SO_RXQ_OVFL, so no count of drops reaches "
                      "the program");
    ASSERT_EQ(told, 0);
    ASSERT_EQ(socksetreceivebuffer(p.receiver, 1), 0);
    const int messages = 200;
    const int pertrain = c.trains ? 4 : 1;
    unsigned seed = 1;
    for (int i = 0; i < messages; i++)
        ASSERT_TRUE(p.send(train(100, pertrain, 0, &seed))) << strerror(errno);
    const long long dropped = systemdrops(p.receiver);
    ASSERT_GT(dropped, 0) << "nothing overflowed";

    std::vector<char> room = batchroom(maxbatch);
    int lengths[maxbatch];
    std::vector<datagramorigin> origins(maxbatch);
    const std::uint32_t untold = 0xabcdef;
    std::uint32_t drops = untold;
    long long got = 0;
    auto readall = [&]() {
        for (;;) {
            int n = socktryrecvmany(p.receiver, room.data(), slotsize, lengths, maxbatch,
                                    c.origins ? origins.data() : nullptr, &drops);
            if (n == nothingpending)
                return;
            ASSERT_GT(n, 0);
            got += n;
        }
    };
    ASSERT_NO_FATAL_FAILURE(readall());
    EXPECT_EQ(drops, untold) << "a datagram queued before the drops told a count";
    ASSERT_TRUE(p.send(train(100, pertrain, 0, &seed)));
    ASSERT_NO_FATAL_FAILURE(readall());
    EXPECT_EQ(drops, static_cast<std::uint32_t>(dropped));
    EXPECT_EQ(systemdrops(p.receiver), dropped) << "the last one was dropped too";
    // The system counts a dropped train as one drop or as its datagrams,
    // as its version has it; single datagrams add up either way.
    if (!c.trains) {
        EXPECT_EQ(got + dropped, messages + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(overflows, receivedrops,
                         testing::Values(dropcase{"datagrams", false, false},
                                         dropcase{"datagramswithorigins", false, true},
                                         dropcase{"trains", true, false},
                                         dropcase{"trainswithorigins", true, true}),
                         [](const testing::TestParamInfo<dropcase> &info) {
                             return std::string(info.param.name);
                         });
