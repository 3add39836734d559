// Sockets of either family on loopback: what a local socket (IPv4, IPv6
// only, or dual-stack) tells of a datagram (its sender, never a v4-mapped
// address; the local address it was sent to), that replies reach the
// sender from that address whichever way the send names it, and that an
// IPv6 socket serves IPv4 only once it is made dual-stack.
#include "e2e/gaps.h"
#include "net/net.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

namespace {

// A wait that only a datagram lost on loopback sits out, and one that a
// datagram on loopback arrives well within.
const int longwaitms = 5000;
const int shortwaitms = 500;

// An IPv4 address of 127.0.0.0/8 (127.0.0.last) or, for familyv6, ::last.
ipaddress loopback(int family, int last)
{
    ipaddress a;
    memset(&a, 0, sizeof a);
    a.family = static_cast<unsigned char>(family);
    if (family == familyv4) {
        a.bytes[0] = 127;
        a.bytes[3] = static_cast<unsigned char>(last);
    } else {
        a.bytes[15] = static_cast<unsigned char>(last);
    }
    return a;
}

// The any-address of family.
ipaddress anyaddress(int family)
{
    ipaddress a;
    memset(&a, 0, sizeof a);
    a.family = static_cast<unsigned char>(family);
    return a;
}

std::string text(const ipaddress &a)
{
    char t[addresstextsize];
    sockaddresstext(&a, t, sizeof t);
    return t;
}

// A socket of family (dual-stack where dual) bound to address on a free
// port, closed with it; port is 0 when any step failed.
struct localsocket {
    sockethandle s = invalidsocket;
    unsigned short port = 0;
    peeraddress name{};

    localsocket(int family, int dual, const ipaddress &address)
    {
        s = sockopen(family);
        if (s == invalidsocket || (dual && socksetdualstack(s) != 0))
            return;
        peeraddress a;
        sockaddressof(&address, 0, &a);
        ipaddress bound;
        unsigned short number = 0;
        name.length = peeraddresssize;
        if (sockattach(s, &a, attachbind) == 0 && socklocalname(s, &name) == 0 &&
            sockaddressparts(&name, &bound, &number) == 0)
            port = number;
    }
    ~localsocket()
    {
        if (s != invalidsocket)
            sockclose(s);
    }
    localsocket(const localsocket &) = delete;
    localsocket &operator=(const localsocket &) = delete;
};

// Sends the one datagram payload on s, to address (null: the connected
// peer) from from (null: the system's choice), or to each. Returns the
// send's result.
int sendone(sockethandle s, const std::string &payload, const peeraddress *address,
            const ipaddress *from, const datagramorigin *each)
{
    int length = static_cast<int>(payload.size());
    const datagramorigin *eachof[1] = {each};
    sendtarget to = {address, from, each != nullptr ? eachof : nullptr, answersfail, nullptr};
    int sent = 0;
    return socksendall(s, payload.data(), length, &length, 1, &to, &sent);
}

// Waits up to limitms for one datagram on s and takes it with its origin.
// Returns its bytes, or "(none)" when none came or the receive failed.
std::string receiveone(sockethandle s, int limitms, datagramorigin *origin)
{
    waitset set;
    set.count = 1;
    set.sockets[0] = s;
    if (waitforreadable(&set, limitms) != 0 || !set.ready[0])
        return "(none)";
    static char room[maxdatagramsize];
    int length = 0;
    memset(origin, 0, sizeof *origin);
    origin->source.length = peeraddresssize;
    if (socktryrecvmany(s, room, sizeof room, &length, 1, origin, nullptr) != 1)
        return "(none)";
    return std::string(room, static_cast<std::size_t>(length));
}

struct familycase {
    const char *name;
    int socketfamily;  // the local socket's
    int dual;          // made dual-stack
    int clientfamily;  // the client's, and of the address it sends to
    int sentto;        // the last byte of the loopback address it sends to
};

void PrintTo(const familycase &c, std::ostream *out)
{
    *out << c.name;
}

// The clients send to a loopback address other than the one they send
// from where the family has one (127.0.0.2), so that a reply that does not
// name its source would leave from the wrong one.
const familycase familycases[] = {
    {"ipv4", familyv4, 0, familyv4, 2},
    {"ipv6", familyv6, 0, familyv6, 1},
    {"dualstackipv4client", familyv6, 1, familyv4, 2},
    {"dualstackipv6client", familyv6, 1, familyv6, 1},
};

class families : public testing::TestWithParam<familycase> {
protected:
    void SetUp() override { ASSERT_EQ(socklibstartup(), 0); }
    void TearDown() override { socklibcleanup(); }
};

TEST_P(families, datagramtellsitssenderandlocaladdressandrepliesreachit)
{
    const familycase &c = GetParam();
    localsocket relay(c.socketfamily, c.dual, anyaddress(c.socketfamily));
    ASSERT_NE(relay.port, 0) << "no local socket";
    ASSERT_EQ(socktelllocal(relay.s), 0);
    localsocket client(c.clientfamily, 0, loopback(c.clientfamily, 1));
    ASSERT_NE(client.port, 0) << "no client socket";

    ipaddress sentto = loopback(c.clientfamily, c.sentto);
    peeraddress relayaddress;
    sockaddressof(&sentto, relay.port, &relayaddress);
    ASSERT_EQ(sendone(client.s, "ask", &relayaddress, nullptr, nullptr), resultsuccess);
    datagramorigin origin;
    ASSERT_EQ(receiveone(relay.s, longwaitms, &origin), "ask");

    // The sender as its own socket names itself: an IPv4 client of a
    // dual-stack socket is a plain IPv4 socket address, never v4-mapped.
    ASSERT_EQ(origin.source.length, client.name.length);
    EXPECT_EQ(memcmp(origin.source.bytes, client.name.bytes,
                     static_cast<std::size_t>(client.name.length)),
              0);
    ipaddress source;
    unsigned short sourceport = 0;
    ASSERT_EQ(sockaddressparts(&origin.source, &source, &sourceport), 0);
    EXPECT_EQ(text(source), text(loopback(c.clientfamily, 1)));
    EXPECT_EQ(sourceport, client.port);
    EXPECT_EQ(text(origin.local), text(sentto));
    EXPECT_TRUE(sameaddress(&origin.local, &sentto));

    // A reply to the origin, and one to its source from its local address:
    // each reaches the client from the address it sent to.
    struct reply {
        const char *payload;
        const peeraddress *address;
        const ipaddress *from;
        const datagramorigin *each;
    };
    const reply replies[] = {
        {"each", nullptr, nullptr, &origin},
        {"tofrom", &origin.source, &origin.local, nullptr},
    };
    for (const reply &r : replies) {
        ASSERT_EQ(sendone(relay.s, r.payload, r.address, r.from, r.each), resultsuccess)
            << r.payload;
        datagramorigin back;
        ASSERT_EQ(receiveone(client.s, longwaitms, &back), r.payload);
        ipaddress from;
        unsigned short fromport = 0;
        ASSERT_EQ(sockaddressparts(&back.source, &from, &fromport), 0) << r.payload;
        EXPECT_EQ(fromport, relay.port) << r.payload;
        if (text(from) != text(sentto) && e2e::runningunder(e2e::wine))
            SKIPGAP(wine, "Wine's WSASendMsg ignores the control message that names the "
                          "source address: the reply left from "
                              << text(from));
        EXPECT_EQ(text(from), text(sentto)) << r.payload;
    }
}

INSTANTIATE_TEST_SUITE_P(sockets, families, testing::ValuesIn(familycases),
                         [](const testing::TestParamInfo<familycase> &i) {
                             return std::string(i.param.name);
                         });

TEST(dualstack, ipv6socketservesipv4onlyonceset)
{
    ASSERT_EQ(socklibstartup(), 0);
    for (int dual : {0, 1}) {
        localsocket relay(familyv6, dual, anyaddress(familyv6));
        ASSERT_NE(relay.port, 0) << dual;
        localsocket client(familyv4, 0, loopback(familyv4, 1));
        ASSERT_NE(client.port, 0) << dual;
        ipaddress to = loopback(familyv4, 1);
        peeraddress relayaddress;
        sockaddressof(&to, relay.port, &relayaddress);
        ASSERT_EQ(sendone(client.s, "v4", &relayaddress, nullptr, nullptr), resultsuccess);
        datagramorigin origin;
        EXPECT_EQ(receiveone(relay.s, dual ? longwaitms : shortwaitms, &origin),
                  dual ? "v4" : "(none)")
            << (dual ? "dual-stack" : "IPv6 only");
    }
    socklibcleanup();
}

}  // namespace
