// The session table, for the session relay only: the sessions by their
// clients' addresses and ports (open addressing with backward-shift
// deletion, behind a keyed hash whose seed is drawn at set-up, so that a
// sender who picks its source ports cannot make lookups walk the table), a
// list of the open sessions by their last datagram (idle ones end from its
// head), a free list, and the choice of the session to close when the
// table is full. All its memory is taken by tableopen; nothing is allocated
// per datagram. It opens no socket and prints nothing.
#ifndef DGRELAY_SESSIONS_TABLE_H
#define DGRELAY_SESSIONS_TABLE_H

#include "../capture/capture.h"
#include "../net/net.h"

#include <cstdint>

enum {
    nosession = -1,     // no session: an empty slot, the end of a list
    tableseedsize = 16, // bytes of the hash's key
    sessionkeysize = 23, // bytes of a client's key at most: family, the
                         // address's bytes (4 or 16), an IPv6 address's
                         // scope, then the port
};

// One client's session.
struct session {
    sockethandle sock;       // connected to the primary; invalidsocket: free
    datagramorigin client;   // the client, and the local address it sent to
    ipaddress address;       // the client's address (an IPv4 client of a
    unsigned short port;     // dual-stack socket as IPv4) and port: the
                             // session's key
    int answerable;          // replies can be sent to the client
    long long lastms;        // the last datagram either way
    long long fromclient;    // datagrams from the client
    long long toclient;      // replies sent to it
    unsigned int readwake;   // the wake-up that last read its socket
    int older;               // neighbours in the list by last datagram; the
    int newer;               // free sessions are chained through older
    pcapends replyends;      // the replies' addresses in the pcap file
    std::uint32_t drops;     // the count of drops its socket told last
};

// Process-wide state of the table, from tableopen to tableclose; changed
// only by the functions below, read by the relay.
// table: capacity sessions, opencount of them open.
// oldest, newest: the ends of the list of open sessions by last datagram
// (nosession when none is open).
extern session *table;
extern int capacity;
extern int opencount;
extern int oldest;
extern int newest;

// Room for count sessions (at least one) and their slots, hashed under the
// tableseedsize bytes of key; every session free. Returns 0, or 1 when the
// memory cannot be had (tableclose then gives back what was had).
int tableopen(int count, const unsigned char *key);

// Gives the table's memory back, open sessions and all: their sockets are
// the caller's to close before. Does nothing when none is had.
void tableclose(void);

// SipHash with crounds compression and drounds finalization rounds (2 and
// 4 the reference, 1 and 3 the table's) of the length bytes of data under
// the 16-byte key.
std::uint64_t siphash(const unsigned char *key, const unsigned char *data,
                      int length, int crounds, int drounds);

// The first slot to look at for the client at address:port.
unsigned int slotof(const ipaddress *address, unsigned short port);

// The session of the client at address:port, or nosession.
int findsession(const ipaddress *address, unsigned short port);

// The session the next takesession gives, or nosession when all are open.
int nextfree(void);

// Opens the session nextfree names for the client at address:port with its
// last datagram at now: the record is zeroed but for these, found by its
// key from then on and the newest in the list. Returns the session.
int takesession(const ipaddress *address, unsigned short port, long long now);

// Closes open session s: no longer found, out of the list, free again. The
// record keeps its fields until takesession gives it out again.
void dropsession(int s);

// A datagram at now either way keeps session s alive: it becomes the
// newest.
void touchsession(int s, long long now);

// The session to close for a new one when the table is full: the first of
// the oldest evictionscan that its client has sent to once only (a forged
// or passing source), else the oldest; nosession when none is open.
int evictable(void);

#endif
