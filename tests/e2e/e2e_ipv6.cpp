// IPv6 on both sides of the relay, and any mix of the two families: clients
// and destinations on ::1 and on IPv6 addresses of other hosts, one socket
// for both families (--bind ::), a local port bound on one address only,
// a firewall's ICMPv6 rejections, destinations that are the relay itself,
// sessions told apart by their whole address, the largest datagrams of
// each family, real peers (socat, tshark) and a destination named in a
// private /etc/hosts. The networks are namespaces of the case's own, with
// unique local addresses (fd00::/8) between them. (Replies from the address
// the client sent to, the network's ICMPv6 answers, sources that cannot be
// answered and real DNS clients of both families are cases of either
// family, beside their IPv4 rows.)
#include "network.h"
#include "pcapfile.h"
#include "relayfixture.h"
#include "sessionpeers.h"
#include "toolpeers.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

using clock = std::chrono::steady_clock;

const milliseconds pollstep(10);
const char *const loopback4 = "127.0.0.1";
const char *const loopback6 = "::1";
const char *const dualstack = "::";  // --bind: both families on one socket
// An address of the loopback interface beside ::1, for cases that need a
// second address of this host.
const char *const secondloopback6 = "fd00:6::2";

// An end as the program's lines name it: "127.0.0.1:5353", "[::1]:5353".
std::string endname(const std::string &address, int port)
{
    if (familyof(address) == ipv6)
        return "[" + address + "]:" + std::to_string(port);
    return address + ":" + std::to_string(port);
}

// The session line of a client at address:port.
std::string opened(const std::string &address, int port)
{
    return sessionline(sessionopened, {endname(address, port)});
}

// An address without its zone: "fe80::1" of "fe80::1%dg0".
std::string withoutzone(const std::string &address)
{
    return address.substr(0, address.find('%'));
}

// Binds peer, a destination, on at (a free port) and points the setting's
// address and port at it. True when bound.
bool placedestination(udppeer &peer, std::string *address, std::string *port, const char *at)
{
    if (!peer.bindat(at))
        return false;
    *address = at;
    *port = std::to_string(peer.port);
    return true;
}

// Expects one datagram of payload at peer, from address (its zone aside)
// and port.
void expectfrom(socketpeer &peer, const bytes &payload, const std::string &address, int port,
                const std::string &what)
{
    std::optional<datagram> got = peer.receive();
    ASSERT_TRUE(got) << what << ": nothing arrived";
    EXPECT_EQ(got->payload, payload) << what << ": " << hexdump(got->payload);
    EXPECT_EQ(withoutzone(got->sourceaddress), withoutzone(address)) << what;
    EXPECT_EQ(got->sourceport, port) << what;
}

// Expects one datagram of payload at peer, from anywhere.
void expectpayload(socketpeer &peer, const bytes &payload, const std::string &what)
{
    std::optional<datagram> got = peer.receive();
    ASSERT_TRUE(got) << what << ": nothing arrived";
    ASSERT_EQ(got->payload, payload) << what << ": " << hexdump(got->payload);
}

// Expects the console lines to begin with the first client's acceptance,
// to open the expected sessions, in order, and to name no client as a
// v4-mapped IPv6 address, which an IPv4 client never is.
void expectsessionlines(const std::string &lines, const std::vector<std::string> &expected)
{
    EXPECT_EQ(lines.rfind(accepted, 0), 0u) << lines;
    EXPECT_EQ(lineswith(lines, "Session opened: "), expected) << lines;
    EXPECT_EQ(lines.find("::ffff:"), std::string::npos) << lines;
}

// Whether the program under test stores its numbers in the other byte
// order than this host: the ELF header of the last word of its command
// that names a file says (a program cross-built for another system, run
// under qemu). False for any other file.
bool programofotherbyteorder()
{
    const unsigned char elfmagic[4] = {0x7f, 'E', 'L', 'F'};
    const unsigned char little = 1;  // EI_DATA: ELFDATA2LSB
    const unsigned char big = 2;     // ELFDATA2MSB
    std::vector<std::string> command = relaycommand();
    for (std::size_t i = command.size(); i-- > 0;) {
        std::string head = readfile(command[i]).substr(0, 6);
        if (head.size() < 6)
            continue;
        if (head.compare(0, 4, std::string(elfmagic, elfmagic + 4)) != 0)
            return false;
        const std::uint16_t one = 1;
        unsigned char first;
        memcpy(&first, &one, 1);
        unsigned char here = first == 1 ? little : big;
        unsigned char data = static_cast<unsigned char>(head[5]);
        return (data == little || data == big) && data != here;
    }
    return false;
}

}  // namespace

// Clients of either family through the relay, to destinations of either
// family: on ::1 alone, through one socket that serves both families
// (--bind ::), IPv4 clients to IPv6 destinations and the reverse, a
// primary and a secondary of different families; with sessions or
// without. Each client's datagrams reach both destinations, the primary's
// replies reach that client from the address and port it sent to, and the
// console names an IPv4 client as IPv4, never as a v4-mapped address.
struct mixcase {
    const char *name;
    const char *bind;               // null: no --bind
    std::vector<ipfamily> clients;  // each on the loopback of its family
    const char *primary;
    const char *secondary;
    bool sessions;
};

void PrintTo(const mixcase &c, std::ostream *os)
{
    *os << c.name;
}

class familymix : public relaytest, public testing::WithParamInterface<mixcase> {};

TEST_P(familymix, relaysbothwaysacrossthefamilies)
{
    const mixcase &c = GetParam();
    ASSERT_TRUE(placedestination(primary, &settings.primaryaddr, &settings.primaryport, c.primary));
    ASSERT_TRUE(
        placedestination(secondary, &settings.secondaryaddr, &settings.secondaryport, c.secondary));
    options.arguments =
        runarguments(c.bind, c.sessions ? std::vector<std::string>{"--sessions"}
                                        : std::vector<std::string>{});
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    std::vector<std::unique_ptr<udppeer>> clients;
    std::vector<std::string> sessions;
    for (ipfamily f : c.clients) {
        clients.push_back(std::make_unique<udppeer>());
        ASSERT_TRUE(clients.back()->bindat(loopbackof(f)));
        sessions.push_back(opened(loopbackof(f), clients.back()->port));
    }

    for (unsigned r = 0; r < 3; r++)
        for (std::size_t k = 0; k < clients.size(); k++) {
            udppeer &client = *clients[k];
            std::string what = "round " + std::to_string(r) + ", client " +
                               endname(client.address, client.port);
            bytes out = patternbytes(40 + k, static_cast<unsigned>(10 * r + k));
            ASSERT_NO_FATAL_FAILURE(request(client, out, withcopy)) << what;
            bytes back = patternbytes(30 + k, static_cast<unsigned>(100 + 10 * r + k));
            ASSERT_TRUE(primary.reply(back)) << what;
            ASSERT_NO_FATAL_FAILURE(expectfrom(client, back, client.address, localport, what));
            for (std::size_t other = 0; other < clients.size(); other++) {
                if (other != k) {
                    EXPECT_FALSE(clients[other]->pending(milliseconds(0))) << what;
                }
            }
        }
    std::string lines = console();
    if (c.sessions)
        expectsessionlines(lines, sessions);
    else
        EXPECT_EQ(lines, accepted);
    EXPECT_TRUE(running()) << "wait status " << exitstatus;
}

INSTANTIATE_TEST_SUITE_P(
    ipv6, familymix,
    testing::Values(
        mixcase{"loopback6", loopback6, {ipv6}, loopback6, loopback6, false},
        mixcase{"dualstack", dualstack, {ipv4, ipv6}, loopback6, loopback6, false},
        mixcase{"v4clienttov6destinations", nullptr, {ipv4}, loopback6, loopback6, false},
        mixcase{"v6clienttov4destinations", loopback6, {ipv6}, loopback4, loopback4, false},
        mixcase{"v4primaryv6secondary", nullptr, {ipv4}, loopback4, loopback6, false},
        mixcase{"v6primaryv4secondary", loopback6, {ipv6}, loopback6, loopback4, false},
        mixcase{"dualstackprimaryv4secondaryv6", dualstack, {ipv6, ipv4}, loopback4, loopback6,
                false},
        mixcase{"dualstacksessions", dualstack, {ipv4, ipv6, ipv4}, loopback6, loopback4, true},
        mixcase{"v6clientstov4sessions", loopback6, {ipv6, ipv6}, loopback4, loopback6, true},
        mixcase{"v4clienttov6sessions", nullptr, {ipv4}, loopback6, loopback6, true}),
    [](const testing::TestParamInfo<mixcase> &info) { return info.param.name; });

// With --bind ADDRESS the local port is bound on that address only: a
// client that sends there is served, one that sends to the same port at
// another address of this host is not, and the relay goes on; with
// sessions and with --reuseport too.
struct bindcase {
    const char *name;
    const char *bind;
    const char *reached;    // the bound address, where clients are served
    const char *unreached;  // another address of this host
    std::vector<std::string> extra;
};

void PrintTo(const bindcase &c, std::ostream *os)
{
    *os << c.name;
}

class boundaddress : public networktest, public testing::WithParamInterface<bindcase> {
protected:
    void SetUp() override
    {
        networktest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(addaddress(nullptr, "lo", secondloopback6, 128));
    }
};

TEST_P(boundaddress, servesthataddressonly)
{
    const bindcase &c = GetParam();
    const bool sessions =
        std::find(c.extra.begin(), c.extra.end(), "--sessions") != c.extra.end();
    options.arguments = runarguments(c.bind, c.extra);
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    namespacepeer there;
    namespacepeer elsewhere;
    ASSERT_TRUE(there.bindin(nullptr, loopbackof(familyof(c.reached))));
    ASSERT_TRUE(elsewhere.bindin(nullptr, loopbackof(familyof(c.unreached))));
    for (unsigned r = 0; r < 3; r++) {
        std::string what = "round " + std::to_string(r);
        bytes out = patternbytes(50, r);
        ASSERT_TRUE(there.sendto(c.reached, localport, out));
        ASSERT_NO_FATAL_FAILURE(expectpayload(primary, out, what + ", at the primary"));
        ASSERT_NO_FATAL_FAILURE(expectpayload(secondary, out, what + ", at the secondary"));
        bytes back = patternbytes(20, 50 + r);
        ASSERT_TRUE(primary.reply(back));
        ASSERT_NO_FATAL_FAILURE(expectfrom(there, back, c.reached, localport, what));
        ASSERT_TRUE(elsewhere.sendto(c.unreached, localport, textbytes("elsewhere")));
        EXPECT_FALSE(primary.pending()) << what << ": a datagram to " << c.unreached
                                        << " reached the relay bound on " << c.bind;
    }
    std::string lines = console();
    if (sessions)
        expectsessionlines(lines, {opened(there.address, there.port)});
    else
        EXPECT_EQ(lines, accepted);
    EXPECT_TRUE(running()) << "wait status " << exitstatus;
}

INSTANTIATE_TEST_SUITE_P(
    ipv6, boundaddress,
    testing::Values(
        bindcase{"loopback6", loopback6, loopback6, loopback4, {}},
        bindcase{"loopback4", "127.0.0.2", "127.0.0.2", loopback4, {}},
        bindcase{"oneaddress6", secondloopback6, secondloopback6, loopback6, {}},
        bindcase{"oneaddress6sessions", secondloopback6, secondloopback6, loopback6,
                 {"--sessions"}},
        bindcase{"loopback6reuseport", loopback6, loopback6, loopback4,
                 {"--sessions", "--reuseport"}}),
    [](const testing::TestParamInfo<bindcase> &info) { return info.param.name; });

// Two processes with --bind ::1 --sessions --reuseport serve one IPv6
// port, each client staying with one of them: every client is answered,
// each by one process only, and both serve some.
class reuseport6 : public relaytest {
protected:
    pid_t second = -1;
    std::unique_ptr<echoprimary> echo;

    void TearDown() override
    {
        echo.reset();
        if (second > 0)
            killandreap(second);
        second = -1;
        relaytest::TearDown();
    }
};

TEST_F(reuseport6, letstwoprocessesserveoneport)
{
    SKIPUNDER(wine, "Windows has no SO_REUSEPORT: there --reuseport fails by design");
    const int count = 40;
    ASSERT_TRUE(placedestination(primary, &settings.primaryaddr, &settings.primaryport, loopback6));
    options.arguments = runarguments(loopback6, {"--sessions", "--reuseport"});
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    std::string seconddir = rootdir + "/second";
    std::string secondconsole = rootdir + "/console2.txt";
    ASSERT_EQ(mkdir(seconddir.c_str(), 0755), 0);
    ASSERT_TRUE(writefile(seconddir + "/Varnok.txt", settingsfiletext(settings)));
    std::vector<std::string> command;
    ASSERT_NO_FATAL_FAILURE(programcommand(&command));
    second = launch(command, seconddir, secondconsole, rootdir + "/stderr2.txt", options);
    ASSERT_GT(second, 0);
    auto deadline = clock::now() + startuplimit;
    while (!processholdsudpport(second, localport)) {
        ASSERT_LT(clock::now(), deadline) << "the second process did not bind the port:\n"
                                          << readfile(secondconsole);
        ASSERT_FALSE(waitforexit(second, milliseconds(0)))
            << "the second process ended:\n" << readfile(secondconsole);
        std::this_thread::sleep_for(pollstep);
    }
    echo = std::make_unique<echoprimary>(primary.fd);
    std::vector<std::unique_ptr<udppeer>> clients;
    for (int i = 0; i < count; i++) {
        clients.push_back(std::make_unique<udppeer>());
        ASSERT_TRUE(clients.back()->bindat(loopback6));
    }
    for (int round = 0; round < 2; round++)
        for (int i = 0; i < count; i++) {
            std::string what = "client " + std::to_string(i) + ", round " + std::to_string(round);
            bytes out = textbytes(what);
            ASSERT_TRUE(clients[static_cast<std::size_t>(i)]->sendto(localport, out));
            ASSERT_NO_FATAL_FAILURE(expectfrom(*clients[static_cast<std::size_t>(i)],
                                               textbytes(answerprefix + what), loopback6,
                                               localport, what));
        }
    std::string one = console();
    std::string two = unixlines(readfile(secondconsole));
    for (const auto &client : clients) {
        std::string line = opened(loopback6, client->port);
        std::size_t times = lineswith(one, line).size() + lineswith(two, line).size();
        EXPECT_EQ(times, 1u) << line;
    }
    EXPECT_GT(lineswith(one, "Session opened: ").size(), 0u) << "the first process served none";
    EXPECT_GT(lineswith(two, "Session opened: ").size(), 0u) << "the second process served none";
}

// A destination on another host whose firewall rejects the relay's
// datagrams with ICMPv6 "destination unreachable", of each code nftables
// sends, while the client keeps sending: the relay goes on, the other
// destination gets every datagram, and once the rule is gone the rejected
// destination gets them again. The firewall's own counters show that
// every one was rejected and answered.
struct reject6case {
    std::string name;
    const char *with;  // nftables' name of the code
    bool primary;      // the primary without replies, else the secondary
};

void PrintTo(const reject6case &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<reject6case> reject6cases()
{
    std::vector<reject6case> cases;
    for (const char *with : {"no-route", "admin-prohibited", "addr-unreachable",
                             "port-unreachable", "policy-fail", "reject-route"})
        for (bool primary : {false, true}) {
            std::string name = std::string(primary ? "primary" : "secondary") + "_" + with;
            name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
            cases.push_back(reject6case{name, with, primary});
        }
    return cases;
}

class rejected6 : public networktest, public testing::WithParamInterface<reject6case> {
protected:
    neighbour destination;

    void SetUp() override
    {
        networktest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(destination.make("dst", {"fd00:5::1"}, "fd00:5::2"))
            << "cannot make the destination's host";
        // Every rejection answered, however fast they come.
        ASSERT_TRUE(setsysctl(&destination.host, "net/ipv6/icmp/ratelimit", "0"));
    }

    // Runs an nft command in the destination's host.
    bool nft(const std::string &arguments)
    {
        return runcommand("ip netns exec " + destination.host.name + " nft " + arguments);
    }
};

TEST_P(rejected6, destinationunreachableneverendstherun)
{
    const reject6case &c = GetParam();
    const int rejected = 20;
    namespacepeer far;
    ASSERT_TRUE(far.bindin(&destination.host, "fd00:5::2")) << "cannot bind in the far host";
    (c.primary ? settings.primaryaddr : settings.secondaryaddr) = "fd00:5::2";
    (c.primary ? settings.primaryport : settings.secondaryport) = std::to_string(far.port);
    udppeer &near = c.primary ? secondary : primary;
    ASSERT_TRUE(near.bindat(loopback6));
    (c.primary ? settings.secondaryaddr : settings.primaryaddr) = loopback6;
    (c.primary ? settings.secondaryport : settings.primaryport) = std::to_string(near.port);
    settings.noreply = c.primary ? "1" : "0";
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    bytes hello = textbytes("hello");
    ASSERT_TRUE(client.sendto(localport, hello));
    ASSERT_NO_FATAL_FAILURE(expectpayload(far, hello, "the first datagram at the far host"));
    ASSERT_NO_FATAL_FAILURE(expectpayload(near, hello, "the first datagram at the near one"));

    ASSERT_TRUE(nft("add table ip6 dgrelayreject") &&
                nft("add chain ip6 dgrelayreject in '{ type filter hook input priority 0; }'") &&
                nft("add chain ip6 dgrelayreject out '{ type filter hook output priority 0; }'") &&
                nft("add rule ip6 dgrelayreject in udp dport " + std::to_string(far.port) +
                    " counter reject with icmpv6 type " + c.with) &&
                nft("add rule ip6 dgrelayreject out icmpv6 type destination-unreachable counter"));
    for (int i = 0; i < rejected; i++) {
        bytes payload = patternbytes(60, static_cast<unsigned>(i));
        ASSERT_TRUE(client.sendto(localport, payload));
        ASSERT_NO_FATAL_FAILURE(expectpayload(near, payload, "datagram " + std::to_string(i)));
    }
    // Every datagram was rejected, and each rejection answered (the relay
    // may send a datagram again when it meets the answer).
    for (const char *chain : {"in", "out"})
        EXPECT_TRUE(runcommand("n=$(ip netns exec " + destination.host.name +
                               " nft list chain ip6 dgrelayreject " + chain +
                               " | sed -n 's/.*counter packets \\([0-9]*\\).*/\\1/p'); "
                               "[ \"${n:-0}\" -ge " + std::to_string(rejected) + " ]"))
            << "fewer than " << rejected << " datagrams counted on the way " << chain;
    ASSERT_TRUE(nft("delete table ip6 dgrelayreject"));

    for (int i = 0; i < 3; i++) {
        bytes payload = patternbytes(70, static_cast<unsigned>(100 + i));
        ASSERT_TRUE(client.sendto(localport, payload));
        ASSERT_NO_FATAL_FAILURE(expectpayload(near, payload, "after the rule, near"));
        std::optional<datagram> got = far.receive();
        // Sends to the far host that met a rejection may come again: the
        // last one that arrives is this one.
        while (got && got->payload != payload)
            got = far.receive();
        ASSERT_TRUE(got) << "after the rule, datagram " << i << " did not reach the far host";
    }
    if (!c.primary) {
        ASSERT_NO_FATAL_FAILURE(answer(client, textbytes("replies go on")));
    }
    EXPECT_TRUE(running()) << "wait status " << exitstatus;
    EXPECT_EQ(console(), accepted);
}

INSTANTIATE_TEST_SUITE_P(ipv6, rejected6, testing::ValuesIn(reject6cases()),
                         [](const testing::TestParamInfo<reject6case> &info) {
                             return info.param.name;
                         });

// The relay's own port as a destination is refused before anything is
// sent, wherever the relay listens: on ::1 (also in brackets), on "::", on
// an IPv6 address of one of the host's interfaces, on a v4-mapped address
// of the host, and on an IPv6 multicast group; even where any address can
// be bound (net.ipv6.ip_nonlocal_bind=1). The same port on another host
// is a destination like any other.
class nonlocalbind6 : public networktest {
protected:
    otherhost other;

    void SetUp() override
    {
        networktest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(other.make(true)) << "cannot make the other host";
        ASSERT_TRUE(setsysctl(nullptr, "net/ipv4/ip_nonlocal_bind", "1"));
        ASSERT_TRUE(setsysctl(nullptr, "net/ipv6/ip_nonlocal_bind", "1"));
    }
};

struct self6case {
    const char *name;
    const char *bind;
    bool secondary;
    const char *address;
};

void PrintTo(const self6case &c, std::ostream *os)
{
    *os << c.name;
}

class ownport6 : public nonlocalbind6, public testing::WithParamInterface<self6case> {};

TEST_P(ownport6, isrefusedbeforeanythingissent)
{
    const self6case &c = GetParam();
    (c.secondary ? settings.secondaryaddr : settings.primaryaddr) = c.address;
    (c.secondary ? settings.secondaryport : settings.primaryport) = std::to_string(localport);
    options.arguments = runarguments(c.bind);
    writesettings();
    ASSERT_NO_FATAL_FAILURE(launchrelay());
    ASSERT_NO_FATAL_FAILURE(expectexitone());
    EXPECT_EQ(console(), c.secondary ? secondaryisself : primaryisself);
    EXPECT_FALSE(primary.pending(milliseconds(0))) << "the primary got a datagram";
    EXPECT_FALSE(secondary.pending(milliseconds(0))) << "the secondary got a datagram";
}
ENDSBYITSELF(ownport6, isrefusedbeforeanythingissent);

INSTANTIATE_TEST_SUITE_P(
    ipv6, ownport6,
    testing::Values(self6case{"loopback6", dualstack, false, loopback6},
                    self6case{"loopback6inbrackets", dualstack, false, "[::1]"},
                    self6case{"anyaddress6", dualstack, false, "::"},
                    self6case{"v4mappedloopback", dualstack, false, "::ffff:127.0.0.1"},
                    self6case{"v4mappedloopbackwithoutbind", nullptr, false, "::ffff:127.0.0.1"},
                    self6case{"interface6", dualstack, false, nearaddress6},
                    self6case{"secondaryinterface6", dualstack, true, nearaddress6},
                    self6case{"secondaryv4mappedinterface", dualstack, true, "::ffff:192.0.2.1"},
                    self6case{"multicastgroup6", dualstack, false, "ff0e::1:3"},
                    self6case{"boundonloopback6", loopback6, false, loopback6}),
    [](const testing::TestParamInfo<self6case> &info) { return info.param.name; });

class otherhostatownport6 : public nonlocalbind6, public testing::WithParamInterface<bool> {};

TEST_P(otherhostatownport6, isadestinationlikeanyother)
{
    const bool secondaryfar = GetParam();
    namespacepeer far;
    far.fd = other.udpsocket(localport, faraddress6);
    ASSERT_GE(far.fd, 0) << "cannot bind [" << faraddress6 << "]:" << localport
                         << " in the other host";
    far.family = ipv6;
    (secondaryfar ? settings.secondaryaddr : settings.primaryaddr) = faraddress6;
    (secondaryfar ? settings.secondaryport : settings.primaryport) = std::to_string(localport);
    options.arguments = runarguments(dualstack);
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    ASSERT_TRUE(client.bindat(loopback6));
    udppeer &near = secondaryfar ? primary : secondary;
    for (unsigned i = 0; i < 3; i++) {
        std::string what = "datagram " + std::to_string(i);
        bytes payload = patternbytes(50, i);
        ASSERT_TRUE(client.sendto(localport, payload));
        ASSERT_NO_FATAL_FAILURE(expectpayload(far, payload, what + " at the other host"));
        ASSERT_NO_FATAL_FAILURE(expectpayload(near, payload, what + " at this host"));
        bytes reply = patternbytes(25, 50 + i);
        ASSERT_TRUE(secondaryfar ? primary.reply(reply) : far.reply(reply));
        ASSERT_NO_FATAL_FAILURE(expectfrom(client, reply, loopback6, localport, "answer " + what));
    }
    EXPECT_TRUE(running()) << "wait status " << exitstatus;
    EXPECT_EQ(console(), accepted);
}

INSTANTIATE_TEST_SUITE_P(ipv6, otherhostatownport6, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "secondary" : "primary";
                         });

// Sessions are told apart by the whole address of their client: two
// clients on the same port, at addresses that differ in their family, in
// their last bytes only, or only in the link they are on (the same
// link-local address on two links), each get a session of their own,
// their own replies, from the address they sent to, and a line that names
// them as they are (a link-local one with its zone).
struct keycase {
    const char *name;
    const char *clients[2];  // where they are bound (on the loopback)
    bool linklocal;          // fe80::10 on two links instead
};

void PrintTo(const keycase &c, std::ostream *os)
{
    *os << c.name;
}

class sessionkeys6 : public networktest, public testing::WithParamInterface<keycase> {
protected:
    neighbour links[2];

    static constexpr const char *roles[2] = {"lla", "llb"};

    void SetUp() override
    {
        networktest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        for (const char *a : {"fd00:7::1", "fd00:7::2"})
            ASSERT_TRUE(addaddress(nullptr, "lo", a, 128));
        if (!GetParam().linklocal)
            return;
        for (int k = 0; k < 2; k++) {
            ASSERT_TRUE(links[k].make(roles[k], {"fe80::1"}, "fe80::10"))
                << "cannot make link " << k;
        }
    }
};

TEST_P(sessionkeys6, eachaddressgetsitsownsession)
{
    const keycase &c = GetParam();
    if (c.linklocal && runningunder(qemu) && programofotherbyteorder())
        SKIPGAP(qemu, "qemu's user mode turns the interface number of an IPv6 socket "
                      "address (sin6_scope_id) as a 16-bit number between a host and a "
                      "program of other byte orders, so the program never has a link-local "
                      "client's real zone");
    options.arguments = runarguments(dualstack, {"--sessions"});
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    int port = freeudpport();
    ASSERT_GT(port, 0);
    namespacepeer clients[2];
    std::string target[2];  // where each sends to
    std::string named[2];   // each as the relay names it
    std::vector<std::string> sessions;
    for (int k = 0; k < 2; k++) {
        if (c.linklocal) {
            std::string link = std::string("dg") + roles[k];
            ASSERT_TRUE(clients[k].bindin(&links[k].host, ("fe80::10%" + link + "1").c_str(), port))
                << "client " << k;
            target[k] = "fe80::1%" + link + "1";
            named[k] = "fe80::10%" + link + "0";
        } else {
            ASSERT_TRUE(clients[k].bindin(nullptr, c.clients[k], port)) << "client " << k;
            target[k] = loopbackof(familyof(c.clients[k]));
            named[k] = c.clients[k];
        }
        sessions.push_back(opened(named[k], port));
    }
    int session[2] = {0, 0};
    for (int r = 0; r < 2; r++) {
        for (int k = 0; k < 2; k++) {
            std::string what = "round " + std::to_string(r) + ", client " + named[k];
            bytes out = textbytes(what);
            ASSERT_TRUE(clients[k].sendto(target[k], localport, out)) << what;
            ASSERT_NO_FATAL_FAILURE(expectpayload(primary, out, what + ", at the primary"));
            if (r == 0)
                session[k] = primary.lastport;
            EXPECT_EQ(primary.lastport, session[k]) << what << ": not the client's own session";
        }
        ASSERT_NE(session[0], session[1]) << "the two clients share one session";
        for (int k = 0; k < 2; k++) {
            std::string what = "round " + std::to_string(r) + ", reply to " + named[k];
            bytes back = textbytes(what);
            ASSERT_TRUE(primary.sendto(session[k], back));
            ASSERT_NO_FATAL_FAILURE(expectfrom(clients[k], back, target[k], localport, what));
            EXPECT_FALSE(clients[1 - k].pending(milliseconds(0))) << what;
        }
    }
    expectsessionlines(console(), sessions);
    EXPECT_TRUE(running()) << "wait status " << exitstatus;
}

INSTANTIATE_TEST_SUITE_P(
    ipv6, sessionkeys6,
    testing::Values(keycase{"loopbackandula", {loopback6, "fd00:7::1"}, false},
                    keycase{"twofamilies", {loopback4, loopback6}, false},
                    keycase{"lastbytesonly", {"fd00:7::1", "fd00:7::2"}, false},
                    keycase{"samelinklocalontwolinks", {nullptr, nullptr}, true}),
    [](const testing::TestParamInfo<keycase> &info) { return info.param.name; });

// The largest datagram of each family is relayed whole both ways, and is
// in the capture whole: 65,527 bytes over ::1 (all IPv6 carries without
// jumbograms), 65,507 over IPv4, also from an IPv4 client on a socket of
// both families to an IPv6 primary and from an IPv6 client to an IPv4
// one; the run goes on after it.
struct largestcase {
    const char *name;
    const char *bind;
    ipfamily client;
    const char *destinations;
    int size;
    bool sessions;
};

void PrintTo(const largestcase &c, std::ostream *os)
{
    *os << c.name;
}

class largest6 : public spytest, public testing::WithParamInterface<largestcase> {};

TEST_P(largest6, isrelayedandcapturedwhole)
{
    const largestcase &c = GetParam();
    ASSERT_TRUE(placedestination(primary, &settings.primaryaddr, &settings.primaryport,
                                 c.destinations));
    ASSERT_TRUE(placedestination(secondary, &settings.secondaryaddr, &settings.secondaryport,
                                 c.destinations));
    options.arguments =
        runarguments(c.bind, c.sessions ? std::vector<std::string>{"--sessions"}
                                        : std::vector<std::string>{});
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    ASSERT_TRUE(client.bindat(loopbackof(c.client)));

    bytes out = patternbytes(static_cast<std::size_t>(c.size), 1);
    ASSERT_NO_FATAL_FAILURE(request(client, out, withcopy));
    std::string expected = captured(out, false);
    bytes back = patternbytes(static_cast<std::size_t>(c.size), 2);
    ASSERT_TRUE(primary.reply(back));
    ASSERT_NO_FATAL_FAILURE(expectfrom(client, back, client.address, localport, "the answer"));
    expected += captured(back, false);
    bytes next = textbytes("next");
    ASSERT_NO_FATAL_FAILURE(request(client, next, withcopy));
    expected += captured(next, false);

    EXPECT_FALSE(primary.pending()) << "the primary got more than the requests";
    EXPECT_FALSE(secondary.pending()) << "the secondary got more than the copies";
    EXPECT_FALSE(client.pending()) << "the client got more than the reply";
    EXPECT_TRUE(waitforcapture(expected)) << "the text capture is not the datagrams, whole";
    std::string lines = console();
    if (c.sessions)
        expectsessionlines(lines, {opened(client.address, client.port)});
    else
        EXPECT_EQ(lines, accepted);
    EXPECT_TRUE(running()) << "wait status " << exitstatus;
}

INSTANTIATE_TEST_SUITE_P(
    ipv6, largest6,
    testing::Values(
        largestcase{"loopback6", loopback6, ipv6, loopback6, largestudp6payload, false},
        largestcase{"loopback6sessions", loopback6, ipv6, loopback6, largestudp6payload, true},
        largestcase{"v4clientondualstacktov6", dualstack, ipv4, loopback6, largestudppayload,
                    false},
        largestcase{"v6clienttov4", loopback6, ipv6, loopback4, largestudppayload, false},
        largestcase{"loopback4", nullptr, ipv4, loopback4, largestudppayload, false}),
    [](const testing::TestParamInfo<largestcase> &info) { return info.param.name; });

// socat as the client, over UDP6 or UDP4, and as an echoing primary over
// UDP6: the client's datagram reaches the primary through the relay and the
// primary's answer reaches the client, whichever of them is socat.
struct socatcase {
    const char *name;
    const char *bind;
    const char *client;   // socat's address of the relay without its port ("UDP6:[::1]:"),
                          // null: the client is a peer of the case
    const char *primary;  // where the primary is; socat echoes when socatprimary
    bool socatprimary;
};

void PrintTo(const socatcase &c, std::ostream *os)
{
    *os << c.name;
}

class socat6 : public relaytest, public testing::WithParamInterface<socatcase> {
protected:
    toolpeer echo;
    std::unique_ptr<echoprimary> answering;

    void SetUp() override
    {
        relaytest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!haveprogram("socat"))
            GTEST_SKIP() << "socat (Debian package socat) is missing";
    }

    void TearDown() override
    {
        answering.reset();
        echo.stop();
        relaytest::TearDown();
    }
};

TEST_P(socat6, carriesbothwaysbetweensocatpeers)
{
    const socatcase &c = GetParam();
    const std::string payload = "hello through the relay\n";
    if (c.socatprimary) {
        int port = freeudpport();
        ASSERT_GT(port, 0);
        primary.close();
        ASSERT_TRUE(echo.start({"socat", "-T", "60",
                                "UDP6-LISTEN:" + std::to_string(port) + ",bind=[" +
                                    std::string(c.primary) + "]",
                                "PIPE"},
                               rootdir))
            << "socat cannot be started";
        ASSERT_TRUE(waitforlistening(echo, port)) << "the socat primary did not come up:\n"
                                                  << readfile(echo.errorpath);
        settings.primaryaddr = c.primary;
        settings.primaryport = std::to_string(port);
    } else {
        ASSERT_TRUE(
            placedestination(primary, &settings.primaryaddr, &settings.primaryport, c.primary));
        answering = std::make_unique<echoprimary>(primary.fd);
    }
    const std::string answer = c.socatprimary ? payload : answerprefix + payload;
    options.arguments = runarguments(c.bind);
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());

    if (c.client == nullptr) {
        udppeer client;
        ASSERT_TRUE(client.sendto(localport, textbytes(payload)));
        ASSERT_NO_FATAL_FAILURE(
            expectfrom(client, textbytes(answer), loopback4, localport, "the answer"));
    } else {
        std::string address = c.client + std::to_string(localport);
        std::string input = rootdir + "/socat-in.txt";
        ASSERT_TRUE(writefile(input, payload));
        // After its input ends, socat waits a while for the answer.
        toolrun run = runtool({"socat", "-t", "3", "STDIO", address}, input, rootdir);
        ASSERT_TRUE(run.ended) << "the socat client did not end";
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, answer) << run.err;
    }
    ASSERT_NO_FATAL_FAILURE(expectpayload(secondary, textbytes(payload), "the copy"));
    EXPECT_EQ(console(), accepted);
    EXPECT_TRUE(running()) << "wait status " << exitstatus;
}

INSTANTIATE_TEST_SUITE_P(
    ipv6, socat6,
    testing::Values(socatcase{"udp6client", dualstack, "UDP6:[::1]:", loopback4, false},
                    socatcase{"udp4clientondualstack", dualstack, "UDP4:127.0.0.1:", loopback6,
                              false},
                    socatcase{"udp6primary", nullptr, nullptr, loopback6, true},
                    socatcase{"udp6bothends", loopback6, "UDP6:[::1]:", loopback6, true}),
    [](const testing::TestParamInfo<socatcase> &info) { return info.param.name; });

namespace {

// What tshark is asked of each record of a file of both families, in this
// order: a record of one family leaves the other's addresses empty.
const std::vector<std::string> mixedfields = {"ip.src",      "ip.dst",      "ipv6.src",
                                              "ipv6.dst",    "udp.srcport", "udp.dstport",
                                              "udp.payload", "udp.checksum.status"};
enum mixedfield {
    fieldip4source,
    fieldip4destination,
    fieldip6source,
    fieldip6destination,
    fieldsourceport,
    fielddestinationport,
    fieldpayload,
    fieldudpchecksum,
    mixedfieldcount
};

// One record as the case expects it.
struct mixedrecord {
    std::string source;
    int sourceport;
    std::string destination;
    int destinationport;
    bytes payload;
};

}  // namespace

// A run with IPv4 and IPv6 clients on one socket (--bind ::) to an IPv6
// primary writes a pcap file of raw IP records that tshark decodes: each
// received datagram, in order, with the addresses of its own family (an
// IPv4 client's as IPv4, never v4-mapped) and a good UDP checksum.
class mixedpcap : public spytest {};

TEST_F(mixedpcap, tsharkdecodesbothfamilies)
{
    ASSERT_TRUE(placedestination(primary, &settings.primaryaddr, &settings.primaryport, loopback6));
    options.arguments = runarguments(dualstack);
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer four;
    udppeer six;
    ASSERT_TRUE(six.bindat(loopback6));
    std::vector<mixedrecord> records;
    for (udppeer *client : {&four, &six}) {
        bytes out = textbytes("from " + client->address);
        ASSERT_NO_FATAL_FAILURE(request(*client, out, withcopy));
        records.push_back({client->address, client->port, client->address, localport, out});
        bytes back = textbytes("to " + client->address);
        ASSERT_NO_FATAL_FAILURE(answer(*client, back));
        records.push_back({loopback6, primary.port, loopback6, primary.lastport, back});
    }
    std::string expected;
    for (const mixedrecord &r : records)
        expected += captured(r.payload, false);
    ASSERT_TRUE(waitforcapture(expected)) << "the text capture does not hold the datagrams";

    capturefiles files;
    std::string why;
    ASSERT_TRUE(findcapture(workdir, &files, &why)) << why;
    pcapcontent pcap = readpcap(readfile(files.pcap));
    ASSERT_TRUE(pcap.header) << "no pcap header";
    EXPECT_EQ(pcap.linktype, linktyperaw) << "not raw IP records";
    EXPECT_GE(pcap.snapshot, ipv6udpbytes + largestudp6);
    EXPECT_EQ(pcap.wholeend, pcap.size) << "the file ends in a record cut short";
    if (!haveprogram("tshark"))
        GTEST_SKIP() << "tshark (Debian package tshark) is missing to read the pcap file";
    std::vector<std::vector<std::string>> rows;
    ASSERT_TRUE(tsharkrows(files.pcap, {}, mixedfields, rootdir, &rows, &why)) << why;
    ASSERT_EQ(rows.size(), records.size());
    for (std::size_t i = 0; i < rows.size(); i++) {
        const std::vector<std::string> &row = rows[i];
        const mixedrecord &r = records[i];
        ASSERT_EQ(row.size(), static_cast<std::size_t>(mixedfieldcount)) << "record " << i;
        bool isv6 = familyof(r.source) == ipv6;
        EXPECT_EQ(row[isv6 ? fieldip6source : fieldip4source], r.source) << "record " << i;
        EXPECT_EQ(row[isv6 ? fieldip6destination : fieldip4destination], r.destination)
            << "record " << i;
        EXPECT_EQ(row[isv6 ? fieldip4source : fieldip6source], "") << "record " << i;
        EXPECT_EQ(row[fieldsourceport], std::to_string(r.sourceport)) << "record " << i;
        EXPECT_EQ(row[fielddestinationport], std::to_string(r.destinationport)) << "record " << i;
        EXPECT_EQ(fieldbytes(row[fieldpayload]), r.payload) << "record " << i;
        // A UDP checksum is not optional over IPv6.
        if (isv6) {
            EXPECT_EQ(row[fieldudpchecksum], "1") << "record " << i;
        } else {
            EXPECT_NE(row[fieldudpchecksum], "0") << "record " << i;
        }
    }
}

// A destination named in /etc/hosts, looked up once at the start: the
// relay runs where /etc/hosts is a file of the case's own (a mount
// namespace of its own, in a network namespace of its own, so that no
// name is ever asked of a DNS server), and sends to what the name stands
// for: an IPv6 or IPv4 address of this host, an IPv6 address of another
// host, or a name with both families (to a primary that serves both).
struct namecase {
    const char *name;
    const char *primary;    // the primary's name
    const char *secondary;  // the secondary's name, or null: on 127.0.0.1
    const char *listen;     // where the primary listens: this host, or the other host
    bool far;
};

void PrintTo(const namecase &c, std::ostream *os)
{
    *os << c.name;
}

class hostsname : public networktest, public testing::WithParamInterface<namecase> {
protected:
    privatemounts mounts;
    neighbour other;

    void SetUp() override
    {
        networktest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(mounts.entered) << "cannot make a mount namespace";
        ASSERT_TRUE(other.make("named", {"fd00:8::1"}, "fd00:8::2")) << "cannot make the other host";
        std::string hosts = rootdir + "/hosts";
        std::string resolver = rootdir + "/resolv.conf";
        ASSERT_TRUE(writefile(hosts, "127.0.0.1 localhost\n"
                                     "::1 localhost\n"
                                     "::1 primary6.dgrelay.test\n"
                                     "127.0.0.1 primary4.dgrelay.test\n"
                                     "fd00:8::2 far6.dgrelay.test\n"
                                     "::1 dual.dgrelay.test\n"
                                     "127.0.0.1 dual.dgrelay.test\n"));
        ASSERT_TRUE(writefile(resolver, "options attempts:1 timeout:1\n"));
        ASSERT_EQ(chmod(hosts.c_str(), 0644), 0);
        ASSERT_EQ(chmod(resolver.c_str(), 0644), 0);
        ASSERT_TRUE(mounts.replace("/etc/hosts", hosts)) << "cannot put a hosts file in place";
        ASSERT_TRUE(mounts.replace("/etc/resolv.conf", resolver));
        ASSERT_TRUE(runcommand("getent ahosts far6.dgrelay.test | grep -q '^fd00:8::2 '"))
            << "the private hosts file is not the one read";
    }
};

TEST_P(hostsname, sendstowhatthenamestandsfor)
{
    const namecase &c = GetParam();
    namespacepeer far;
    socketpeer *target = &primary;
    if (c.far) {
        ASSERT_TRUE(far.bindin(&other.host, c.listen));
        target = &far;
    } else {
        ASSERT_TRUE(primary.bindat(c.listen));
    }
    settings.primaryaddr = c.primary;
    settings.primaryport = std::to_string(target->port);
    if (c.secondary != nullptr) {
        ASSERT_TRUE(secondary.bindat(loopback6));
        settings.secondaryaddr = c.secondary;
        settings.secondaryport = std::to_string(secondary.port);
    }
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    for (unsigned i = 0; i < 3; i++) {
        std::string what = "datagram " + std::to_string(i);
        bytes out = patternbytes(40, i);
        ASSERT_TRUE(client.sendto(localport, out));
        ASSERT_NO_FATAL_FAILURE(expectpayload(*target, out, what + " at the primary"));
        ASSERT_NO_FATAL_FAILURE(expectpayload(secondary, out, what + " at the secondary"));
        bytes back = patternbytes(30, 10 + i);
        // To the relay's socket, whichever family it chose.
        ASSERT_TRUE(target->reply(back));
        ASSERT_NO_FATAL_FAILURE(expectfrom(client, back, loopback4, localport, "answer " + what));
    }
    EXPECT_EQ(console(), accepted);
    EXPECT_TRUE(running()) << "wait status " << exitstatus;
}

INSTANTIATE_TEST_SUITE_P(
    ipv6, hostsname,
    testing::Values(namecase{"v6name", "primary6.dgrelay.test", nullptr, loopback6, false},
                    namecase{"v4name", "primary4.dgrelay.test", nullptr, loopback4, false},
                    namecase{"otherhostv6name", "far6.dgrelay.test", nullptr, "fd00:8::2", true},
                    namecase{"secondaryv6name", "primary4.dgrelay.test", "primary6.dgrelay.test",
                             loopback4, false},
                    namecase{"bothfamilies", "dual.dgrelay.test", nullptr, dualstack, false}),
    [](const testing::TestParamInfo<namecase> &info) { return info.param.name; });
