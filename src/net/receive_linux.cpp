// The receive on Linux: batches of datagrams with recvmmsg, each with its
// source, the local address it was sent to and its arrival time, and the
// socket's count of drops (SO_RXQ_OVFL); trains
// (UDP_GRO) cut into their datagrams, with what a caller's batch has no
// room for staged for the next receives; the receive offload probe.
#include "native.h"
#include "trains.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <netinet/udp.h>
#include <unistd.h>

#ifndef UDP_GRO
// The socket option that lets UDP trains (receive offload) through whole,
// Linux's number, for C libraries older than the option (Linux 5.0).
#define UDP_GRO 104
#endif

#ifndef SO_RXQ_OVFL
// The socket option that tells the count of a socket's drops with each
// datagram, Linux's number (Linux 2.6.33), for C libraries without it.
#define SO_RXQ_OVFL 40
#endif

enum {
    maxtrainsockets = 2,  // sockets that take trains: the relay's client and
                          // primary, or the sessions' local socket
};

// A socket that takes trains (UDP_GRO): the system may hand it several
// datagrams of one source as one message, their segment size in a control
// message, and the receive splits them. What a receive takes beyond the
// caller's slots waits in room, a message (a train or a single datagram)
// per slot, to be handed out first by the next receives on the socket.
struct trainsocket {
    int used;                           // the entry belongs to s
    sockethandle s;
    int first;                          // the staged message handed out next
    int count;                          // messages staged: first to count - 1
    int next;                           // offset of first's next datagram
    int kepterror;                      // errno of a failure due after the
                                        // staged datagrams (0: none)
    int fromroom;                       // the last read brought trains: the
                                        // next one reads into room at once
    int lengths[maxbatch];              // each staged message's bytes
    int segments[maxbatch];             // its segment size (its length when
                                        // it is one datagram)
    datagramorigin origins[maxbatch];   // where it came from and when
    char room[maxbatch][maxdatagramsize];
};

// Room for a message's IP_PKTINFO and IPV6_PKTINFO (a dual-stack socket
// gets both for an IPv4 datagram), time, segment size and count of drops,
// where the socket asked for them.
union receivecontrol {
    struct cmsghdr header;
    char bytes[CMSG_SPACE(sizeof(struct in_pktinfo)) + CMSG_SPACE(sizeof(struct in6_pktinfo)) +
               CMSG_SPACE(sizeof(struct timespec)) + CMSG_SPACE(sizeof(int)) +
               CMSG_SPACE(sizeof(std::uint32_t))];
};

// The message headers of one receive, and the room they point at.
struct receiveheaders {
    struct mmsghdr messages[maxbatch];
    struct iovec vectors[maxbatch];
    receivecontrol controls[maxbatch];
};

// Process-wide state of the Linux receive.
// trainsockets: the sockets that take trains, with their staged messages
// (maxtrainsockets x maxbatch x maxdatagramsize bytes of room, 4 MB,
// resident only as far as trains fill it).
// trainswork: the probe found that trains arrive as they should.
static trainsocket trainsockets[maxtrainsockets];
static int trainswork;

// Turns a socket option of s on. Returns 0 or 1.
static int turnon(sockethandle s, int level, int option)
{
    int on = 1;
    if (setsockopt(static_cast<int>(s), level, option, &on, sizeof on) != 0)
        return sockkeeperror();
    return 0;
}

int socktelllocal(sockethandle s)
{
    // An IPv6 socket is told both: IPv4 datagrams of a dual-stack socket
    // come with IP_PKTINFO, whose local address a reply to a broadcast
    // must come from.
    int domain = AF_INET;
    socklen_t length = sizeof domain;
    if (getsockopt(static_cast<int>(s), SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0)
        return sockkeeperror();
    if (turnon(s, IPPROTO_IP, IP_PKTINFO) != 0)
        return 1;
    return domain == AF_INET6 ? turnon(s, IPPROTO_IPV6, IPV6_RECVPKTINFO) : 0;
}

int socktelltimes(sockethandle s)
{
    return turnon(s, SOL_SOCKET, SO_TIMESTAMPNS);
}

// The system then puts its count of the socket's drops, as it was when
// the datagram was queued, beside every datagram queued after the first
// drop; those before tell nothing.
int socktelldrops(sockethandle s)
{
    return turnon(s, SOL_SOCKET, SO_RXQ_OVFL);
}

// The train entry of s, or null when s takes single datagrams.
static trainsocket *trainsof(sockethandle s)
{
    for (trainsocket &t : trainsockets)
        if (t.used && t.s == s)
            return &t;
    return nullptr;
}

int holdsstaged(sockethandle s)
{
    const trainsocket *t = trainsof(s);
    if (t == nullptr)
        return notrains;
    return t->first < t->count || t->kepterror != 0;
}

void releasetrains(sockethandle s)
{
    trainsocket *t = trainsof(s);
    if (t != nullptr)
        t->used = 0;
}

// Points count (at most maxbatch) message headers at the receive buffers
// buffers + i * size, each of size bytes, and, unless origins is null, at
// origins[i]'s source and a control message room each; with control set,
// at a control message room even without origins (for the count of
// drops). Returns the count used.
static int fillreceive(receiveheaders *h, char *buffers, int size, int count,
                       datagramorigin *origins, int control)
{
    if (count > maxbatch)
        count = maxbatch;
    memset(h->messages, 0, sizeof h->messages[0] * static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
        h->vectors[i].iov_base = buffers + static_cast<size_t>(i) * size;
        h->vectors[i].iov_len = static_cast<size_t>(size);
        struct msghdr *m = &h->messages[i].msg_hdr;
        m->msg_iov = &h->vectors[i];
        m->msg_iovlen = 1;
        if (origins != nullptr) {
            m->msg_name = origins[i].source.bytes;
            m->msg_namelen = peeraddresssize;
        }
        if (origins != nullptr || control) {
            m->msg_control = h->controls[i].bytes;
            m->msg_controllen = sizeof h->controls[i].bytes;
        }
    }
    return count;
}

// The IPv4 address (network order, 4 bytes at from) as an ipaddress.
static void ipv4of(const void *from, ipaddress *to)
{
    memset(to, 0, sizeof *to);
    to->family = familyv4;
    memcpy(to->bytes, from, 4);
}

// Turns the source of a datagram that came to a dual-stack socket from an
// IPv4 client (a v4-mapped IPv6 address) into the IPv4 socket address it
// is, so that the client is IPv4 everywhere after the receive, replies
// included.
static void unmapsource(peeraddress *source)
{
    ipaddress address;
    unsigned short port;
    if (source->length >= static_cast<int>(sizeof(struct sockaddr_in6)) &&
        reinterpret_cast<const struct sockaddr *>(source->bytes)->sa_family == AF_INET6 &&
        sockaddressparts(source, &address, &port) == 0 && address.family == familyv4)
        sockaddressof(&address, port, source);
}

// Where an IPv6 datagram went, from its IPV6_PKTINFO: the address it was
// sent to, and the local address a reply must come from: that same
// address, with its interface when it is link-local; none for a multicast
// group, which a reply cannot come from (the system then picks one). A
// v4-mapped address is the IPv4 datagram's, told by IP_PKTINFO as well,
// which wins.
static void readv6info(const struct in6_pktinfo *info, datagramorigin *o)
{
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&info->ipi6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&info->ipi6_addr)) {
        if (o->destination.family == familynone) {
            ipv4of(b + 12, &o->destination);
            o->local = o->destination;
        }
        return;
    }
    memset(&o->destination, 0, sizeof o->destination);
    o->destination.family = familyv6;
    memcpy(o->destination.bytes, b, 16);
    if (IN6_IS_ADDR_LINKLOCAL(&info->ipi6_addr))
        o->destination.scope = info->ipi6_ifindex;
    if (b[0] == 0xff)
        memset(&o->local, 0, sizeof o->local);
    else
        o->local = o->destination;
}

// The count of drops of the message m, when it tells one, into *drops.
static void readdrops(struct msghdr *m, std::uint32_t *drops)
{
    for (struct cmsghdr *c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL)
            memcpy(drops, CMSG_DATA(c), sizeof *drops);
}

// What the n received messages of h tell: each one's length (the real
// one, also when longer than its buffer) into lengths[i] and, unless
// origins is null, from its name and control messages where it came from
// into origins[i] (an IPv4 source of a dual-stack socket as IPv4;
// IP_PKTINFO and IPV6_PKTINFO: the local address a reply must come from to
// reach a connected client, and the address it was sent to;
// SO_TIMESTAMPNS: its arrival) and its segment size into segments[i] (from
// UDP_GRO; its length when it is one datagram); unless drops is null, the
// count of drops the last message that has one tells (SO_RXQ_OVFL) into
// *drops, also without origins.
static void readreceived(receiveheaders *h, int n, int *lengths,
                         datagramorigin *origins, int *segments, std::uint32_t *drops)
{
    for (int i = 0; i < n; i++) {
        struct msghdr *m = &h->messages[i].msg_hdr;
        lengths[i] = static_cast<int>(h->messages[i].msg_len);
        // Without its control messages a message is one datagram.
        segments[i] = lengths[i];
        if (origins == nullptr) {
            if (drops != nullptr)
                readdrops(m, drops);
            continue;
        }
        datagramorigin *o = &origins[i];
        o->source.length = static_cast<int>(m->msg_namelen);
        unmapsource(&o->source);
        memset(&o->local, 0, sizeof o->local);
        memset(&o->destination, 0, sizeof o->destination);
        o->receivedns = 0;
        int segment = 0;
        const struct in6_pktinfo *v6info = nullptr;
        struct in6_pktinfo v6room;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                struct in_pktinfo info;
                memcpy(&info, CMSG_DATA(c), sizeof info);
                ipv4of(&info.ipi_spec_dst, &o->local);
                ipv4of(&info.ipi_addr, &o->destination);
            } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                memcpy(&v6room, CMSG_DATA(c), sizeof v6room);
                v6info = &v6room;
            } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                struct timespec at;
                memcpy(&at, CMSG_DATA(c), sizeof at);
                o->receivedns = static_cast<long long>(at.tv_sec) * 1000000000LL +
                                static_cast<long long>(at.tv_nsec);
            } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                memcpy(&segment, CMSG_DATA(c), sizeof segment);
            } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
                       drops != nullptr) {
                memcpy(drops, CMSG_DATA(c), sizeof *drops);
            }
        }
        if (v6info != nullptr)
            readv6info(v6info, o);
        segments[i] = segment > 0 && segment < lengths[i] ? segment : lengths[i];
    }
}

// Hands t's staged datagrams out in order into the caller's slots from
// *filled on, up to count, each with its message's origin (unless origins
// is null). A datagram longer than size is taken and fails: at once when
// it would be the call's first (returns -1), else on the next call.
// Returns 0 or -1.
static int handout(trainsocket *t, char *buffers, int size, int *lengths, int count,
                   datagramorigin *origins, int *filled)
{
    while (t->first < t->count && *filled < count && t->kepterror == 0) {
        int m = t->first;
        int left = t->lengths[m] - t->next;
        int length = left < t->segments[m] ? left : t->segments[m];
        const char *from = t->room[m] + t->next;
        t->next += length;
        if (t->next >= t->lengths[m]) {
            t->first++;
            t->next = 0;
        }
        // A message longer than room (it cannot be: no UDP datagram is) fails too.
        if (length > size || length > maxdatagramsize) {
            t->kepterror = EMSGSIZE;
            break;
        }
        memcpy(buffers + static_cast<size_t>(*filled) * size, from,
               static_cast<size_t>(length));
        lengths[*filled] = length;
        if (origins != nullptr)
            origins[*filled] = t->origins[m];
        (*filled)++;
    }
    if (t->first >= t->count)
        t->first = t->count = 0;
    if (*filled == 0 && t->kepterror != 0) {
        int error = t->kepterror;
        t->kepterror = 0;
        return failwith(error);
    }
    return 0;
}

// Copies the count messages of a read into t's room from its slot first on
// (staging is empty): their bytes as far as room holds them, with lengths,
// segment sizes and origins.
static void stage(trainsocket *t, const char *buffers, int size, const int *lengths,
                  const int *segments, const datagramorigin *origins, int count)
{
    for (int i = 0; i < count; i++) {
        int keep = lengths[i] < maxdatagramsize ? lengths[i] : maxdatagramsize;
        memcpy(t->room[i], buffers + static_cast<size_t>(i) * size, static_cast<size_t>(keep));
        t->lengths[i] = lengths[i];
        t->segments[i] = segments[i];
        t->origins[i] = origins[i];
    }
    t->first = 0;
    t->next = 0;
    t->count = count;
}

// Where a read of a socket that takes trains goes: while the reads bring
// single datagrams, straight into the caller's slots from filled on (no
// copy); the read after one that brought trains, and every read into slots
// smaller than the largest datagram, into t's room, since a train brings
// more datagrams than the slots take.
struct readplace {
    char *buffers;
    int size;
    int *lengths;
    datagramorigin *origins;
    int *segments;
};

// The place of the next read on t (see readplace), the caller's slots from
// filled on; own and segments stand in for what the caller does not keep.
static readplace placeread(trainsocket *t, char *buffers, int size, int *lengths,
                           datagramorigin *origins, int filled,
                           datagramorigin *own, int *segments)
{
    if (t->fromroom || size < maxdatagramsize)
        return {t->room[0], maxdatagramsize, t->lengths, t->origins, t->segments};
    return {buffers + static_cast<size_t>(filled) * size, size, lengths + filled,
            origins != nullptr ? origins + filled : own, segments};
}

// After the read of n messages (or of none: nothingpending, -1) into
// place on t: the single datagrams at the head of a read into the caller's
// slots stay there, the first train and every message after it are
// staged, and the staged datagrams are handed out into the slots left.
// Returns what socktryrecvmany returns.
static int settle(trainsocket *t, const readplace *place, int n, char *buffers, int size,
                  int *lengths, int count, datagramorigin *origins, int filled)
{
    if (place->lengths == t->lengths) {
        if (n > 0) {
            t->first = t->next = 0;
            t->count = n;
        }
    } else {
        int train = 0;
        while (train < n && place->segments[train] == place->lengths[train] &&
               place->lengths[train] <= size)
            train++;
        if (train < n)
            stage(t, place->buffers + static_cast<size_t>(train) * size, size,
                  place->lengths + train, place->segments + train,
                  place->origins + train, n - train);
        if (n > 0)
            filled += train;
    }
    if (n < 0) {
        if (n == nothingpending || filled == 0)
            return filled > 0 ? filled : n;
        // The failure (kept, and still errno) follows the staged
        // datagrams just handed out.
        t->kepterror = errno;
        return filled;
    }
    t->fromroom = 0;
    for (int i = t->first; i < t->count; i++)
        if (t->segments[i] < t->lengths[i])
            t->fromroom = 1;
    if (handout(t, buffers, size, lengths, count, origins, &filled) != 0)
        return -1;
    return filled;
}

int socktryrecvmany(sockethandle s, char *buffers, int size, int *lengths,
                    int count, datagramorigin *origins, std::uint32_t *drops)
{
    if (count > maxbatch)
        count = maxbatch;
    trainsocket *t = trainsof(s);
    int filled = 0;
    datagramorigin own[maxbatch];
    int segments[maxbatch];
    readplace place = {buffers, size, lengths, origins, segments};
    if (t != nullptr) {
        // The staged datagrams first; a read only when slots are left and
        // nothing is staged any more. Names and control messages are
        // always asked for: the segment size comes in one.
        if (handout(t, buffers, size, lengths, count, origins, &filled) != 0)
            return -1;
        if (filled == count || t->count > 0 || t->kepterror != 0)
            return filled;
        place = placeread(t, buffers, size, lengths, origins, filled, own, segments);
    }
    receiveheaders h;
    int asked = fillreceive(&h, place.buffers, place.size, count - filled, place.origins,
                            drops != nullptr);
    // MSG_TRUNC: a message longer than its buffer shows its real length.
    // A socket error met after the first message stays with the socket
    // for the next call. One datagram asked for: recvmsg, which does not
    // look for a second one as recvmmsg does.
    int n;
    if (asked == 1) {
        ssize_t got = recvmsg(static_cast<int>(s), &h.messages[0].msg_hdr,
                              MSG_TRUNC | MSG_DONTWAIT);
        n = got < 0 ? -1 : 1;
        if (got >= 0)
            h.messages[0].msg_len = static_cast<unsigned int>(got);
    } else {
        n = recvmmsg(static_cast<int>(s), h.messages, static_cast<unsigned int>(asked),
                     MSG_TRUNC | MSG_DONTWAIT, nullptr);
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        n = nothingpending;
    else if (n < 0)
        n = (failcall(), -1);
    else
        readreceived(&h, n, place.lengths, place.origins, place.segments, drops);
    if (t != nullptr)
        return settle(t, &place, n, buffers, size, lengths, count, origins, filled);
    if (n < 0)
        return n;
    // Every caller receives into slots of the largest datagram, so none is
    // ever cut. Were one longer than its slot, the system would keep only
    // what fits and the rest would be gone: the receive fails in its place
    // (EMSGSIZE), at once when it is the first, else after the datagrams
    // before it, and it is lost.
    for (int i = 0; i < n; i++)
        if (lengths[i] > size)
            return i > 0 ? i : failwith(EMSGSIZE);
    return n;
}

void probetrains(void)
{
    trainswork = 0;
    char probe[2 * probesegment];
    for (int i = 0; i < 2 * probesegment; i++)
        probe[i] = static_cast<char>('a' + i);
    int receiver = probeexchange(1, probe);
    if (receiver < 0)
        return;
    // Each receive reads one message: the train, or one datagram.
    char got[2 * sizeof probe];
    int lengths[2];
    int segments[2];
    datagramorigin origins[2];
    int n = 0;
    for (; n < 2; n++) {
        receiveheaders h;
        fillreceive(&h, got + n * sizeof probe, sizeof probe, 1, origins + n, 0);
        ssize_t length = recvmsg(receiver, &h.messages[0].msg_hdr, MSG_TRUNC | MSG_DONTWAIT);
        if (length < 0)
            break;
        h.messages[0].msg_len = static_cast<unsigned int>(length);
        readreceived(&h, 1, lengths + n, origins + n, segments + n, nullptr);
    }
    int train = n == 1 && lengths[0] == 2 * probesegment && segments[0] == probesegment;
    int two = n == 2 && lengths[0] == probesegment && lengths[1] == probesegment &&
              segments[0] == probesegment && segments[1] == probesegment &&
              memcmp(got + sizeof probe, probe + probesegment, probesegment) == 0;
    if ((train || two) && memcmp(got, probe, train ? sizeof probe : sizeof probe / 2) == 0)
        trainswork = 1;
    close(receiver);
}

int sockreceivetrains(sockethandle s)
{
    if (trainsof(s) != nullptr)
        return 1;
    trainsocket *t = nullptr;
    for (trainsocket &free : trainsockets)
        if (!free.used && t == nullptr)
            t = &free;
    int on = 1;
    if (t == nullptr || !trainswork ||
        setsockopt(static_cast<int>(s), SOL_UDP, UDP_GRO, &on, sizeof on) != 0)
        return 0;
    t->used = 1;
    t->s = s;
    t->first = t->count = t->next = 0;
    t->kepterror = 0;
    t->fromroom = 0;
    return 1;
}
