// The relay with a session per client (--sessions): every client address
// and port gets a socket of its own to the primary, and the replies that
// come on it go back to that client only (relaysessions); the options that
// shape the sessions (sessionsettings).
#ifndef DGRELAY_SESSIONS_H
#define DGRELAY_SESSIONS_H

#include "../net/net.h"

enum {
    defaultidleseconds = 60,    // a session's life without a datagram
    defaultmaxsessions = 1024,  // sessions open at once
    sparedescriptors = 32,      // descriptors kept for all but the sessions
    evictionscan = 16,          // oldest sessions looked at for one to close
                                // when the table is full
};

struct sessionoptions {
    int idleseconds;  // a session ends after this long without a datagram
    int maxsessions;  // at most this many are open at once
    int otherdescriptors;  // descriptors the rest of the run may hold at
                           // once beside sparedescriptors (the metrics
                           // endpoint's), kept from the sessions too
};

// Process-wide state of the sessions.
// sessionsettings: set by main from the command line before the relay
// starts, read-only afterwards.
extern sessionoptions sessionsettings;

// Relays with sessions on the bound local socket client, which a datagram
// has made readable: opens the secondary (and the capture), then relays for
// every client until a wait, a receive or a send on the local socket (or
// to the secondary) fails, and tears everything down. Reads settings and
// sessionsettings. Returns 1.
int relaysessions(sockethandle client);

#endif
