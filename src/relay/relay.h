// The relays' interface: the one-client relay that forwards the client's
// datagrams to the primary (and a copy to the secondary) and the primary's
// replies back to the client (relayclient, relay.cpp); the check that no
// destination is the relay itself (checkdestinations); and what the driver
// and both relays do with endpoints (loop.cpp): openendpoint,
// closeendpoint, and setuplocal, the one set-up of the local socket.
#ifndef DGRELAY_RELAY_H
#define DGRELAY_RELAY_H

#include "../net/net.h"

// Relays on the bound local socket client, which a datagram has made
// readable: opens the destinations (and the spy file), then relays until a
// wait, receive or send fails, and closes what it opened. Reads settings.
// Returns 1.
int relayclient(sockethandle client);

// Whether the settings make a destination of the relay's own local port on
// an address of this host, where every datagram would come back to the
// relay without end. Returns 0, or 1 after naming that destination.
int checkdestinations(void);

// Opens a UDP socket bound or connected (how) to address:port, with send
// and receive time limits of 10 s, its port shared with other processes
// when shared is set. Prints the line of the step that failed, and undoes
// what it had done (*out is then invalidsocket). Returns 0 or 1.
int openendpoint(sockethandle *out, const char *address, const char *port,
                 attachkind how, int shared);

// Shuts s down and closes it, then gives back its socket library start-up
// when giveback is set and the close succeeded. Prints the lines of the
// steps that failed. Returns 0, or 1 when the close (or the giving back)
// failed.
int closeendpoint(sockethandle s, int giveback);

// Sets up the bound local socket s for either relay, before its first
// datagram arrives: the offload probes run first; then every datagram
// tells the local address it was sent to (where a reply must come from)
// and, when times is set, for the capture, its arrival time; the
// platform's report of refusals drawn by earlier datagrams is turned off,
// the receive buffer made room for a burst, and trains taken where the
// system hands them over. Best effort: a step that fails leaves the socket
// as it was.
void setuplocal(sockethandle s, int times);

#endif
