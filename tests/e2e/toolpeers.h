// Tools and peers a case runs beside the program: a command run to its end
// as an unprivileged user, with its output kept (toolrun, runtool); a peer
// program that stays up until the case ends (toolpeer), such as a DNS
// server, and a wait until it listens on a UDP port (waitforlistening);
// and a UDP peer on any loopback address (addressedpeer).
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

    // Starts command, its output in dir/peer-out.txt and dir/peer-err.txt,
    // or in outpath and errpath; true when it could be started.
    bool start(const std::vector<std::string> &command, const std::string &dir);
    bool start(const std::vector<std::string> &command, const std::string &dir,
               const std::string &outpath, const std::string &errpath);
    // Whether it is still running; one that ended is reaped.
    bool running();
    void stop();
};

// Waits until udplistening(port) (a probe that does not take the port, as
// a bind would for a moment from the program that wants it), while peer
// runs; true if so within limit.
bool waitforlistening(toolpeer &peer, int port, milliseconds limit = arrivallimit);

// The realtime clock, in ns since 1970: the clock of the capture's times.
std::int64_t realtimens(void);

// One datagram as an addressed peer received it, its source address
// among it.
using addresseddatagram = datagram;

// A peer bound to a loopback address (any 127.x.y.z) and a free port, with
// room for a batch of the largest datagrams.
struct addressedpeer : socketpeer {
    explicit addressedpeer(const std::string &bindaddress);
};

}  // namespace e2e

#endif
