// Tools and peers a case runs beside the program: a command run to its end
// as an unprivileged user, with its output kept (toolrun, runtool); a peer
// program that stays up until the case ends (toolpeer), such as a DNS
// server; whether a UDP port is listened on, seen without touching it
// (udplistening); and a UDP socket on any loopback address that tells where
// each datagram came from (addressedpeer, addresseddatagram).
#ifndef DGRELAY_E2E_TOOLPEERS_H
#define DGRELAY_E2E_TOOLPEERS_H

#include "peers.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// A generous limit for one tool: reading a capture, one DNS query.
const milliseconds toollimit(60000);

// What a tool did: whether it ran and ended within its limit, its exit
// status (127: it could not be started, which the shell also says of a
// missing command), and what it wrote on its standard output and error.
struct toolrun {
    bool ended = false;
    int status = -1;
    std::string out;
    std::string err;
};

// Runs command (its first word found on PATH) to its end, with standard
// input from inputpath (empty: the null device) and its output kept in
// files in scratchdir. When root, it runs as user nobody with nobody's home
// (tools such as tshark warn about root, and a file of root's is read
// through the descriptor opened here). Killed when it outlasts limit.
toolrun runtool(const std::vector<std::string> &command, const std::string &inputpath,
                const std::string &scratchdir, milliseconds limit = toollimit);

// A program that serves the case while it lives (a DNS server, say):
// started in the foreground, its output in files in dir, killed and
// reaped by stop or with this object, however the case ends.
struct toolpeer {
    pid_t pid = -1;
    std::string errorpath;

    toolpeer() = default;
    ~toolpeer();
    toolpeer(const toolpeer &) = delete;
    toolpeer &operator=(const toolpeer &) = delete;

    // Starts command; true when it could be started.
    bool start(const std::vector<std::string> &command, const std::string &dir);
    // Whether it is still running.
    bool running();
    void stop();
};

// Whether some socket is bound to UDP port on 127.0.0.1 or on all
// interfaces, as /proc/net/udp shows it: a probe that does not take the
// port (a bind would, for a moment, from the program that wants it).
bool udplistening(int port);
// Waits until udplistening(port), while peer runs; true if so within limit.
bool waitforlistening(toolpeer &peer, int port, milliseconds limit = arrivallimit);

// The realtime clock, in ns since 1970: the clock of the capture's times.
std::int64_t realtimens(void);

// One datagram as an addressed peer received it.
struct addresseddatagram {
    bytes payload;
    std::string sourceaddress;  // dotted decimal
    int sourceport = 0;
};

// A UDP socket bound to a loopback address (any 127.x.y.z) and a free
// port, closed with it; it sends to any address and port, and tells the
// source of what it receives.
struct addressedpeer {
    int fd = -1;
    std::string address;
    int port = 0;  // 0 when the socket could not be bound
    std::optional<addresseddatagram> last;

    explicit addressedpeer(const std::string &bindaddress);
    ~addressedpeer();
    addressedpeer(const addressedpeer &) = delete;
    addressedpeer &operator=(const addressedpeer &) = delete;

    // Sends one datagram; true when the kernel took it whole.
    bool sendto(const std::string &toaddress, int toport, const bytes &payload);
    // Answers the source of the last received datagram.
    bool reply(const bytes &payload);
    // The next datagram, or none within limit.
    std::optional<addresseddatagram> receive(milliseconds limit = arrivallimit);
};

}  // namespace e2e

#endif
