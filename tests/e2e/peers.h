// UDP peers of the program under test: the one socket all of them are
// (socketpeer, receivedatagram), bound to any address of any namespace,
// and the client and the two destinations a case plays on 127.0.0.1
// (udppeer); probes of UDP ports on all interfaces (freeudpport,
// udpportbound, waitforfreeport, unusedudpport) and of what the system
// lists (udpportlisted, udplistening, processholdsudpport); and the
// payloads the cases send (patternbytes, textbytes, hexdump).
#ifndef DGRELAY_E2E_PEERS_H
#define DGRELAY_E2E_PEERS_H

#include <netinet/in.h>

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
// relay took), and the largest one UDP carries over IPv4, which the relay
// passes whole too.
const int largestdatagram = 2048;
const int largestudppayload = 65507;

// A payload of length bytes, all byte values, different for each seed.
bytes patternbytes(std::size_t length, unsigned seed);
// The bytes of a text, without a terminating zero.
bytes textbytes(const std::string &text);
// Bytes as "00 ab 10" for failure messages (the first few only).
std::string hexdump(const bytes &data);

// A free UDP port on all IPv4 interfaces: one of a block of ports below
// the system's ephemeral range that this process alone takes from, so
// that no socket bound to port 0 and no other case running at once gets
// it before the program binds it; where there is no such block, a port
// the system finds free now (binding port 0).
int freeudpport(void);
// Whether someone holds UDP port on all interfaces: binding 0.0.0.0:port
// without SO_REUSEADDR fails with EADDRINUSE.
bool udpportbound(int port);
// Waits until nobody holds UDP port on all interfaces; true if so within
// limit. A run killed just before (under Wine, whose server closes the
// sockets of a killed program a moment later) may still hold it briefly.
bool waitforfreeport(int port, milliseconds limit = arrivallimit);
// A port on 127.0.0.1 where nothing listens (bound once, then released).
int unusedudpport(void);

// The UDP ports as the system lists them (/proc/net/udp), looked at
// without binding anything, so that no probe takes a port from the
// program it watches.
//
// Whether a UDP socket of the calling process's network namespace is
// bound to port on any IPv4 address.
bool udpportlisted(int port);
// Whether one is bound to port on 127.0.0.1 or on all interfaces.
bool udplistening(int port);
// Whether the process pid holds a UDP socket bound to port on any IPv4
// address: one of its descriptors is a socket that the table of its
// network namespace lists with that port.
bool processholdsudpport(int pid, int port);

// One datagram as a peer received it.
struct datagram {
    bytes payload;
    std::string sourceaddress;  // dotted decimal
    std::uint16_t sourceport = 0;
    std::int64_t kerneltimens = 0;  // when the kernel queued it, if asked
};

// An IPv4 socket address of a dotted decimal address and a port.
sockaddr_in socketaddress(const std::string &address, int port);

// A network namespace of the case's (namespaces.h).
struct namedhost;

// A UDP socket bound to address:port (0: any free port) in host (null: the
// calling thread's namespace), or -1.
int udpsocketin(const namedhost *host, const std::string &address, int port);

// The peers of the program: a UDP socket bound to an address of a
// namespace, closed with it. It sends to any address, receives with a
// time-out, and remembers the source of the last datagram so that it can
// answer it. The peers below are this one with what they add.
struct socketpeer {
    int fd = -1;
    std::string address;  // the bound address
    int port = 0;         // the bound port; 0 when the socket could not be bound
    bool haslast = false;
    sockaddr_in last{};          // the source of the last datagram
    std::uint16_t lastport = 0;  // and its port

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
    // Sends one datagram to toaddress:toport, or to 127.0.0.1:toport; true
    // when the kernel took it whole.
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
std::optional<datagram> receivedatagram(int fd, milliseconds limit, sockaddr_in *from);

// Gives the socket fd a receive buffer of bytes, forced past the system's
// limit where root may; best effort.
void forcereceivebuffer(int fd, int bytes);

// A peer on 127.0.0.1 (port 0: any free port) that knows when the kernel
// queued each datagram (to show the order in which the relay sent to two
// different peers), with room for the floods of the cases. It answers to
// 127.0.0.1 at the last source port.
struct udppeer : socketpeer {
    explicit udppeer(int bindport = 0);

    // Gives up the socket and binds a new one to 127.0.0.1:bindport; true
    // when that port could be had.
    bool bindto(int bindport);
    bool reply(const bytes &payload);
};

}  // namespace e2e

#endif
