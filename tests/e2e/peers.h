// UDP peers of the program under test: the one socket all of them are
// (socketpeer, receivedatagram), bound to any address of either IP family
// in any namespace, and the client and the two destinations a case plays
// on the loopback, 127.0.0.1 or ::1 (udppeer); socket addresses of either
// family from their texts (ipfamily, familyof, socketname, socketnameof,
// loopbackof); probes of UDP ports on all interfaces (freeudpport,
// udpportbound, waitforfreeport, unusedudpport) and of what the system
// lists (udpportlisted, udplistening, processholdsudpport); and the
// payloads the cases send (patternbytes, textbytes, hexdump).
#ifndef DGRELAY_E2E_PEERS_H
#define DGRELAY_E2E_PEERS_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using bytes = std::vector<unsigned char>;
using std::chrono::milliseconds;

// Generous limits: they only bound how long a broken program can hang a
// test, and leave room for a slow start (Wine) or a sanitizer build.
const milliseconds arrivallimit(30000);  // one datagram or console line: a
                                         // program under valgrind on a busy
                                         // machine may take seconds
const milliseconds quietperiod(200);     // grace before "nothing arrived"

// The largest payload of the cases' ordinary traffic (once the largest the
// relay took), and the largest ones UDP carries over IPv4 and over IPv6
// (without jumbograms), which the relay passes whole too.
const int largestdatagram = 2048;
const int largestudppayload = 65507;
const int largestudp6payload = 65527;

// The two IP families, by their version numbers.
enum ipfamily { ipv4 = 4, ipv6 = 6 };

// The family of an address text: IPv6 when it holds a colon ("::1",
// "fe80::1%dg0"), else IPv4.
ipfamily familyof(const std::string &address);
// The loopback address of a family: "127.0.0.1" or "::1".
const char *loopbackof(ipfamily family);

// A socket address of either family, as the socket calls take it, and its
// length (0: none).
struct socketname {
    sockaddr_storage storage;
    socklen_t length = 0;

    const sockaddr *address() const { return reinterpret_cast<const sockaddr *>(&storage); }
    sockaddr *address() { return reinterpret_cast<sockaddr *>(&storage); }
};
// A network namespace of the case's (namespaces.h).
struct namedhost;

// The socket address of an address text of either family (IPv6 may name a
// zone, an interface of host, null: of the calling thread's namespace:
// "fe80::1%dg0") and a port; of family (AF_INET or AF_INET6) when that is
// given, an IPv4 address then as a v4-mapped IPv6 one ("::ffff:127.0.0.1")
// for a socket of the other family. Length 0 when the text is no address.
socketname socketnameof(const std::string &address, int port, int family = AF_UNSPEC,
                        const namedhost *host = nullptr);
// The address of a socket address as text, as inet_ntop writes it (IPv6
// without brackets, a zone after "%"), and its port.
std::string addresstextof(const socketname &name);
int portof(const socketname &name);

// A payload of length bytes, all byte values, different for each seed.
bytes patternbytes(std::size_t length, unsigned seed);
// The bytes of a text, without a terminating zero.
bytes textbytes(const std::string &text);
// Bytes as "00 ab 10" for failure messages (the first few only).
std::string hexdump(const bytes &data);

// A free UDP port on all interfaces of both families: one of a block of
// ports below the system's ephemeral range that this process alone takes
// from, so that no socket bound to port 0 and no other case running at
// once gets it before the program binds it; where there is no such block,
// a port the system finds free now (binding port 0).
int freeudpport(void);
// Whether someone holds UDP port on all interfaces of either family:
// binding 0.0.0.0:port, or [::]:port for IPv6 alone, without SO_REUSEADDR
// fails with EADDRINUSE.
bool udpportbound(int port);
// Waits until nobody holds UDP port on all interfaces; true if so within
// limit. A run killed just before (under Wine, whose server closes the
// sockets of a killed program a moment later) may still hold it briefly.
bool waitforfreeport(int port, milliseconds limit = arrivallimit);
// A port on 127.0.0.1 where nothing listens (bound once, then released).
int unusedudpport(void);

// The UDP ports as the system lists them (/proc/net/udp and
// /proc/net/udp6), looked at without binding anything, so that no probe
// takes a port from the program it watches.
//
// Whether a UDP socket of the calling process's network namespace is
// bound to port on any address of either family.
bool udpportlisted(int port);
// Whether one is bound to port on a loopback address (127.0.0.1, ::1) or
// on all interfaces (0.0.0.0, ::).
bool udplistening(int port);
// Whether the process pid holds a UDP socket bound to port on any address
// of either family: one of its descriptors is a socket that the tables of
// its network namespace list with that port.
bool processholdsudpport(int pid, int port);

// One datagram as a peer received it.
struct datagram {
    bytes payload;
    std::string sourceaddress;  // dotted decimal, or IPv6 as inet_ntop writes it
    std::uint16_t sourceport = 0;
    std::int64_t kerneltimens = 0;  // when the kernel queued it, if asked
};

// An IPv4 socket address of a dotted decimal address and a port.
sockaddr_in socketaddress(const std::string &address, int port);

// A UDP socket of the address's family bound to address:port (0: any free
// port) in host (null: the calling thread's namespace), or -1. An IPv6
// socket bound to "::" serves IPv4 too, as the system's default has it.
int udpsocketin(const namedhost *host, const std::string &address, int port);

// The peers of the program: a UDP socket bound to an address of a
// namespace, closed with it. It sends to any address, receives with a
// time-out, and remembers the source of the last datagram so that it can
// answer it. The peers below are this one with what they add.
struct socketpeer {
    const namedhost *in = nullptr;  // its namespace (null: the calling thread's)
    std::string address;            // the bound address
    socketname last;                // the source of the last datagram
    int fd = -1;
    ipfamily family = ipv4;      // the bound address's family, and the socket's
    int port = 0;                // the bound port; 0 when the socket could not be bound
    std::uint16_t lastport = 0;  // the last datagram's source port
    bool haslast = false;

    socketpeer() = default;
    ~socketpeer();
    socketpeer(const socketpeer &) = delete;
    socketpeer &operator=(const socketpeer &) = delete;

    // Gives up the socket and binds a new one to bindaddress:bindport (0:
    // any free port) in host (null: the calling thread's namespace); true
    // when bound.
    bool open(const namedhost *host, const std::string &bindaddress, int bindport);
    // Ends the socket: whatever it had queued is gone, and datagrams sent
    // to its port from now on are refused.
    void close();
    // Sends one datagram to toaddress:toport, or to toport on the loopback
    // address of the socket's family; true when the kernel took it whole.
    bool sendto(const std::string &toaddress, int toport, const bytes &payload);
    bool sendto(int toport, const bytes &payload);
    // Answers the source of the last received datagram.
    bool reply(const bytes &payload);
    // The next datagram, or none within limit.
    std::optional<datagram> receive(milliseconds limit = arrivallimit);
    // Whether a datagram is queued now or arrives within grace.
    bool pending(milliseconds grace = quietperiod);
};

// The next datagram that reaches the UDP socket fd within limit, its
// source in *from (when not null), its kernel time when the socket asked
// for one (SO_TIMESTAMPNS); none when nothing came or the socket failed. A
// refusal drawn by an earlier send of ours is no datagram.
std::optional<datagram> receivedatagram(int fd, milliseconds limit, socketname *from);

// Gives the socket fd a receive buffer of bytes, forced past the system's
// limit where root may; best effort.
void forcereceivebuffer(int fd, int bytes);

// A peer on the loopback, 127.0.0.1 unless it is bound again on ::1 (port
// 0: any free port), that knows when the kernel queued each datagram (to
// show the order in which the relay sent to two different peers), with
// room for the floods of the cases. It answers to the loopback address of
// its family at the last source port.
struct udppeer : socketpeer {
    explicit udppeer(int bindport = 0);

    // Gives up the socket and binds a new one to 127.0.0.1:bindport, or to
    // bindaddress:bindport (any address of either family); true when that
    // port could be had.
    bool bindto(int bindport);
    bool bindat(const std::string &bindaddress, int bindport = 0);
    bool reply(const bytes &payload);
};

}  // namespace e2e

#endif
