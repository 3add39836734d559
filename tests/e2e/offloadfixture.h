// What the cases of the relay's batched sends need beyond the shared
// fixture: batches described as runs of sizes (sizerun, batchsizes), a far
// host behind a link of a small MTU, directly or through a router
// (farnetwork), packet counters on its link (farnetwork::counter), a probe
// of whether a path takes a run of equal datagrams as one send
// (segmentedsend), and trains of datagrams sent as one message (trainsend,
// trainsizes, sendtrain). The far host's socket is a namespacepeer
// (network.h), the capture is read with pcapfile.h.
#ifndef DGRELAY_E2E_OFFLOADFIXTURE_H
#define DGRELAY_E2E_OFFLOADFIXTURE_H

#include "namespaces.h"
#include "pcapfile.h"
#include "peers.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// count datagrams of size bytes each.
struct sizerun {
    int size;
    int count;
};

// The sizes of a batch, datagram by datagram, in order.
std::vector<int> batchsizes(const std::vector<sizerun> &runs);

// Makes one datagram per size, each with a pattern of its own (seeds from
// *seed on, which moves past them).
std::vector<bytes> makebatch(const std::vector<int> &sizes, unsigned *seed);

// How the far host is reached from the calling thread's namespace.
enum linkpath {
    directlink,  // one cable of MTU 1500
    routedlink,  // a cable of MTU 9000 to a router, which reaches the far
                 // host over one of MTU 1500
};

// The MTU of the far host's cable, and the payloads that fill it.
const int farmtu = 1500;
const int fullpayload = farmtu - 28;  // the IPv4 and UDP headers

// A far host behind a cable of farmtu, in a named network namespace of its
// own, and on the routed path a router namespace between. Everything goes
// with the object. The calling thread's end of the first cable is
// neardevice at nearaddress; the far host is at faraddress on the direct
// path, on a network of its own on the routed one.
struct farnetwork {
    namedhost far;
    namedhost router;  // not made on the direct path
    linkpath path = directlink;

    // Makes the namespaces, cables and routes; true when all are up.
    bool make(linkpath how);
    // The far host's address.
    const char *address() const;
    // Runs a shell command line in the far host, or in the router; true
    // when it exits with 0.
    bool farcommand(const std::string &line) const;
    bool routercommand(const std::string &line) const;
    // Runs line in the namespace of the device that puts the datagrams on
    // the far host's cable (this one on the direct path, the router's on
    // the routed one) with LASTHOP in it standing for that device's name.
    bool lasthopcommand(const std::string &line) const;
    // Counts, on the far host's end of its cable before anything of IP
    // sees them, the fragments ("fragments") and the unfragmented packets
    // that fill the MTU ("full"). False when the rules cannot be set.
    bool countpackets() const;
    // A counter's packets; none when it cannot be read.
    std::optional<long long> counter(const std::string &name) const;
};

// The names of this end of the first cable, which has nearaddress, and
// of the far host's end of its cable.
const char *const neardevice = "dgoff0";
const char *const fardevice = "dgoff1";

// Sends count datagrams of segment bytes to address:port as one send that
// the system cuts (UDP_SEGMENT), from a socket of the calling thread's
// namespace without "don't fragment", as the relay's are. Returns 0 when
// the system took it, else its errno.
int segmentedsend(const char *address, int port, int segment, int count, bool connected);

// A message that a peer sends: count datagrams of segment bytes and, when
// last is positive, a shorter one of last bytes after them. More than one
// datagram go as one train; one alone as an ordinary send.
struct trainsend {
    int segment;
    int count;
    int last;
};
// The sizes of a send's datagrams, in order.
std::vector<int> trainsizes(const trainsend &send);

// Sends the datagrams from the socket fd to 127.0.0.1:port as one message
// with UDP_SEGMENT of the first one's size (every one of that size but the
// last, which may be shorter): on loopback the sending system keeps such a
// train whole up to a socket that takes trains (UDP_GRO), and cuts it into
// its datagrams for any other. One datagram alone goes as an ordinary
// send. Returns 0 when the system took it, else its errno.
int sendtrain(int fd, int port, const std::vector<bytes> &datagrams);

}  // namespace e2e

#endif
