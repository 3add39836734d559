// UDP sockets of either IP family: the calls the relay makes, which print nothing. Each
// failing call keeps its error code at once, so that later calls (printing
// included) cannot overwrite it; lasterrortext, formatsocketerror and
// lasterrorisnetworkanswer read it.
//
// - sockets (sockets.cpp, and sockets_linux.cpp or sockets_windows.cpp):
//   socklibstartup, socklibcleanup, sockopen, socksettimeout, sockattach,
//   socksetreuseport, socksetreceivebuffer, sockignorerefusals, sockdetach,
//   socklocalname, sockpeername, sockshutdown, sockclose, sockkeeperror,
//   lasterrorisnetworkanswer, lasterroranswerclass, lasterrortext,
//   formatsocketerror;
// - addresses (addresses.cpp, and ishostaddress in the sockets file of
//   the system): ipv4address, portnumber, splitwaitlimit, sockaddressparts,
//   sockaddresstext, sockcananswer, socklooksanswerable, isownaddress,
//   ishostaddress, and sameorigin and sameaddress below;
// - names (names.cpp): sockresolve, which reads an address text or looks
//   up a host name;
// - receive (receive_linux.cpp or receive_windows.cpp): socktelllocal,
//   socktelltimes, socktelldrops, sockreceivetrains, socktryrecvmany;
// - send (send_linux.cpp or send_windows.cpp): sockprobeoffload,
//   socksendall;
// - waits (waits_linux.cpp or waits_windows.cpp): waitforreadable and the
//   event set (eventsetopen, eventsetadd, eventsetremove, eventsetwait,
//   eventsetclose).
//
// Result codes: 0 success, 1 failure, 2 timed out.
#ifndef DGRELAY_NET_H
#define DGRELAY_NET_H

#include <cstddef>
#include <cstdint>
#include <cstring>

// The platform's socket handle, widened so one type serves both platforms;
// the invalid handle is all ones.
typedef std::uintptr_t sockethandle;
const sockethandle invalidsocket = ~static_cast<sockethandle>(0);

enum {
    errortextsize = 1024,   // size of errortext
    peeraddresssize = 128,  // room for any socket address the platform returns
    maxwaitsockets = 2,     // the relay waits on (and reads) the client and
                            // the primary
    maxbatch = 32,          // datagrams one batch receive or send takes at most
    nothingpending = -2,    // a receive that does not wait found no datagram
    answertries = 3,        // sends of one datagram to a never-read destination
    maxeventtags = 64,      // ready sockets one wait of an event set reports
    maxdatagramsize = 65527,  // the largest datagram relayed, either way: all
                              // that UDP over IPv6 can carry without
                              // jumbograms
    maxipv4datagramsize = 65507,  // all that UDP over IPv4 can carry
    maxresolved = 8,          // addresses a destination keeps of its lookup
    addresstextsize = 80,     // an address as text, IPv6 in brackets with
                              // a zone: "[ffff:...:ffff%interface]"
    reasonsize = 160,         // what was wrong with an address text
};

// The IP families.
enum addressfamily { familynone = 0, familyv4 = 4, familyv6 = 6 };

// The result codes.
enum { resultsuccess = 0, resultfailure = 1, resulttimedout = 2 };
// Which of a socket's two time limits socksettimeout sets.
enum timelimitkind { receivelimit, sendlimit };
// What sockattach does with the address.
enum attachkind { attachbind, attachconnect };
// Whether an error that reports the network's answer to an earlier datagram
// fails a send (a destination that is read) or is sent through (one that is
// never read).
enum answerkind { answersfail, answerspassed };
// The kinds of the network's answers that a call met, as the callers count
// them: a refusal (port unreachable), a host or network that cannot be
// reached or is prohibited, a datagram larger than the path carries, and
// any other (a parameter problem, an unreachable protocol, ...).
enum netanswerclass {
    netrefused = 0,
    netunreachable = 1,
    nettoobig = 2,
    netother = 3,
    netanswerclasses = 4,
};

// Source address of a received datagram, as the platform wrote it.
struct peeraddress {
    alignas(8) unsigned char bytes[peeraddresssize];
    int length;  // capacity before a receive, actual length after it
};

// An IP address of either family: family, then its 4 (IPv4) or 16 (IPv6)
// bytes in network order, the rest zero; scope is the interface of a
// link-local IPv6 address (0: none, and always 0 for IPv4). All zero: no
// address (familynone). An IPv4 client of a dual-stack socket is IPv4
// here, never a v4-mapped IPv6 address.
struct ipaddress {
    unsigned char family;
    unsigned char bytes[16];
    std::uint32_t scope;
};

// Where a received datagram came from and where it went, as far as the
// platform tells (familynone where it does not): source its sender (an
// IPv4 sender of a dual-stack socket as an IPv4 address, never v4-mapped),
// local the local address a reply must come from, destination the address
// the datagram was sent to, receivedns the system's time of its arrival (ns
// since 1970, UTC).
struct datagramorigin {
    peeraddress source;
    ipaddress local;
    ipaddress destination;
    long long receivedns;
};

// Where the datagrams of a send go: to address (null or of length 0: the
// connected peer) from the local address from (null or familynone: the
// system's choice; platforms that cannot choose ignore it); or, with each
// not null, datagram i to each[i]->source from each[i]->local, on a socket
// that is not connected. An IPv4 address is sent to as such on a
// dual-stack socket too (the platform maps it where it must). answers says
// what the network's answer to an earlier datagram does to the send; each
// answer the send meets adds one to answered[its netanswerclass] (null:
// they are not counted), for the caller to take.
struct sendtarget {
    const peeraddress *address;
    const ipaddress *from;
    const datagramorigin *const *each;
    answerkind answers;
    std::uint64_t *answered;
};

// A destination as looked up once at start: its addresses in the
// resolver's order (count of them, at least one), each with the port.
struct destination {
    int count;
    peeraddress addresses[maxresolved];
};

// What sockresolve found.
enum resolveresult {
    resolvedfine = 0,      // *out holds the addresses
    resolvemalformed = 1,  // the text is no address and no host name
    resolvenotfound = 2,   // a host name the resolver does not know
};

// Whether a and b are the same address (family, bytes and scope).
inline int sameaddress(const ipaddress *a, const ipaddress *b)
{
    return a->family == b->family && a->scope == b->scope &&
           std::memcmp(a->bytes, b->bytes, sizeof a->bytes) == 0;
}

// Whether the length bytes at a and b are the same. The socket addresses
// of either family (16 and 28 bytes) are compared a word at a time, with
// no call: the relay compares the sources of a batch's datagrams.
inline int samebytes(const unsigned char *a, const unsigned char *b, int length)
{
    if (length != 16 && length != 28)
        return std::memcmp(a, b, static_cast<std::size_t>(length)) == 0;
    std::uint64_t x[3] = {0, 0, 0}, y[3] = {0, 0, 0};
    std::uint32_t xt = 0, yt = 0;
    std::memcpy(x, a, 16);
    std::memcpy(y, b, 16);
    if (length == 28) {
        std::memcpy(&x[2], a + 16, 8);
        std::memcpy(&y[2], b + 16, 8);
        std::memcpy(&xt, a + 24, 4);
        std::memcpy(&yt, b + 24, 4);
    }
    return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (xt ^ yt)) == 0;
}

// Whether a and b are the same source sent to the same local address: a
// reply to either goes to the same place, from the same address.
inline int sameorigin(const datagramorigin *a, const datagramorigin *b)
{
    return a == b ||
           (a->source.length == b->source.length &&
            samebytes(a->source.bytes, b->source.bytes, a->source.length) &&
            sameaddress(&a->local, &b->local));
}

// A read set, built once by the caller; waitforreadable fills ready[].
struct waitset {
    int count;
    sockethandle sockets[maxwaitsockets];
    int ready[maxwaitsockets];
};

// Process-wide state of the socket layer.
// errortext: room for formatsocketerror's text, for the callers' messages.
extern char errortext[errortextsize];

// Sockets.

// Starts the socket library once more. Returns 0 or 1.
int socklibstartup(void);
// Gives back one start-up of the socket library. Returns 0 or 1.
int socklibcleanup(void);
// A new UDP socket of family (familyv4 or familyv6), or invalidsocket.
// An IPv6 socket serves IPv6 only until socksetdualstack.
sockethandle sockopen(int family);
// Lets the IPv6 socket s serve IPv4 too (IPV6_V6ONLY off), before it is
// bound. Returns 0 or 1.
int socksetdualstack(sockethandle s);
// Sets the send or the receive time limit. Returns 0 or 1.
int socksettimeout(sockethandle s, timelimitkind which, int limitms);
// Binds or connects s (of a's family) to a. Returns 0 or 1.
int sockattach(sockethandle s, const peeraddress *a, attachkind how);
// Lets other processes bind the same port, the system spreading the
// clients among them (SO_REUSEPORT). Returns 0, or 1 where the platform
// has no such option.
int socksetreuseport(sockethandle s);
// Asks for a receive buffer of bytes on s; the platform may give less.
// Returns 0 or 1.
int socksetreceivebuffer(sockethandle s, int bytes);
// Turns off the report of refusals on later receives and sends, where the
// platform has one (it keeps them otherwise). Returns 0 or 1.
int sockignorerefusals(sockethandle s);
// Keeps the network's answers to the datagrams of a connected socket that
// is never read from ever failing a call on it, and stores in *peer the
// address its sends must name from then on (length 0: none, the socket
// stays connected). Returns 0 or 1.
int sockdetach(sockethandle s, peeraddress *peer);
// The local and the peer address of s. Return 0 or 1.
int socklocalname(sockethandle s, peeraddress *name);
int sockpeername(sockethandle s, peeraddress *name);
// Shuts s down both ways; "not connected" counts as success. Returns 0 or 1.
int sockshutdown(sockethandle s);
// Closes s. Returns 0 or 1.
int sockclose(sockethandle s);
// Keeps the error of the socket call that just failed. Returns 1.
int sockkeeperror(void);
// Whether the last kept error reports the network's answer to a datagram
// sent earlier: refused, or host or network unreachable or prohibited.
int lasterrorisnetworkanswer(void);
// The netanswerclass of the last kept error when it reports the network's
// answer (as lasterrorisnetworkanswer tells), else -1: for a receive that
// failed on one, as a send counts those it meets.
int lasterroranswerclass(void);
// Writes the system's text of the last kept error into buffer. Returns 1, or
// 0 when the system has no text.
int lasterrortext(char *buffer, int size);
// Fills buffer (size bytes, zeroed first) with the one-line system text of
// the last socket error, or "FormatMessage failed. ". Returns buffer.
char *formatsocketerror(char *buffer, int size);

// Addresses.

// The IPv4 address of a dotted-decimal text in network order, as inet_addr
// gives it (all ones when it does not convert).
std::uint32_t ipv4address(const char *text);
// The port of a port text in host order: atoi with 32-bit limits, low 16 bits.
unsigned short portnumber(const char *text);
// Splits a limit in ms into seconds and microseconds, truncating toward zero.
void splitwaitlimit(int limitms, long *seconds, long *microseconds);
// The address and port (host order) of a socket address of either
// family; a v4-mapped IPv6 address gives its IPv4 address. Returns 0, or
// 1 when it is no IP address.
int sockaddressparts(const peeraddress *a, ipaddress *address,
                     unsigned short *port);
// The socket address of address and port (host order) into *a.
void sockaddressof(const ipaddress *address, unsigned short port, peeraddress *a);
// The text of an address, for console lines: dotted decimal for IPv4,
// in brackets for IPv6, with its zone ("[fe80::1%eth0]"); the port is
// the caller's to add after a colon. Writes at most size bytes (room:
// addresstextsize), always terminated.
void sockaddresstext(const ipaddress *address, char *text, int size);
// Whether a reply can be sent to the source of a datagram: a port other
// than 0, and an address that is neither the any-address nor a broadcast
// or multicast one (a broadcast address of the host's networks included).
int sockcananswer(const peeraddress *source);
// Whether sockcananswer may find that a reply can be sent to the source, as
// far as its address and port tell without its probe (sockcananswer opens
// a socket to tell a broadcast address of the host's networks): 0 where
// sockcananswer finds 0 too.
int socklooksanswerable(const peeraddress *source);
// Whether the address is one of this host's: any loopback address, the
// any-address, one its interfaces have (IPv4 or IPv6, v4-mapped ones as
// their IPv4 address), or a multicast group (which loops back once any
// socket of the host joins it). The IPv4 broadcast address is not.
int isownaddress(const ipaddress *address);
// Whether one of this host's interfaces has the address.
int ishostaddress(const ipaddress *address);

// Names.

// Reads text as an address of either family, with port (as portnumber
// reads it), into *out: an IPv4 address as inet_addr reads it (every text
// of digits and dots that it converts stays what it was); an IPv6 address,
// also in brackets, with a zone naming an interface ("fe80::1%eth0");
// else, unless literalonly, a host name of at most 253 characters, looked
// up once by the system's resolver for both families. On failure writes
// what was wrong (what is malformed, or the resolver's reason) into
// reason (room: reasonsize). Returns a resolveresult.
int sockresolve(const char *text, const char *port, int literalonly,
                destination *out, char *reason);

// Receive.

// Asks for the local address of every datagram received on s, where the
// platform can tell it. Returns 0 or 1.
int socktelllocal(sockethandle s);
// Asks for the system's arrival time of every datagram received on s, where
// the platform can tell it. Returns 0 or 1.
int socktelltimes(sockethandle s);
// Asks for the system's count of the datagrams it dropped on s (its
// receive buffer full) with every datagram received on s, where the
// platform can tell it: see socktryrecvmany. Call it before the bind, so
// that the first datagram tells it too. Returns 0, or 1 where the platform
// cannot (Windows).
int socktelldrops(sockethandle s);
// Lets the system hand s trains (UDP receive offload): several datagrams
// of one source in one message, which socktryrecvmany splits into its
// datagrams, each with the train's origin and arrival, in order, so its
// callers see no difference. What a receive takes beyond the caller's
// slots stays with s, handed out first by the next receives on s, and
// makes s readable for waitforreadable and eventsetwait; so call it before
// eventsetadd. Only a few sockets can (the relay's client and primary, or
// the sessions' local one), each with a staging area of a batch of the
// largest datagrams, and only where sockprobeoffload has found that the
// system hands trains over as it should. Returns 1 when s takes trains
// from now on, 0 when the system keeps cutting them into datagrams for it.
int sockreceivetrains(sockethandle s);
// Receives up to count (at most maxbatch) pending datagrams without waiting,
// datagram i into buffers + i * size, its length into lengths[i] and where
// it came from into origins[i] unless origins is null. Returns how
// many, nothingpending when none was pending, or -1 when the first one
// failed. A failure that comes after a datagram is returned by the next
// call on s. Platforms without a batch receive take one datagram a call.
// Unless drops is null, on a socket that socktelldrops asked, sets *drops
// to the system's count of the datagrams dropped on s so far, as it stood
// when the last datagram read that tells it was queued (a 32-bit count
// that wraps; a train tells it as a datagram does); leaves *drops as it
// was when none told it: a datagram queued before any drop tells none.
int socktryrecvmany(sockethandle s, char *buffers, int size, int *lengths,
                    int count, datagramorigin *origins, std::uint32_t *drops);

// Send.

// Finds out, once, whether the system cuts a send into its datagrams
// (segmentation offload) and hands trains over (receive offload) as it
// should; until then neither is used. Call it before the first send and
// before sockreceivetrains.
void sockprobeoffload(void);
// Sends count datagrams in order, datagram i being lengths[i] bytes at
// buffers + i * size (an empty one for a length of 0), a batch at a time
// where the platform can, to *to. An error that reports the network's
// answer to an earlier datagram (a refusal, an unreachable or prohibited
// host or network) fails the send when to->answers is answersfail; with
// answerspassed (a destination that is never read) that datagram is sent
// again, at most answertries times in all, and only an error that every
// try reports is the send's own; either way every answer met is counted
// in to->answered. A datagram longer than UDP over IPv4
// carries (maxipv4datagramsize) fails the send where it is to go to an
// IPv4 address ("Message too long"), as any send the system refuses.
// Stores in *sent how many went out before a failure. Returns 0, 1
// (failed) or 2 (timed out).
int socksendall(sockethandle s, const char *buffers, int size,
                const int *lengths, int count, const sendtarget *to, int *sent);

// Waits.

// Waits until one of the set's sockets is readable (or has an error to
// report), for at most limitms (negative: without limit, 0: no wait).
// Sets ready[]. Returns 0, or 1 on failure.
int waitforreadable(waitset *set, int limitms);
// The event set: one process-wide set of many sockets to wait on, each
// with a tag of the caller's (0 or more), for the sessions. Open and add
// return 0 or 1; remove returns 0 or 1 and is needed before a close only on
// platforms that keep the set themselves.
int eventsetopen(int capacity);
int eventsetadd(sockethandle s, int tag);
int eventsetremove(sockethandle s);
// Waits until sockets of the set are readable (or have an error to
// report), for at most limitms (negative: without limit, 0: no wait), and
// stores up to maxtags (at most maxeventtags) of their tags. Returns how
// many, or -1.
int eventsetwait(int *tags, int maxtags, int limitms);
void eventsetclose(void);

#endif
