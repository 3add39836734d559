// The relays' interface: the one-client relay that forwards the client's
// datagrams to the primary (and a copy to the secondary) and the primary's
// replies back to the client (relayclient, relay.cpp); the check that no
// destination is the relay itself (checkdestinations); the destinations
// and the local address as looked up once at start (resolvedestinations,
// destinations.cpp); and what the driver and both relays do with endpoints
// (loop.cpp): openendpoint, which also sets up the local socket before its
// bind, and closeendpoint.
#ifndef DGRELAY_RELAY_H
#define DGRELAY_RELAY_H

#include "../net/net.h"

// Process-wide state, set by resolvedestinations before the local port is
// bound and read-only after it.
// primarydest, secondarydest: the destinations' addresses (secondarydest
// has none when nosecondary is set).
// localbind: the one address the local port is bound on (all IPv4
// interfaces unless --bind names another; "::" binds dual-stack).
extern destination primarydest;
extern destination secondarydest;
extern destination localbind;

// Looks up the destinations of settings, and the local address bindtext
// (an IPv4 or IPv6 address; null: all IPv4 interfaces), once, in that
// order. Prints the line of the first that fails: it names the setting,
// the text and why. Returns 0 or 1.
int resolvedestinations(const char *bindtext);

// Whether any address the run may use (the local one, any of each
// destination's) is IPv6.
int anyipv6(void);

// Relays on the bound local socket client, which a datagram has made
// readable: opens the destinations (and the spy file), then relays until a
// wait, receive or send fails, and closes what it opened. Reads settings.
// Returns 1.
int relayclient(sockethandle client);

// Whether the settings make a destination of the relay's own local port on
// an address of this host, where every datagram would come back to the
// relay without end. Returns 0, or 1 after naming that destination.
int checkdestinations(void);

// How openendpoint sets a socket up before it binds or connects it.
enum endpointflags {
    endpointshared = 1,  // its port is shared with other processes
    endpointlocal = 2,   // the local socket, which setuplocal sets up before
                         // the bind: a datagram that comes at once after the
                         // bind carries what the relay asks of every one
    endpointtimes = 4,   // with endpointlocal: arrival times, for the capture
};

// Opens a UDP socket bound or connected (how) to the first of to's
// addresses that takes it, with send and receive time limits of 10 s, set
// up as flags (endpointflags) say (a socket bound to the IPv6 any-address
// serves IPv4 too). Prints the line of the step that failed for the last
// address tried, and undoes what it had done (*out is then invalidsocket).
// Returns 0 or 1.
int openendpoint(sockethandle *out, const destination *to, attachkind how,
                 int flags);

// Shuts s down and closes it, then gives back its socket library start-up
// when giveback is set and the close succeeded. Prints the lines of the
// steps that failed. Returns 0, or 1 when the close (or the giving back)
// failed.
int closeendpoint(sockethandle s, int giveback);

#endif
