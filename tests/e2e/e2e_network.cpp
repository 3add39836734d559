// What the network around the relay sends back, and what it does with the
// relay's own output, over IPv4 and over IPv6 where the family matters: a
// path with a smaller MTU, ICMP and ICMPv6 answers of every kind and any
// number, senders that cannot be answered, clients that send to a second
// address of the host, destinations that only look like the relay itself,
// and console and capture files that a full disk, a size limit or a
// truncation from outside cut short. The networks are namespaces of the
// case's own, with a router where the path matters.
#include "network.h"
#include "pcapfile.h"
#include "relayfixture.h"
#include "sessionpeers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

// Whether text is made of whole lines, each one of the program's.
bool wholeknownlines(const std::string &text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            return false;
        bool known = false;
        for (const std::string &line : everyline)
            known = known || linesmatch(text.substr(start, end + 1 - start), {line});
        if (!known)
            return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

// A router with a smaller MTU on the link to a destination (1280, the
// IPv6 minimum). IPv4 datagrams that do not fit that link go out without
// "don't fragment", the router fragments them, and the relay never hears
// of a path MTU: every one arrives whole. Routers do not fragment IPv6, so
// the first IPv6 datagram larger than that link draws a "packet too big"
// from the router, and the relay's system fragments the later ones itself:
// the answer never ends the relay, and every datagram after it arrives
// whole (the first may be lost on the way). The datagrams are larger than
// the far link's MTU, so each one that arrives whole was fragmented on the
// way, and so are the far primary's large answers.
struct mtucase {
    const char *name;
    ipfamily family;  // of the path and the destination on it
    bool primaryfar;  // the primary is on the far host, else the secondary
    bool noreply;
};

void PrintTo(const mtucase &c, std::ostream *os)
{
    *os << c.name;
}

class pathmtu : public networktest, public testing::WithParamInterface<mtucase> {
protected:
    routedpath path;

    void SetUp() override
    {
        networktest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(path.make(farmtu, GetParam().family == ipv6 ? pathv6 : pathv4))
            << "cannot make the path through the router";
    }

    static const int farmtu = 1280;
};

TEST_P(pathmtu, fragmentsandgoeson)
{
    const mtucase &c = GetParam();
    const int datagrams = 10;
    const std::size_t size = 1400;  // more than the far link carries in one piece
    const milliseconds firstlimit(2000);
    namespacepeer far;
    ASSERT_TRUE(far.bindin(&path.far, path.ends.far)) << "cannot bind in the far host";
    std::string &address = c.primaryfar ? settings.primaryaddr : settings.secondaryaddr;
    std::string &port = c.primaryfar ? settings.primaryport : settings.secondaryport;
    address = path.ends.far;
    port = std::to_string(far.port);
    settings.noreply = c.noreply ? "1" : "0";
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    udppeer &near = c.primaryfar ? secondary : primary;

    for (int i = 0; i < datagrams; i++) {
        bytes payload = patternbytes(size, static_cast<unsigned>(i));
        ASSERT_TRUE(client.sendto(localport, payload));
        // Only the first IPv6 one may be dropped by the router, which
        // answers it with "packet too big".
        bool maybelost = c.family == ipv6 && i == 0;
        std::optional<datagram> got = far.receive(maybelost ? firstlimit : arrivallimit);
        if (!maybelost || got) {
            ASSERT_TRUE(got) << "datagram " << i << " did not reach the far host";
            ASSERT_EQ(got->payload, payload) << "datagram " << i;
        }
        got = near.receive();
        ASSERT_TRUE(got) << "datagram " << i << " did not reach the near destination";
        ASSERT_EQ(got->payload, payload) << "datagram " << i;
        if (c.noreply || !far.haslast)
            continue;
        // The far primary's answers are as large, and come back fragmented.
        bytes answer = patternbytes(c.primaryfar ? size : 100, 100 + static_cast<unsigned>(i));
        ASSERT_TRUE(c.primaryfar ? far.reply(answer) : primary.reply(answer));
        got = client.receive();
        ASSERT_TRUE(got) << "answer " << i << " did not reach the client";
        ASSERT_EQ(got->payload, answer) << "answer " << i;
    }
    EXPECT_TRUE(far.haslast) << "nothing reached the far host";
    if (c.family == ipv6) {
        EXPECT_GT(icmp6statistic(&path.router, "Icmp6OutPktTooBigs"), 0)
            << "the router never answered \"packet too big\": the path did not matter";
    }
    EXPECT_TRUE(running()) << "wait status " << exitstatus;
    EXPECT_EQ(console(), accepted);
}

INSTANTIATE_TEST_SUITE_P(
    network, pathmtu,
    testing::Values(mtucase{"ipv4_secondary", ipv4, false, false},
                    mtucase{"ipv4_primarywithoutreplies", ipv4, true, true},
                    mtucase{"ipv4_primary", ipv4, true, false},
                    mtucase{"ipv6_secondary", ipv6, false, false},
                    mtucase{"ipv6_primarywithoutreplies", ipv6, true, true},
                    mtucase{"ipv6_primary", ipv6, true, false}),
    [](const testing::TestParamInfo<mtucase> &info) { return info.param.name; });

namespace {

// The ICMP answers a destination, a router or a firewall sends back about
// an IPv4 datagram, as type and code.
struct answerkind {
    const char *name;
    icmpanswer answer;
};

const std::vector<answerkind> answerkinds = {
    {"portunreachable", {3, 3}},     {"hostunreachable", {3, 1}},
    {"netunreachable", {3, 0}},      {"protocolunreachable", {3, 2}},
    {"hostprohibited", {3, 10}},     {"adminprohibited", {3, 13}},
    {"netprohibited", {3, 9}},       {"fragmentationneeded", {3, 4}},
    {"parameterproblem", {12, 0}},
};

// The ICMPv6 answers about an IPv6 datagram: every code of "destination
// unreachable", "packet too big", "time exceeded" and "parameter problem".
const std::vector<answerkind> answer6kinds = {
    {"noroute", {1, 0}},          {"adminprohibited", {1, 1}},
    {"beyondscope", {1, 2}},      {"addressunreachable", {1, 3}},
    {"portunreachable", {1, 4}},  {"sourcepolicyfailed", {1, 5}},
    {"rejectroute", {1, 6}},      {"packettoobig", {2, 0}},
    {"timeexceeded", {3, 0}},     {"erroneousheaderfield", {4, 0}},
    {"unrecognizednextheader", {4, 1}},
};

// The next-hop MTU a forged "fragmentation needed" or "packet too big"
// names (the IPv6 minimum).
const int answeredmtu = 1280;
// A flood: this many answers, as fast as the flood's threads send them
// (a tenth of a second or so).
const int floodanswers = 100000;
// The client's datagrams at least, and at most while a flood lasts.
const int fewestdatagrams = 20;
const int mostdatagrams = 20000;
const int burstdatagrams = 8;  // sent at once while a flood lasts
const int floodstartanswers = 200;  // answers sent before the first burst,
const int floodstartms = 2000;      // waited for at most this long

}  // namespace

// A destination on the loopback of a family that is never read (the
// secondary, the primary without replies) is answered with forged ICMP
// answers (ICMPv6 ones for an IPv6 destination) about the relay's
// datagrams to it: one of them, or a flood of them that goes on while the
// client (over IPv4) sends. Whatever the kind and however many, the relay
// goes on, and every datagram of the client reaches both destinations.
struct answercase {
    std::string name;
    ipfamily family;  // of the destinations, and of the answers
    answerkind kind;
    bool primary;  // the primary without replies, else the secondary
    bool flood;
};

void PrintTo(const answercase &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<answercase> answercases()
{
    std::vector<answercase> cases;
    for (ipfamily family : {ipv4, ipv6})
        for (const answerkind &k : family == ipv6 ? answer6kinds : answerkinds)
            for (bool primary : {false, true})
                for (bool flood : {false, true})
                    cases.push_back(answercase{std::string(family == ipv6 ? "ipv6_" : "ipv4_") +
                                                   (primary ? "primary" : "secondary") + "_" +
                                                   k.name + (flood ? "_flood" : "_once"),
                                               family, k, primary, flood});
    return cases;
}

class icmpanswers : public networktest, public testing::WithParamInterface<answercase> {
protected:
    // Sends datagrams first to first + count - 1 from client at once, and
    // expects each at both destinations, in order.
    void relay(udppeer &client, int first, int count)
    {
        std::vector<bytes> sent;
        for (int i = first; i < first + count; i++) {
            sent.push_back(patternbytes(40 + static_cast<std::size_t>(i % 200),
                                        static_cast<unsigned>(i)));
            ASSERT_TRUE(client.sendto(localport, sent.back()));
        }
        for (udppeer *p : {&primary, &secondary})
            for (int i = 0; i < count; i++) {
                std::optional<datagram> got = p->receive();
                ASSERT_TRUE(got) << "datagram " << first + i << " did not reach the "
                                 << (p == &primary ? "primary" : "secondary");
                ASSERT_EQ(got->payload, sent[static_cast<std::size_t>(i)])
                    << "datagram " << first + i << " at the "
                    << (p == &primary ? "primary" : "secondary");
            }
    }
};

TEST_P(icmpanswers, neverendtherun)
{
    const answercase &c = GetParam();
    const char *loopback = loopbackof(c.family);
    if (c.family == ipv6) {
        ASSERT_TRUE(primary.bindat(loopback));
        ASSERT_TRUE(secondary.bindat(loopback));
        settings.primaryaddr = settings.secondaryaddr = loopback;
        settings.primaryport = std::to_string(primary.port);
        settings.secondaryport = std::to_string(secondary.port);
    }
    settings.noreply = c.primary ? "1" : "0";
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    udppeer &target = c.primary ? primary : secondary;
    // The first datagram shows the port the relay sends to the target from.
    ASSERT_NO_FATAL_FAILURE(request(client, textbytes("hello"), withcopy));
    ASSERT_TRUE(target.haslast);
    udpend source = endof(loopback, target.lastport);
    udpend destination = endof(loopback, target.port);
    udpend from = endof(loopback, 0);

    // What the system counts of ICMPv6 it took in (IPv4 has no such
    // counters of each type).
    const std::string taken = "Icmp6InType" + std::to_string(c.kind.answer.type);
    long long before = icmp6statistic(nullptr, taken);
    long long badbefore = icmp6statistic(nullptr, "Icmp6InCsumErrors");
    int i = 0;
    if (c.flood) {
        backgroundflood flood(c.kind.answer, from, source, destination, floodanswers,
                              answeredmtu);
        ASSERT_TRUE(flood.opened()) << "cannot open the raw sockets";
        // The bursts begin once the first answers are in. The first
        // "fragmentation needed" answer lowers the path MTU to the address,
        // and a loopback datagram in flight at that moment can be lost in
        // the system, whatever program sent it (seen in about one run in 25
        // under load, on this relay and on the one before, as one datagram
        // missing at a destination; never once the answers had begun, in
        // 128 runs).
        for (int k = 0; k < floodstartms && flood.sent.load() < floodstartanswers &&
                        !flood.done();
             k++)
            std::this_thread::sleep_for(milliseconds(1));
        // A few at a time, so that the relay is sending most of the time.
        while ((i < fewestdatagrams || !flood.done()) && i < mostdatagrams) {
            ASSERT_NO_FATAL_FAILURE(relay(client, i, burstdatagrams))
                << flood.sent.load() << " answers sent";
            i += burstdatagrams;
        }
        flood.finish();
        EXPECT_EQ(flood.sent.load(), floodanswers) << "the flood was not sent whole";
    } else {
        rawsender raw(nullptr, c.family);
        ASSERT_GE(raw.fd, 0) << "cannot open a raw socket";
        ASSERT_TRUE(raw.answer(c.kind.answer, from, source, destination, answeredmtu));
    }
    for (int k = 0; k < fewestdatagrams; k++, i++)
        ASSERT_NO_FATAL_FAILURE(relay(client, i, 1));
    if (!c.primary) {
        ASSERT_NO_FATAL_FAILURE(answer(client, textbytes("replies go on")));
    }
    if (c.family == ipv6) {
        // The system took the forged answers as ICMPv6 of that type.
        EXPECT_GT(icmp6statistic(nullptr, taken), before) << "no answer was taken in";
        EXPECT_EQ(icmp6statistic(nullptr, "Icmp6InCsumErrors"), badbefore)
            << "answers with a wrong checksum";
    }
    EXPECT_TRUE(running()) << "wait status " << exitstatus;
    EXPECT_EQ(console(), accepted);
}

INSTANTIATE_TEST_SUITE_P(network, icmpanswers, testing::ValuesIn(answercases()),
                         [](const testing::TestParamInfo<answercase> &info) {
                             return info.param.name;
                         });

// A datagram from a source that cannot be answered is relayed like any
// other, but never becomes the address replies go to: UDP source port 0,
// over IPv4 and over IPv6, and over IPv4 on a socket of both families
// (--bind ::); a broadcast address of one of the host's IPv4 networks,
// which the system lets in where reverse path filtering is off (its
// default), on an IPv4 socket and on one of both families; the
// unspecified IPv6 address "::", to which a reply would go to the loopback
// of this host (where a peer of the case listens at that port). (A
// multicast source address never reaches a program: the system drops IPv6
// and IPv4 packets from one.) Before any client the replies are dropped,
// and after one they keep going to it, also when both come in one batch.
enum unanswerablekind { sourceportzero, unspecifiedsource, broadcastsource };

struct unanswerablecase {
    const char *name;
    unanswerablekind kind;
    ipfamily family;   // of the unanswerable source
    const char *bind;  // --bind, or null for none
    ipfamily clients;
};

void PrintTo(const unanswerablecase &c, std::ostream *os)
{
    *os << c.name;
}

class unanswerable : public networktest, public testing::WithParamInterface<unanswerablecase> {
protected:
    neighbour sender;  // where the broadcast source sends from
    std::optional<rawsender> raw;
    udpend from;
    udpend to;
    udppeer watcher;  // where a reply to "::" would go

    static const int watchport = 5353;

    // Sets up where the forged datagrams come from and go to.
    void prepare()
    {
        const unanswerablecase &c = GetParam();
        switch (c.kind) {
        case sourceportzero:
            from = endof(loopbackof(c.family), 0);
            to = endof(loopbackof(c.family), localport);
            raw.emplace(nullptr, c.family);
            break;
        case unspecifiedsource:
            ASSERT_TRUE(watcher.bindat(loopbackof(ipv6), watchport));
            from = endof("::", watchport);
            to = endof(loopbackof(ipv6), localport);
            raw.emplace(nullptr, ipv6);
            break;
        case broadcastsource:
            ASSERT_TRUE(sender.make("src", {"10.3.0.1"}, "10.3.0.2"))
                << "cannot make the sending host";
            ASSERT_TRUE(setsysctl(nullptr, "net/ipv4/conf/all/rp_filter", "0"));
            ASSERT_TRUE(setsysctl(nullptr, "net/ipv4/conf/" + sender.nearname + "/rp_filter", "0"));
            from = endof("10.3.0.255", 5353);  // the broadcast of 10.3.0.1/24
            to = endof("10.3.0.1", localport);
            raw.emplace(&sender.host, ipv4);
            break;
        }
        ASSERT_GE(raw->fd, 0) << "cannot open a raw socket";
    }

    // Sends payload from the unanswerable source.
    void forge(const bytes &payload)
    {
        ASSERT_TRUE(raw->udp(from, to, payload));
    }

    // Expects payloads at both destinations, in order.
    void arrives(const std::vector<bytes> &payloads)
    {
        for (udppeer *p : {&primary, &secondary})
            for (std::size_t i = 0; i < payloads.size(); i++) {
                std::optional<datagram> got = p->receive();
                ASSERT_TRUE(got) << "datagram " << i << " did not reach the "
                                 << (p == &primary ? "primary" : "secondary");
                ASSERT_EQ(got->payload, payloads[i]) << "datagram " << i << " at the "
                                                     << (p == &primary ? "primary" : "secondary");
            }
    }
};

TEST_P(unanswerable, isrelayedbutneveranswered)
{
    const unanswerablecase &c = GetParam();
    options.arguments = runarguments(c.bind);
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    ASSERT_NO_FATAL_FAILURE(prepare());
    udppeer client;
    udppeer newer;
    ASSERT_TRUE(client.bindat(loopbackof(c.clients)));
    ASSERT_TRUE(newer.bindat(loopbackof(c.clients)));

    // Before any client: relayed, and the reply goes nowhere.
    bytes first = textbytes("from nowhere, first");
    ASSERT_NO_FATAL_FAILURE(forge(first));
    ASSERT_NO_FATAL_FAILURE(arrives({first}));
    ASSERT_TRUE(primary.reply(textbytes("to nobody")));
    std::this_thread::sleep_for(quietperiod);
    ASSERT_TRUE(running()) << "wait status " << exitstatus;

    // A client; then another one and the unanswerable source in the same
    // batch: the replies go to the other client, the latest that can be
    // answered.
    ASSERT_NO_FATAL_FAILURE(exchange(client, 1, withcopy));
    bytes mine = textbytes("from the newer client");
    bytes theirs = textbytes("from nowhere, in a batch");
    ASSERT_NO_FATAL_FAILURE(pauserelay());
    ASSERT_TRUE(newer.sendto(localport, mine));
    ASSERT_NO_FATAL_FAILURE(forge(theirs));
    ASSERT_NO_FATAL_FAILURE(resumerelay());
    ASSERT_NO_FATAL_FAILURE(arrives({mine, theirs}));
    ASSERT_NO_FATAL_FAILURE(answer(newer, textbytes("to the newer client after a batch")));

    // And on its own.
    bytes alone = textbytes("from nowhere, alone");
    ASSERT_NO_FATAL_FAILURE(forge(alone));
    ASSERT_NO_FATAL_FAILURE(arrives({alone}));
    ASSERT_NO_FATAL_FAILURE(answer(newer, textbytes("to the newer client again")));
    EXPECT_FALSE(client.pending()) << "the first client got a reply after the newer one sent";
    EXPECT_FALSE(newer.pending()) << "the newer client got a reply meant for nobody";
    if (c.kind == unspecifiedsource) {
        EXPECT_FALSE(watcher.pending()) << "a reply went to the unspecified address";
    }
    EXPECT_TRUE(running()) << "wait status " << exitstatus;
    EXPECT_EQ(console(), accepted);
}

INSTANTIATE_TEST_SUITE_P(
    network, unanswerable,
    testing::Values(
        unanswerablecase{"ipv4_sourceportzero", sourceportzero, ipv4, nullptr, ipv4},
        unanswerablecase{"ipv4_broadcastsource", broadcastsource, ipv4, nullptr, ipv4},
        unanswerablecase{"ipv6_sourceportzero", sourceportzero, ipv6, "::1", ipv6},
        unanswerablecase{"ipv6_unspecifiedsource", unspecifiedsource, ipv6, "::1", ipv6},
        unanswerablecase{"ipv4_sourceportzeroondualstack", sourceportzero, ipv4, "::", ipv4},
        unanswerablecase{"ipv4_broadcastsourceondualstack", broadcastsource, ipv4, "::", ipv4}),
    [](const testing::TestParamInfo<unanswerablecase> &info) { return info.param.name; });

// Replies leave from the address the client sent to: clients that connect
// to two addresses of the host (connect() and send, as resolvers do), on
// the loopback or on an interface that has both, each get the replies
// from the address they sent to, of either family, also on one socket of
// both families (--bind ::) and with sessions. A connected socket takes
// datagrams from that address only, and the source of each is checked as
// well.
struct replysourcecase {
    const char *name;
    const char *clientaddress;
    const char *addresses[2];  // the relay's addresses they send to
    bool otherhost;            // the clients are on another host, else on this one
    const char *bind;          // --bind, or null for none
    bool sessions;
};

void PrintTo(const replysourcecase &c, std::ostream *os)
{
    *os << c.name;
}

class replysource : public networktest, public testing::WithParamInterface<replysourcecase> {
protected:
    neighbour clients;
};

TEST_P(replysource, istheaddresstheclientsentto)
{
    const replysourcecase &c = GetParam();
    const int rounds = 3;
    if (c.otherhost) {
        ASSERT_TRUE(clients.make("cli", {c.addresses[0], c.addresses[1]}, c.clientaddress))
            << "cannot make the clients' host";
    } else if (familyof(c.addresses[1]) == ipv6) {
        ASSERT_TRUE(addaddress(nullptr, "lo", c.addresses[1], 128));
    }
    options.arguments =
        runarguments(c.bind, c.sessions ? std::vector<std::string>{"--sessions"}
                                        : std::vector<std::string>{});
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    namespacepeer connected[2];
    std::vector<std::string> sessions;
    for (int k = 0; k < 2; k++) {
        ASSERT_TRUE(connected[k].bindin(c.otherhost ? &clients.host : nullptr, c.clientaddress));
        ASSERT_TRUE(connected[k].connectto(c.addresses[k], localport));
        std::string end = std::string(c.clientaddress) + ":" + std::to_string(connected[k].port);
        if (familyof(c.clientaddress) == ipv6)
            end = "[" + std::string(c.clientaddress) + "]:" + std::to_string(connected[k].port);
        sessions.push_back(sessionline(sessionopened, {end}));
    }
    for (int r = 0; r < rounds; r++)
        for (int k = 0; k < 2; k++) {
            std::string round = "round " + std::to_string(r) + ", client of " + c.addresses[k];
            bytes request = patternbytes(30, static_cast<unsigned>(10 * r + k));
            ASSERT_TRUE(connected[k].send(request)) << round;
            std::optional<datagram> got = primary.receive();
            ASSERT_TRUE(got) << round << ": the request did not reach the primary";
            ASSERT_EQ(got->payload, request) << round;
            bytes reply = patternbytes(20, static_cast<unsigned>(100 + 10 * r + k));
            ASSERT_TRUE(primary.reply(reply));
            got = connected[k].receive();
            ASSERT_TRUE(got) << round << ": the reply did not come from the address sent to";
            ASSERT_EQ(got->payload, reply) << round;
            EXPECT_EQ(got->sourceaddress, c.addresses[k]) << round;
            EXPECT_EQ(got->sourceport, localport) << round;
            EXPECT_FALSE(connected[1 - k].pending(milliseconds(0))) << round;
        }
    EXPECT_TRUE(running()) << "wait status " << exitstatus;
    std::string lines = console();
    if (c.sessions) {
        // The first client's acceptance, each client's session in order,
        // and no client named as a v4-mapped IPv6 address.
        EXPECT_EQ(lines.rfind(accepted, 0), 0u) << lines;
        EXPECT_EQ(lineswith(lines, "Session opened: "), sessions) << lines;
        EXPECT_EQ(lines.find("::ffff:"), std::string::npos) << lines;
    } else {
        EXPECT_EQ(lines, accepted);
    }
}

std::vector<replysourcecase> replysourcecases()
{
    const char *const dualstack = "::";
    const replysourcecase kinds[] = {
        {"ipv6_loopback", "::1", {"::1", "fd00:6::2"}, false, dualstack, false},
        {"ipv6_secondaddressofaninterface", "fd00:4::10", {"fd00:4::1", "fd00:4::2"}, true,
         dualstack, false},
        {"ipv4_loopbackondualstack", "127.0.0.1", {"127.0.0.1", "127.0.0.2"}, false, dualstack, false},
        {"ipv4_secondaddressofaninterfaceondualstack", "10.4.0.10", {"10.4.0.1", "10.4.0.2"}, true,
         dualstack, false},
    };
    std::vector<replysourcecase> cases = {
        {"ipv4_loopback", "127.0.0.1", {"127.0.0.1", "127.0.0.2"}, false, nullptr, false},
        {"ipv4_secondaddressofaninterface", "10.4.0.10", {"10.4.0.1", "10.4.0.2"}, true, nullptr,
         false},
    };
    for (const replysourcecase &k : kinds)
        for (bool sessions : {false, true}) {
            replysourcecase c = k;
            c.sessions = sessions;
            cases.push_back(c);
        }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(network, replysource, testing::ValuesIn(replysourcecases()),
                         [](const testing::TestParamInfo<replysourcecase> &info) {
                             return std::string(info.param.name) +
                                    (info.param.sessions ? "sessions" : "");
                         });

// Where any address can be bound (net.ipv4.ip_nonlocal_bind=1, as on
// keepalived and HAProxy hosts), the relay still tells its own addresses
// from others by the host's interfaces: the local port on another host is
// a destination like any other, the host's own addresses, by number or by
// a name of this host, are still refused, and a text that is no address
// and no name the resolver knows ends the run before the bind.
class nonlocalbind : public networktest {
protected:
    otherhost other;

    void SetUp() override
    {
        networktest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(other.make()) << "cannot make the other host";
        ASSERT_TRUE(setsysctl(nullptr, "net/ipv4/ip_nonlocal_bind", "1"));
    }
};

// What the run does with the destination: refuses it as the relay's own
// port, finds it does not resolve (both before the bind), or cannot
// connect to it at the relay's set-up.
enum selfverdict { refused, unresolved, cannotconnect };

struct selfcheckcase {
    const char *name;
    bool secondary;
    const char *address;
    selfverdict verdict;
};

void PrintTo(const selfcheckcase &c, std::ostream *os)
{
    *os << c.name;
}

class ownportwithnonlocalbind : public nonlocalbind,
                                public testing::WithParamInterface<selfcheckcase> {};

TEST_P(ownportwithnonlocalbind, isrefusedonlyonthishost)
{
    const selfcheckcase &c = GetParam();
    (c.secondary ? settings.secondaryaddr : settings.primaryaddr) = c.address;
    (c.secondary ? settings.secondaryport : settings.primaryport) = std::to_string(localport);
    writesettings();
    if (c.verdict == refused) {
        ASSERT_NO_FATAL_FAILURE(launchrelay());
        ASSERT_NO_FATAL_FAILURE(expectexitone());
        EXPECT_EQ(console(), c.secondary ? secondaryisself : primaryisself);
        return;
    }
    if (c.verdict == unresolved) {
        ASSERT_NO_FATAL_FAILURE(launchrelay());
        ASSERT_NO_FATAL_FAILURE(expectexitone());
        EXPECT_TRUE(linesmatch(console(), {namenotresolved(c.secondary ? "secondaryaddr"
                                                                       : "primaryaddr",
                                                           c.address, "%s")}))
            << console();
        return;
    }
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    ASSERT_TRUE(client.sendto(localport, textbytes("hello")));
    ASSERT_NO_FATAL_FAILURE(expectexitone());
    EXPECT_EQ(console(), accepted + connectfailed + clienterror);
    EXPECT_FALSE(primary.pending()) << "the primary got a datagram";
    EXPECT_FALSE(secondary.pending()) << "the secondary got a datagram";
}
ENDSBYITSELF(ownportwithnonlocalbind, isrefusedonlyonthishost);

INSTANTIATE_TEST_SUITE_P(
    network, ownportwithnonlocalbind,
    testing::Values(selfcheckcase{"primaryloopback", false, "127.0.0.1", refused},
                    selfcheckcase{"primaryinterface", false, nearaddress, refused},
                    selfcheckcase{"primaryanyaddress", false, "0.0.0.0", refused},
                    selfcheckcase{"primarymulticastgroup", false, "239.1.2.3", refused},
                    selfcheckcase{"secondaryinterface", true, nearaddress, refused},
                    selfcheckcase{"primaryhostname", false, "localhost", refused},
                    selfcheckcase{"primarytypo", false, "127.0.0.1x", unresolved},
                    selfcheckcase{"primarybroadcast", false, "255.255.255.255", cannotconnect},
                    selfcheckcase{"secondaryhostname", true, "localhost", refused},
                    selfcheckcase{"secondarybroadcast", true, "255.255.255.255",
                                  cannotconnect}),
    [](const testing::TestParamInfo<selfcheckcase> &info) { return info.param.name; });

class otherhostatownport : public nonlocalbind, public testing::WithParamInterface<bool> {};

TEST_P(otherhostatownport, isadestinationlikeanyother)
{
    const bool secondaryfar = GetParam();
    namespacepeer far;
    far.fd = other.udpsocket(localport);
    ASSERT_GE(far.fd, 0) << "cannot bind " << faraddress << ":" << localport
                         << " in the other host";
    (secondaryfar ? settings.secondaryaddr : settings.primaryaddr) = faraddress;
    (secondaryfar ? settings.secondaryport : settings.primaryport) = std::to_string(localport);
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    udppeer &near = secondaryfar ? primary : secondary;
    for (unsigned i = 0; i < 3; i++) {
        bytes payload = patternbytes(50, i);
        ASSERT_TRUE(client.sendto(localport, payload));
        std::optional<datagram> got = far.receive();
        ASSERT_TRUE(got) << "datagram " << i << " did not reach the other host";
        ASSERT_EQ(got->payload, payload);
        got = near.receive();
        ASSERT_TRUE(got) << "datagram " << i << " did not reach the destination on this host";
        ASSERT_EQ(got->payload, payload);
        bytes reply = patternbytes(25, 50 + i);
        ASSERT_TRUE(secondaryfar ? primary.reply(reply) : far.reply(reply));
        got = client.receive();
        ASSERT_TRUE(got) << "answer " << i << " did not reach the client";
        ASSERT_EQ(got->payload, reply);
    }
    EXPECT_TRUE(running()) << "wait status " << exitstatus;
    EXPECT_EQ(console(), accepted);
}

INSTANTIATE_TEST_SUITE_P(network, otherhostatownport, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "secondary" : "primary";
                         });

namespace {

const int pagebytes = 4096;  // what a small tmpfs gives a file at a time

// Fills the file system of path with a file there, a page at a time, until
// it is full, then gives back freepages of its pages. Returns the file's
// size, or -1.
long long fillfilesystem(const std::string &path, int freepages)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    std::string page(pagebytes, 'f');
    long long size = 0;
    for (;;) {
        ssize_t n = write(fd, page.data(), page.size());
        if (n <= 0)
            break;
        size += n;
    }
    size -= static_cast<long long>(freepages) * pagebytes;
    if (size < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)
        size = -1;
    close(fd);
    return size;
}

}  // namespace

// A console line that does not fit the rest of a full disk, or of a
// file-size limit, on standard output to a regular file is cut back and
// left out whole: no line is ever cut, and no later line runs into one.
// Each capture that fails prints a line, so the client's datagrams make
// the lines.
class consolefile : public edgetest {
protected:
    int fd = -1;

    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
        edgetest::TearDown();
    }
};

TEST_F(consolefile, onafulldiskkeepswholelinesonly)
{
    SKIPUNDER(wine, "Wine's standard handles, made from the descriptors a program inherits, "
                    "cannot be cut (SetEndOfFile fails with ERROR_INVALID_HANDLE), so a line "
                    "cut short is not cut back there");
    // 16 pages: the settings file takes one, the console one, the filler
    // the rest. The console's page has room for 10 bytes more, so the first
    // line after it needs a page of its own, which it does not get.
    ASSERT_NO_FATAL_FAILURE(smalldisk(64));
    settings.usespyfile = "1";
    writesettings();
    std::string path = workdir + "/console.txt";
    std::string earlier = std::string(pagebytes - 11, 'x') + "\n";
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, earlier.data(), earlier.size()),
              static_cast<ssize_t>(earlier.size()));
    options.consolefd = fd;
    std::string filler = workdir + "/filler";
    ASSERT_GE(fillfilesystem(filler, 0), 0);
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;

    // The run's first lines find no room.
    ASSERT_NO_FATAL_FAILURE(request(client, textbytes("no room")));
    // One page comes free: the capture of a large datagram takes it, fails
    // and gives it back, and its line gets it.
    ASSERT_GE(fillfilesystem(filler, 1), 0);
    for (unsigned i = 0; i < 2; i++)
        ASSERT_NO_FATAL_FAILURE(request(client, patternbytes(largestdatagram, i)));
    ASSERT_TRUE(running()) << "wait status " << exitstatus;

    std::string text = unixlines(readfile(path));
    ASSERT_EQ(text.compare(0, earlier.size(), earlier), 0) << "the earlier lines were changed";
    std::string lines = text.substr(earlier.size());
    EXPECT_EQ(lines, flushfailed + flushfailed) << "after the earlier lines: " << lines;
}

TEST_F(consolefile, atasizelimitkeepswholelinesonly)
{
    SKIPUNDER(wine, "Wine's standard handles, made from the descriptors a program inherits, "
                    "cannot be cut (SetEndOfFile fails with ERROR_INVALID_HANDLE), so a line "
                    "cut short is not cut back there");
    const long long limit = 100;
    options.filesizelimit = limit;
    settings.usespyfile = "1";
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    // Each capture is over the limit and fails with a line.
    for (unsigned i = 0; i < 8; i++)
        ASSERT_NO_FATAL_FAILURE(request(client, patternbytes(1000, i)));
    ASSERT_TRUE(running()) << "wait status " << exitstatus;
    std::string raw = readfile(consolepath);
    std::string text = console();
    EXPECT_TRUE(wholeknownlines(text)) << "the console holds a cut line: " << text;
    // Lines were written up to the limit, so the last ones were cut back.
    EXPECT_GT(raw.size() + flushfailed.size() + 1, static_cast<std::size_t>(limit)) << text;
    EXPECT_LE(raw.size(), static_cast<std::size_t>(limit));
    EXPECT_EQ(text.compare(0, accepted.size(), accepted), 0) << text;
}

// A capture that is truncated from outside while the relay runs
// (truncate -s0, logrotate's copytruncate, or a cut to an earlier size)
// goes on at the file's real end, whole datagrams only, in both forms.
struct truncatecase {
    const char *name;
    bool raw;
    bool keepfirst;  // cut back to the first datagram, else to nothing
};

void PrintTo(const truncatecase &c, std::ostream *os)
{
    *os << c.name;
}

class truncatedcapture : public relaytest, public testing::WithParamInterface<truncatecase> {};

TEST_P(truncatedcapture, goesonattherealend)
{
    const truncatecase &c = GetParam();
    settings.usespyfile = "1";
    settings.rawspyfile = c.raw ? "1" : "0";
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    std::vector<bytes> sent;
    for (unsigned i = 0; i < 4; i++)
        sent.push_back(patternbytes(200 + 30 * i, 7 * i));
    ASSERT_NO_FATAL_FAILURE(request(client, sent[0]));
    ASSERT_NO_FATAL_FAILURE(request(client, sent[1]));
    std::string name = spytextname(workdir);
    ASSERT_FALSE(name.empty()) << "no one spy file: " << joined(filenames(workdir));
    std::string path = workdir + "/" + name;
    ASSERT_EQ(readfile(path), captured(sent[0], c.raw) + captured(sent[1], c.raw));

    std::string kept = c.keepfirst ? captured(sent[0], c.raw) : std::string();
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(kept.size())), 0) << strerror(errno);
    ASSERT_NO_FATAL_FAILURE(request(client, sent[2]));
    ASSERT_NO_FATAL_FAILURE(answer(client, sent[3]));
    std::string expected = kept + captured(sent[2], c.raw) + captured(sent[3], c.raw);
    std::string file = readfile(path);
    EXPECT_EQ(file.size(), expected.size()) << "the capture did not go on at the file's end";
    EXPECT_TRUE(file == expected) << "the capture after the truncation is not what was received";
    EXPECT_EQ(console(), accepted);
}

INSTANTIATE_TEST_SUITE_P(
    network, truncatedcapture,
    testing::Values(truncatecase{"hextonothing", false, false},
                    truncatecase{"rawtonothing", true, false},
                    truncatecase{"hextothefirstdatagram", false, true},
                    truncatecase{"rawtothefirstdatagram", true, true}),
    [](const testing::TestParamInfo<truncatecase> &info) { return info.param.name; });
