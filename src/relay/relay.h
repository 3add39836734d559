// The client relay, its teardown, and the spy file that records its traffic.
#ifndef DGRELAY_RELAY_H
#define DGRELAY_RELAY_H

#include "../net/net.h"

#include <cstdio>

enum {
    databuffersize = 2048,  // the largest datagram relayed, either way
    receivebufferbytes = 4 << 20,  // receive buffer asked for on sockets read
    spinpasses = 32,        // passes without a wait after traffic, timeoutms != 0
    spynamesize = 260,      // the spy file's name
    timestampsize = 32,     // the time-stamp text; it is always 29 characters
    spynametries = 100,     // names tried before creating the spy file fails
    spybuffersize = 8192,   // the spy file's stream buffer
};

// Process-wide state of the relay, from its set-up to its teardown.
// primarysock: connected to the primary destination.
// secondarysock: connected to the secondary (only when nosecondary is 0).
extern sockethandle primarysock;
extern sockethandle secondarysock;
// Process-wide state of the spy file: open from openspyfile to closespyfile.
extern FILE *spyfile;

// The client handler: opens the destinations (and the spy file), then relays
// until a wait, receive or send fails. Reads settings. Returns 1.
int relayclient(sockethandle client, void *userdata);

// Releases the destinations and closes the spy file, as settings say which
// are open. Prints only the release operations' lines.
void releaserelay(void);

// Creates a new spy file named after the local time; never reuses an
// existing file. Returns 0, or 1 after printing "Unable to create spy file.\n".
int openspyfile(void);

// Appends one datagram to the spy file in the form settings.rawspyfile
// chooses, then flushes. Prints a line for each write that fails.
void writespydata(const char *data, int length);

// Closes the spy file.
void closespyfile(void);

// The local time as "%a_%b_%d_%Hh%Mmin%Ssec_%Y" in a process-wide buffer, or
// null when the time cannot be converted or formatted.
const char *timestampstr(void);

#endif
