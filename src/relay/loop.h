// For the relay's own files and the sessions (sessions.cpp): what the
// one-client relay and the relay with sessions share. The batch of
// datagrams either way, its record in the capture, the pace of looking and
// waiting, the receives and sends of the batch with their counting, and
// the failure lines of receives and sends.
#ifndef DGRELAY_RELAY_LOOP_H
#define DGRELAY_RELAY_LOOP_H

#include "../capture/capture.h"
#include "../counters/counters.h"
#include "../net/net.h"

#include <cstdint>

// How long the relays look without waiting after they relayed something,
// when timeoutms is not 0: about the time a nearby primary takes to answer.
const long long spinwindowns = 100000;

enum {
    receivebufferbytes = 4 << 20,  // receive buffer asked for on sockets read
};

// Process-wide state of the relays, of which one runs in a process.
// batch, batchlengths, batchorigins: one batch of datagrams, their lengths
// and where they came from, reused in both directions (a batch is passed
// on whole before the next one is read).
// secondarysock: connected to the secondary (invalidsocket: never opened).
// secondarypeer, primarypeer: the address that sends to a destination that
// is never read name (length 0: none, the socket is connected).
// toprimary, tosecondary: where the client's datagrams go, and what the
// network's answers do to those sends.
// localend: the local port and address (the any-address) of the client's
// datagrams in the pcap file, where the platform does not tell the address.
// answeredby: the network's answers that the sends to each peer met, by
// kind (the sendtargets' answered), until sendbatch counts them.
extern char batch[maxbatch][maxdatagramsize];
extern int batchlengths[maxbatch];
extern datagramorigin batchorigins[maxbatch];
extern sockethandle secondarysock;
extern peeraddress secondarypeer;
extern peeraddress primarypeer;
extern sendtarget toprimary;
extern sendtarget tosecondary;
extern pcapends localend;
extern std::uint64_t answeredby[counterpeers][netanswerclasses];

// The bytes of a send's datagrams when the caller does not have them.
const std::uint64_t unknownbytes = ~static_cast<std::uint64_t>(0);

// When a relay waits and when it only looks. A socket stays readable until
// it is read, so in steady traffic one wait serves a whole pass; and for
// spinwindowns after the last pass that relayed something ended, the relay
// looks without waiting, so that a reply that comes soon (a primary that
// answers within that span) is taken without the two wake-ups of a
// sleeping core. The span counts from the end of that pass: a pass that
// carries full batches of large datagrams can take longer than the span
// itself, and counted from its beginning every such pass would be followed
// by a wait in the middle of a flood. With a limit of 0 it always looks.
struct pace {
    long long lasttraffic;  // when the last pass that relayed something ended
    int relayedbefore;      // the pass before this one relayed something
    int looking;            // this pass looks without waiting
};

// A pace before any traffic, looking or not as looking says.
void startpace(pace *p, int looking);
// Starts a pass at now (monotonic ns; any value when timeoutms is 0): it
// looks when the limit is 0 or traffic was recent. The beginning of a pass
// is the end of the one before, so one clock read serves both.
void beginpass(pace *p, long long now);
// Marks a pass that relayed something: the rest of it, and the passes of
// the spin window after it, look without waiting.
void relayed(pace *p);

// Records count datagrams of the batch from first on as received, when the
// capture is on, with where each came from (origins: that of datagram
// first, as the receive filled them, or null) and the ends of side; before
// they are sent on, as capturebatch wants.
void recordbatch(int first, int count, const datagramorigin *origins,
                 const pcapends *ends, captureside side);

// Receives as socktryrecvmany does, into the batch from slot first on (up
// to count datagrams, origins as it takes them), and counts it as from
// peer: the datagrams and their bytes (into *bytes, for the sends), the
// drops the system tells on s since *drops, the count s told last (kept
// there; null: s tells none) as dropped on which, and the network's answer
// a failed receive met. Returns what socktryrecvmany returns.
int receivebatch(sockethandle s, int first, int count, datagramorigin *origins,
                 counterpeer peer, dropsocket which, std::uint32_t *drops,
                 std::uint64_t *bytes);
// Sends count datagrams of the batch from slot first on to s as to says
// (its answered: answeredby[peer], or null), as socksendall does, and
// counts what it did to peer: the datagrams that went out and their bytes
// (bytes: those of all count, or unknownbytes), a failed or timed-out
// send, the network's answers it met. Returns what socksendall returns,
// with *sent set.
int sendbatch(sockethandle s, int first, int count, const sendtarget *to,
              counterpeer peer, std::uint64_t bytes, int *sent);

// Opens the secondary, when the settings have one, detached: it is never
// read (best effort: a socket that cannot be detached stays connected, and
// its sends pass the network's answers through). Sets tosecondary.
// Returns 0, or 1 after printing why (secondarysock is then
// invalidsocket).
int opensecondary(void);
// Closes the secondary when secondarysock is not invalidsocket, printing
// the closing steps' lines, and forgets it.
void closesecondary(void);
// Finds localend, when the capture is on, from the local socket client.
void findlocalend(sockethandle client);

// Prints a failure line format with the system's text of the error.
// Returns 1.
int reportfailure(const char *format);
// Prints the line of a send's result that is not success: failed or
// timedout. Returns result.
int reportsend(int result, const char *failed, const char *timedout);

#endif
