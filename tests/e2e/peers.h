// UDP peers of the program under test: the client and the two destinations
// a case plays, each a socket on 127.0.0.1 that remembers whom to answer
// (datagram, udppeer); probes of UDP ports on all interfaces (freeudpport,
// udpportbound, waitforfreeport, unusedudpport); and the payloads the cases
// send (patternbytes, textbytes, hexdump).
#ifndef DGRELAY_E2E_PEERS_H
#define DGRELAY_E2E_PEERS_H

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
// Whether the process pid holds a UDP socket bound to port on any IPv4
// address: one of its descriptors is a socket that /proc/net/udp lists with
// that port. Binds nothing.
bool processholdsudpport(int pid, int port);
// Waits until nobody holds UDP port on all interfaces; true if so within
// limit. A run killed just before (under Wine, whose server closes the
// sockets of a killed program a moment later) may still hold it briefly.
bool waitforfreeport(int port, milliseconds limit = arrivallimit);
// A port on 127.0.0.1 where nothing listens (bound once, then released).
int unusedudpport(void);

// One datagram as a peer received it.
struct datagram {
    bytes payload;
    std::uint16_t sourceport = 0;
    std::int64_t kerneltimens = 0;  // when the kernel queued it
};

// A UDP socket bound to 127.0.0.1 (port 0: any free port), closed with it.
// It remembers the source of the last datagram so it can answer it.
struct udppeer {
    int fd = -1;
    int port = 0;  // 0 when the socket could not be bound
    bool haslast = false;
    std::uint16_t lastport = 0;

    explicit udppeer(int bindport = 0);
    ~udppeer();
    udppeer(const udppeer &) = delete;
    udppeer &operator=(const udppeer &) = delete;

    // Gives up the socket and binds a new one to 127.0.0.1:bindport; true
    // when that port could be had.
    bool bindto(int bindport);
    // Ends the socket: whatever it had queued is gone, and datagrams sent
    // to its port from now on are refused.
    void close();
    // Sends one datagram to 127.0.0.1:toport; true when the kernel took it.
    bool sendto(int toport, const bytes &payload);
    // Answers the source of the last received datagram.
    bool reply(const bytes &payload);
    // The next datagram, or none within limit.
    std::optional<datagram> receive(milliseconds limit = arrivallimit);
    // Whether a datagram is queued now or arrives within grace.
    bool pending(milliseconds grace = quietperiod);
};

}  // namespace e2e

#endif
