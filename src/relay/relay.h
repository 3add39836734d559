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
    spyrecordsize = 3 * databuffersize,  // a datagram in the spy file's form:
                                         // 3 characters a byte in hex, 2 at
                                         // most in raw form
};

// Process-wide state of the relay, from its set-up to its teardown.
// primarysock: connected to the primary destination.
// secondarysock: connected to the secondary (only when nosecondary is 0).
extern sockethandle primarysock;
extern sockethandle secondarysock;
// Process-wide state of the spy file: its descriptor, open (not -1) from
// openspyfile to closespyfile.
extern int spyfile;

// The client handler: opens the destinations (and the spy file), then relays
// until a wait, receive or send fails. Reads settings. Returns 1.
int relayclient(sockethandle client, void *userdata);

// Releases the destinations and closes the spy file, as settings say which
// are open. Prints only the release operations' lines.
void releaserelay(void);

// Whether the settings make a destination of the relay's own local port on
// an address of this host, where every datagram would come back to the
// relay without end. Returns 0, or 1 after naming that destination.
int checkdestinations(void);

// Creates a new spy file named after the local time; never reuses an
// existing file. Returns 0, or 1 after printing "Unable to create spy file.\n".
int openspyfile(void);

// Appends one datagram (at most databuffersize bytes) to the spy file in
// the form settings.rawspyfile chooses, whole or not at all: when it cannot
// be written whole, the file is cut back to the datagram before it and
// "fflush() failed.\n" printed once. Later datagrams are written again as
// soon as they fit.
void writespydata(const char *data, int length);

// Formats length bytes as the spy file holds them, raw (nonzero) or as hex
// text, into record (room: spyrecordsize). Returns the characters written.
int formatspydata(const char *data, int length, int raw, char *record);

// Closes the spy file.
void closespyfile(void);

// The local time as "%a_%b_%d_%Hh%Mmin%Ssec_%Y" in a process-wide buffer, or
// null when the time cannot be converted or formatted.
const char *timestampstr(void);

#endif
