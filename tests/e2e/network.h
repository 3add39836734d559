// The network around the program, as the cases of what it sends back build
// it of the namespaces of namespaces.h, in either IP family: a path through
// a router (routedpath) and a host beside this one (neighbour); UDP sockets
// at any address of any of them, connected or not (namespacepeer), packets
// forged on raw sockets (ICMP and ICMPv6 answers to a datagram, UDP
// datagrams from any source: rawsender, backgroundflood), and how many
// datagrams a receive buffer holds (datagramsheld).
//
// Every namespace is made by the case, named after the test process, and
// deleted with its object, and its cables join only namespaces of the
// case's own: no packet leaves them, whatever its addresses.
#ifndef DGRELAY_E2E_NETWORK_H
#define DGRELAY_E2E_NETWORK_H

#include "namespaces.h"
#include "peers.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// The path through a router: the calling thread's namespace (the relay's)
// on one cable to the router, the router on another to a far host, with a
// smaller MTU on the far cable. Routes go both ways through the router.
const char *const pathnearaddress = "198.51.100.1";   // the relay's end
const char *const pathrouternear = "198.51.100.2";    // the router's near end
const char *const pathrouterfar = "203.0.113.1";      // the router's far end
const char *const pathfaraddress = "203.0.113.2";     // the far host
// The addresses of the path's four ends, of one family.
struct pathends {
    const char *near;
    const char *routernear;
    const char *routerfar;
    const char *far;
};
const pathends pathv4 = {pathnearaddress, pathrouternear, pathrouterfar, pathfaraddress};
const pathends pathv6 = {"fd00:198:51:100::1", "fd00:198:51:100::2", "fd00:203:0:113::1",
                         "fd00:203:0:113::2"};
struct routedpath {
    namedhost router;
    namedhost far;
    pathends ends = pathv4;

    // Makes both namespaces, both cables (farmtu on the far one) and the
    // routes, with the addresses of ends. True when all of it is up.
    bool make(int farmtu, const pathends &with = pathv4);
};

// A host beside the calling thread's namespace on one cable: the near end
// (here) gets the near addresses (one at least), all on the one interface,
// the far end (in host) the far address; those of a family in one network
// (/24, or /64 for IPv6: the first near address and the far one are of one
// family, the others of either).
struct neighbour {
    namedhost host;
    std::string nearname;  // the near end's interface, "dg<role>0"

    bool make(const std::string &role, const std::vector<std::string> &nearaddresses,
              const std::string &faraddress);
};

// An IPv4 address text in network order.
std::uint32_t addressof(const char *text);

// One end of a UDP datagram: an address of either family (network order)
// and a port (host order).
struct udpend {
    std::uint32_t address = 0;  // IPv4
    std::uint16_t port = 0;
    ipfamily family = ipv4;
    unsigned char address6[16] = {};  // IPv6, when family is ipv6
};
// The end of an address text of either family and a port.
udpend endof(const std::string &address, int port);

// A peer in a namespace of the case, at any address: a destination in
// another host, or a client that connects to one address of the relay.
struct namespacepeer : socketpeer {
    // Binds address:bindport (0: any free port) in host (null: the calling
    // thread's namespace), with a receive buffer of receivebuffer bytes
    // forced past the system's limit where root may (0: the default).
    // True when bound.
    bool bindin(const namedhost *host, const char *address, int bindport = 0,
                int receivebuffer = 0);
    // Connects the bound socket to address:toport: from then on it sends
    // there only, and receives from there only.
    bool connectto(const char *address, int toport);
    // Sends one datagram to the connected address.
    bool send(const bytes &payload);
};

// An ICMP answer as routers and hosts send them back about a datagram: an
// ICMP type and code about an IPv4 datagram, an ICMPv6 one about an IPv6
// datagram.
struct icmpanswer {
    int type;
    int code;
};

// A raw socket for forged packets of a family, opened in host (null: the
// calling thread's namespace); every header is the case's own. Closed with
// it.
struct rawsender {
    int fd = -1;
    ipfamily family = ipv4;

    explicit rawsender(const namedhost *host = nullptr, ipfamily of = ipv4);
    ~rawsender();
    rawsender(const rawsender &) = delete;
    rawsender &operator=(const rawsender &) = delete;

    // Sends, from the address from to the datagram's source, the answer
    // kind about a UDP datagram from source to destination, as a router or
    // the destination host would: the datagram's IP and UDP headers quoted,
    // a next-hop MTU of mtu in a "fragmentation needed" (ICMP) or a
    // "packet too big" (ICMPv6). from (whose port is not used) and the
    // ends are of the socket's family. True when sent.
    bool answer(const icmpanswer &kind, const udpend &from, const udpend &source,
                const udpend &destination, int mtu = 0);
    bool answer(const icmpanswer &kind, std::uint32_t from, const udpend &source,
                const udpend &destination, int mtu = 0);
    // Sends one UDP datagram from source (any address and port, 0
    // included) to destination, of the socket's family. True when sent.
    bool udp(const udpend &source, const udpend &destination, const bytes &payload);
};

// A flood of forged ICMP answers (or ICMPv6 ones, when from is IPv6) about
// a datagram of the relay's, sent from construction on by threads of their
// own, each with its own raw socket in the calling thread's namespace:
// count answers in all, as fast as they go. The destructor stops and waits
// for the threads, so that no case leaves one behind.
struct backgroundflood {
    std::atomic<bool> stop{false};
    std::atomic<int> left{0};  // answers not taken by a thread yet
    std::atomic<int> sent{0};
    std::atomic<int> running{0};
    std::vector<int> sockets;  // -1 where one could not be opened
    std::vector<std::thread> threads;

    backgroundflood(const icmpanswer &kind, const udpend &from, const udpend &source,
                    const udpend &destination, int count, int mtu = 0);
    backgroundflood(const icmpanswer &kind, std::uint32_t from, const udpend &source,
                    const udpend &destination, int count, int mtu = 0);
    ~backgroundflood();
    backgroundflood(const backgroundflood &) = delete;
    backgroundflood &operator=(const backgroundflood &) = delete;

    // Whether every raw socket could be opened.
    bool opened() const;
    // Whether the threads have sent all of them (or were stopped).
    bool done() const;
    // Waits until they have.
    void finish();
};

// A counter of the ICMPv6 statistics of host (null: the calling thread's
// namespace) as /proc/net/snmp6 names it ("Icmp6InType1",
// "Icmp6OutPktTooBigs"): what the system took in or sent; 0 when it is not
// listed (a type's counters are listed once there is one).
long long icmp6statistic(const namedhost *host, const std::string &name);

// How many datagrams of size bytes a fresh socket on 127.0.0.1 holds
// before it drops them, with a receive buffer of asked bytes as an
// unprivileged program asks for it (0: the system's default). At most
// limit are sent to find out.
int datagramsheld(int asked, std::size_t size, int limit);

}  // namespace e2e

#endif
