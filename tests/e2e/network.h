// The network around the program, as the cases of what it sends back build
// it: named network namespaces that stand for other hosts and routers
// (namedhost), virtual cables between them (cable, routedpath, neighbour),
// UDP sockets at any address of any of them, connected or not
// (namespacepeer), packets forged on raw sockets (ICMP answers to a
// datagram, UDP datagrams from any source: rawsender, backgroundflood), how
// many datagrams a receive buffer holds (datagramsheld), and the text of
// the relay's spy file beside its pcap file (spytextname).
//
// Every namespace is made by the case, named after the test process, and
// deleted with its object, and its cables join only namespaces of the
// case's own: no packet leaves them, whatever its addresses.
#ifndef DGRELAY_E2E_NETWORK_H
#define DGRELAY_E2E_NETWORK_H

#include "peers.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// A named network namespace (under /run/netns) with its loopback up: a
// router or another host. It is deleted with this object, whatever it still
// holds.
struct namedhost {
    std::string name;  // empty until made

    namedhost() = default;
    ~namedhost();
    namedhost(const namedhost &) = delete;
    namedhost &operator=(const namedhost &) = delete;

    // Makes the namespace "dgrelay<role><pid>"; true when it is up.
    bool make(const std::string &role);
    // Runs work on a thread of its own that has entered the namespace, and
    // waits for it: sockets it opens stay in the namespace. False when the
    // thread could not enter it (work then does not run).
    bool inside(const std::function<void()> &work) const;
};

// The ip command's option that names the namespace of host, or nothing
// for the calling thread's own (host null).
std::string ipnamespace(const namedhost *host);

// A virtual cable from interface nearname in near (null: the calling
// thread's namespace) to interface farname in far, both ends up, with an
// MTU of mtu on both ends (0: the default). True when it is up.
bool cable(const namedhost *near, const std::string &nearname, const namedhost &far,
           const std::string &farname, int mtu = 0);
// Adds address/prefix to interface name in host (null: the calling
// thread's namespace), with its network's broadcast address.
bool addaddress(const namedhost *host, const std::string &name, const std::string &address,
                int prefix);

// Sets the kernel setting name (as under /proc/sys: "net/ipv4/ip_forward")
// to value in host (null: the calling thread's namespace), whose own copy
// of the network settings it is. True when written.
bool setsysctl(const namedhost *host, const std::string &name, const std::string &value);

// The path through a router: the calling thread's namespace (the relay's)
// on one cable to the router, the router on another to a far host, with a
// smaller MTU on the far cable. Routes go both ways through the router.
const char *const pathnearaddress = "198.51.100.1";   // the relay's end
const char *const pathrouternear = "198.51.100.2";    // the router's near end
const char *const pathrouterfar = "203.0.113.1";      // the router's far end
const char *const pathfaraddress = "203.0.113.2";     // the far host
struct routedpath {
    namedhost router;
    namedhost far;

    // Makes both namespaces, both cables (farmtu on the far one) and the
    // routes. True when all of it is up.
    bool make(int farmtu);
};

// A host beside the calling thread's namespace on one cable: the near end
// (here) gets the near addresses, all on the one interface, the far end
// (in host) the far address; all of them in one /24 network.
struct neighbour {
    namedhost host;
    std::string nearname;  // the near end's interface, "dg<role>0"

    bool make(const std::string &role, const std::vector<std::string> &nearaddresses,
              const std::string &faraddress);
};

// An IPv4 address text in network order.
std::uint32_t addressof(const char *text);

// One end of a UDP datagram: an address (network order) and a port (host
// order).
struct udpend {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
};

// A UDP socket in a namespace of the case, at any address: a destination
// in another host, or a client that connects to one address of the relay.
// It remembers the source of the last datagram so that it can answer it.
// Closed with it.
struct namespacepeer {
    int fd = -1;
    int port = 0;  // the bound port
    bool haslast = false;
    sockaddr_in last{};

    namespacepeer() = default;
    ~namespacepeer();
    namespacepeer(const namespacepeer &) = delete;
    namespacepeer &operator=(const namespacepeer &) = delete;

    // Binds address:bindport (0: any free port) in host (null: the calling
    // thread's namespace), with a receive buffer of receivebuffer bytes
    // forced past the system's limit where root may (0: the default).
    // True when bound.
    bool bindin(const namedhost *host, const char *address, int bindport = 0,
                int receivebuffer = 0);
    // Connects the bound socket to address:toport: from then on it sends
    // there only, and receives from there only.
    bool connectto(const char *address, int toport);
    // Sends one datagram to the connected address, or to address:toport.
    bool send(const bytes &payload);
    bool sendto(const char *address, int toport, const bytes &payload);
    // Answers the source of the last received datagram.
    bool reply(const bytes &payload);
    // The next datagram, or none within limit.
    std::optional<datagram> receive(milliseconds limit = arrivallimit);
    // Whether a datagram is queued now or arrives within grace.
    bool pending(milliseconds grace = quietperiod);
};

// Gives the fixture's peer on 127.0.0.1 (by its descriptor) a receive
// buffer of bytes, forced past the system's limit where root may.
void forcereceivebuffer(int fd, int bytes);

// An ICMP answer as routers and hosts send them back about a datagram.
struct icmpanswer {
    int type;
    int code;
};

// A raw socket for forged IPv4 packets, opened in host (null: the calling
// thread's namespace); every header is the case's own. Closed with it.
struct rawsender {
    int fd = -1;

    explicit rawsender(const namedhost *host = nullptr);
    ~rawsender();
    rawsender(const rawsender &) = delete;
    rawsender &operator=(const rawsender &) = delete;

    // Sends, from the address from to the datagram's source, the answer
    // kind about a UDP datagram from source to destination, as a router or
    // the destination host would: the datagram's IP and UDP headers quoted,
    // a next-hop MTU of mtu in a "fragmentation needed". True when sent.
    bool answer(const icmpanswer &kind, std::uint32_t from, const udpend &source,
                const udpend &destination, int mtu = 0);
    // Sends one UDP datagram from source (any address and port, 0
    // included) to destination. True when sent.
    bool udp(const udpend &source, const udpend &destination, const bytes &payload);
};

// A flood of forged ICMP answers about a datagram of the relay's, sent from
// construction on by threads of their own, each with its own raw socket in
// the calling thread's namespace: count answers in all, as fast as they go.
// The destructor stops and waits for the threads, so that no case leaves
// one behind.
struct backgroundflood {
    std::atomic<bool> stop{false};
    std::atomic<int> left{0};  // answers not taken by a thread yet
    std::atomic<int> sent{0};
    std::atomic<int> running{0};
    std::vector<int> sockets;  // -1 where one could not be opened
    std::vector<std::thread> threads;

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

// How many datagrams of size bytes a fresh socket on 127.0.0.1 holds
// before it drops them, with a receive buffer of asked bytes as an
// unprivileged program asks for it (0: the system's default). At most
// limit are sent to find out.
int datagramsheld(int asked, std::size_t size, int limit);

// The name of the relay's one spy file of text (spy_....txt) in dir, or
// empty when there is none or more than one.
std::string spytextname(const std::string &dir);

}  // namespace e2e

#endif
