// The client relay: the handler that forwards the client's datagrams to the
// primary (and a copy to the secondary) and the primary's replies back to
// the client (relayclient), its teardown (releaserelay), and the check that
// no destination is the relay itself (checkdestinations).
#ifndef DGRELAY_RELAY_H
#define DGRELAY_RELAY_H

#include "../net/net.h"

enum {
    receivebufferbytes = 4 << 20,  // receive buffer asked for on sockets read
};

// How long the relay looks without waiting after it relayed something, when
// timeoutms is not 0: about the time a nearby primary takes to answer.
const long long spinwindowns = 100000;

// Process-wide state of the relay, from its set-up to its teardown.
// primarysock: connected to the primary destination.
// secondarysock: connected to the secondary (only when nosecondary is 0).
extern sockethandle primarysock;
extern sockethandle secondarysock;

// The client handler: opens the destinations (and the spy file), then relays
// until a wait, receive or send fails, and tears down. Reads settings.
// Returns 1.
int relayclient(sockethandle client, void *userdata);

// Releases the destinations and closes the spy file, as settings say which
// are open. Prints only the release operations' lines.
void releaserelay(void);

// Whether the settings make a destination of the relay's own local port on
// an address of this host, where every datagram would come back to the
// relay without end. Returns 0, or 1 after naming that destination.
int checkdestinations(void);

#endif
