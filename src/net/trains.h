// For net/'s Linux files: what they ask of one another. The receive keeps
// the trains' staged datagrams (receive_linux.cpp); the waits and the close
// only ask whether a socket holds some, or let its staging go. The send
// keeps each socket's segmentation state and the probes' exchange
// (send_linux.cpp), which the receive's own probe uses.
#ifndef DGRELAY_NET_TRAINS_H
#define DGRELAY_NET_TRAINS_H

#include "net.h"

enum {
    probesegment = 8,  // the segments of the offload probes
    notrains = -1,     // holdsstaged: s takes no trains
};

// Whether a receive on s has something without asking the system: 1 for
// staged datagrams or a failure kept for them, 0 for none, notrains when s
// takes no trains.
int holdsstaged(sockethandle s);
// Lets go of s's staging area and of its segmentation state, as s closes
// (a later socket may get the same number).
void releasetrains(sockethandle s);
void releasesegments(sockethandle s);
// The probes' exchange: a socket of this process on the loopback address
// (with UDP_GRO when trains is set) and a sender, which sends it probe,
// 2 * probesegment bytes, as one message cut into two segments
// (UDP_SEGMENT). Returns the receiving socket with the message sent to it
// (the caller reads and closes it; loopback delivery is done by the time
// the send returns), or -1 when any step failed.
int probeexchange(int trains, const char *probe);
// The receive offload probe, run once by sockprobeoffload.
void probetrains(void);

#endif
