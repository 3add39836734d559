// The socket primitives on POSIX systems.
#include "net.h"

#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <ctime>
#include <unistd.h>

enum {
    gsotablesize = 4096,  // descriptors whose offload state is kept
    gsonever = -1,        // a socket that sends no runs
    maxsegments = 64,     // datagrams the system cuts one message into
    ipudpheaders = 28,    // the IPv4 and UDP headers of a datagram
    probesegment = 8,     // the segments of the offload probe
    maxtrainsockets = 2,  // sockets that take trains: the relay's client and
                          // primary, or the sessions' local socket
    notag = -1,           // a train socket that is not in the event set
};

#ifndef UDP_GRO
// The socket option that lets UDP trains (receive offload) through whole,
// Linux's number, for C libraries older than the option (Linux 5.0).
#define UDP_GRO 104
#endif

// What the offload probe found.
enum offloadstate { offloadunknown, offloadyes, offloadno };

// A socket that takes trains (UDP_GRO): the system may hand it several
// datagrams of one source as one message, their segment size in a control
// message, and the receive splits them. What a receive takes beyond the
// caller's slots waits in room, a message (a train or a single datagram)
// per slot, to be handed out first by the next receives on the socket.
struct trainsocket {
    int used;                           // the entry belongs to s
    sockethandle s;
    int tag;                            // s's tag in the event set, or notag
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

// Process-wide state of the platform file.
// lasterror: errno of the last failing socket call, kept at once.
// toolong: the sockets whose batch receive met a datagram longer than the
// buffer after other datagrams (invalidsocket in a free slot); the next
// batch receive on each of them fails.
// events: the epoll set of the sessions, -1 when closed.
static int lasterror;
static sockethandle toolong[maxwaitsockets] = {invalidsocket, invalidsocket};
// gsolimit: the segmentation offload state of a socket, by descriptor: the
// longest segment a run may have (0: not known yet, gsonever: no runs at
// all). Descriptors past the table send one datagram per message.
// offload: whether the system cuts runs as it should (offloadworks).
static int events = -1;
static int gsolimit[gsotablesize];
static offloadstate offload = offloadunknown;
// trainsockets: the sockets that take trains, with their staged messages
// (maxtrainsockets x maxbatch x maxdatagramsize bytes of room, 4 MB,
// resident only as far as trains fill it).
// receiveoffload: whether trains arrive as they should (trainsarrive).
static trainsocket trainsockets[maxtrainsockets];
static offloadstate receiveoffload = offloadunknown;

// The errors Linux gives a UDP socket for the ICMP answers to its datagrams:
// port unreachable; host and net unreachable, prohibited or filtered;
// host unknown or down; protocol unreachable.
static const int networkanswers[] = {ECONNREFUSED, EHOSTUNREACH, ENETUNREACH,
                                     EHOSTDOWN,    ENONET,       ENOPROTOOPT};

// Keep errno of the call that just failed: -1 and 1 are the two failure
// results of the calls here.
static int fail(void)
{
    lasterror = errno;
    return -1;
}

int sockkeeperror(void)
{
    lasterror = errno;
    return 1;
}

static int fd(sockethandle s)
{
    return static_cast<int>(s);
}

// The train entry of s, or null when s takes single datagrams.
static trainsocket *trainsof(sockethandle s)
{
    for (trainsocket &t : trainsockets)
        if (t.used && t.s == s)
            return &t;
    return nullptr;
}

// Whether a receive on s has something without asking the system: staged
// datagrams, or a failure kept for it.
static int holds(sockethandle s)
{
    const trainsocket *t = trainsof(s);
    return t != nullptr && (t->first < t->count || t->kepterror != 0);
}

// There is no socket library to start or release on POSIX.
int socklibstartup(void)
{
    return 0;
}

int socklibcleanup(void)
{
    return 0;
}

sockethandle sockopen(void)
{
    int s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s < 0) {
        fail();
        return invalidsocket;
    }
    // Datagrams go out without "don't fragment": a router before a link
    // with a smaller MTU then fragments them instead of dropping them with
    // an ICMP answer, which would also fail the next call on a connected
    // socket with "Message too long". Best effort: a system without the
    // option has no such answers.
    int never = IP_PMTUDISC_DONT;
    setsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER, &never, sizeof never);
    return static_cast<sockethandle>(s);
}

int socksettimeout(sockethandle s, timelimitkind which, int limitms)
{
    long seconds, microseconds;
    splitwaitlimit(limitms, &seconds, &microseconds);
    struct timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = microseconds;
    if (setsockopt(fd(s), SOL_SOCKET, which == sendlimit ? SO_SNDTIMEO : SO_RCVTIMEO,
                   &tv, sizeof tv) != 0)
        return sockkeeperror();
    return 0;
}

// Linux reports refusals only on connected sockets, and the relay handles
// them where they occur: nothing to turn off.
int sockignorerefusals(sockethandle s)
{
    (void)s;
    return 0;
}

// Linux gives the ICMP answers to a socket's datagrams (a refusal, an
// unreachable or prohibited host, a parameter problem, forged ones too) to
// connected sockets only: dissolving the connection keeps every one of them
// away, and the sends name the peer instead.
int sockdetach(sockethandle s, peeraddress *peer)
{
    if (sockpeername(s, peer) != 0)
        return 1;
    struct sockaddr none;
    memset(&none, 0, sizeof none);
    none.sa_family = AF_UNSPEC;
    if (connect(fd(s), &none, sizeof none) != 0)
        return sockkeeperror();
    return 0;
}

// Turns a socket option of s on. Returns 0 or 1.
static int turnon(sockethandle s, int level, int option)
{
    int on = 1;
    if (setsockopt(fd(s), level, option, &on, sizeof on) != 0)
        return sockkeeperror();
    return 0;
}

int socktelllocal(sockethandle s)
{
    return turnon(s, IPPROTO_IP, IP_PKTINFO);
}

int socktelltimes(sockethandle s)
{
    return turnon(s, SOL_SOCKET, SO_TIMESTAMPNS);
}

int ishostaddress(std::uint32_t address)
{
    struct ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0)
        return 0;
    int found = 0;
    for (struct ifaddrs *a = all; a != nullptr && !found; a = a->ifa_next)
        if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET) {
            struct sockaddr_in in;
            memcpy(&in, a->ifa_addr, sizeof in);
            found = in.sin_addr.s_addr == address;
        }
    freeifaddrs(all);
    return found;
}

int sockshutdown(sockethandle s)
{
    if (shutdown(fd(s), SHUT_RDWR) != 0 && errno != ENOTCONN)
        return sockkeeperror();
    return 0;
}

int sockclose(sockethandle s)
{
    // A later socket may get the same number.
    if (fd(s) >= 0 && fd(s) < gsotablesize)
        gsolimit[fd(s)] = 0;
    trainsocket *t = trainsof(s);
    if (t != nullptr)
        t->used = 0;
    if (close(fd(s)) != 0)
        return sockkeeperror();
    return 0;
}

// Points count (at most maxbatch) message headers at the receive buffers
// buffers + i * size, each of size bytes. Returns the count used.
static int batchmessages(struct mmsghdr *messages, struct iovec *vectors,
                         char *buffers, int size, int count)
{
    if (count > maxbatch)
        count = maxbatch;
    memset(messages, 0, sizeof messages[0] * static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
        vectors[i].iov_base = buffers + static_cast<size_t>(i) * size;
        vectors[i].iov_len = static_cast<size_t>(size);
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    return count;
}

// The slot of s in toolong, or of a free one (s invalidsocket).
static int toolongslot(sockethandle s)
{
    for (int i = 0; i < maxwaitsockets; i++)
        if (toolong[i] == s)
            return i;
    return -1;
}

// What a message's control messages tell: from IP_PKTINFO the local
// address a reply must come from to reach a connected client and the
// address it was sent to, from SO_TIMESTAMPNS its arrival, from UDP_GRO the
// segment size of a train (*segment, 0 when it is none).
static void readcontrols(struct msghdr *header, datagramorigin *origin, int *segment)
{
    origin->local = 0;
    origin->destination = 0;
    origin->receivedns = 0;
    *segment = 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(header); c != nullptr;
         c = CMSG_NXTHDR(header, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            struct in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof info);
            origin->local = info.ipi_spec_dst.s_addr;
            origin->destination = info.ipi_addr.s_addr;
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            struct timespec at;
            memcpy(&at, CMSG_DATA(c), sizeof at);
            origin->receivedns = static_cast<long long>(at.tv_sec) * 1000000000LL +
                                 static_cast<long long>(at.tv_nsec);
        } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int size = 0;
            memcpy(&size, CMSG_DATA(c), sizeof size);
            *segment = size;
        }
    }
}

// Room for a message's IP_PKTINFO, time and segment size, where the socket
// asked for them.
union receivecontrol {
    struct cmsghdr header;
    char bytes[CMSG_SPACE(sizeof(struct in_pktinfo)) +
               CMSG_SPACE(sizeof(struct timespec)) + CMSG_SPACE(sizeof(int))];
};

// Receives up to count (at most maxbatch) pending messages without
// waiting, message i into buffers + i * size, its length (the real one,
// also when longer than size) into lengths[i] and, unless origins is null,
// where it came from into origins[i] and its segment size into
// segments[i] (its length when it is one datagram). Returns how many,
// nothingpending, or -1 (errno kept).
static int receivemessages(int s, char *buffers, int size, int *lengths, int count,
                           datagramorigin *origins, int *segments)
{
    struct mmsghdr messages[maxbatch];
    struct iovec vectors[maxbatch];
    receivecontrol controls[maxbatch];
    count = batchmessages(messages, vectors, buffers, size, count);
    if (origins != nullptr)
        for (int i = 0; i < count; i++) {
            messages[i].msg_hdr.msg_name = origins[i].source.bytes;
            messages[i].msg_hdr.msg_namelen = peeraddresssize;
            messages[i].msg_hdr.msg_control = controls[i].bytes;
            messages[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
        }
    // MSG_TRUNC: a message longer than its buffer shows its real length.
    // A socket error met after the first message stays with the socket
    // for the next call.
    // One datagram asked for: recvmsg, which does not look for a second
    // one as recvmmsg does.
    int n;
    if (count == 1) {
        ssize_t got = recvmsg(s, &messages[0].msg_hdr, MSG_TRUNC | MSG_DONTWAIT);
        n = got < 0 ? -1 : 1;
        if (got >= 0)
            messages[0].msg_len = static_cast<unsigned int>(got);
    } else {
        n = recvmmsg(s, messages, static_cast<unsigned int>(count),
                     MSG_TRUNC | MSG_DONTWAIT, nullptr);
    }
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? nothingpending : fail();
    for (int i = 0; i < n; i++) {
        lengths[i] = static_cast<int>(messages[i].msg_len);
        if (origins == nullptr)
            continue;
        origins[i].source.length = static_cast<int>(messages[i].msg_hdr.msg_namelen);
        int segment = 0;
        readcontrols(&messages[i].msg_hdr, &origins[i], &segment);
        segments[i] = segment > 0 && segment < lengths[i] ? segment : lengths[i];
    }
    return n;
}

// The receive of a socket that takes single datagrams (socktryrecvmany).
static int receivesingles(sockethandle s, char *buffers, int size, int *lengths,
                          int count, datagramorigin *origins)
{
    int slot = toolongslot(s);
    if (slot >= 0) {
        toolong[slot] = invalidsocket;
        lasterror = EMSGSIZE;
        return -1;
    }
    int segments[maxbatch];
    int n = receivemessages(fd(s), buffers, size, lengths, count, origins, segments);
    for (int i = 0; i < n; i++) {
        if (lengths[i] <= size)
            continue;
        if (i == 0) {
            lasterror = EMSGSIZE;
            return -1;
        }
        // The datagrams before it are taken; the next call fails. With no
        // free slot (it cannot happen with the relay's two sockets) the
        // failure comes at once and those datagrams go with it.
        slot = toolongslot(invalidsocket);
        if (slot < 0) {
            lasterror = EMSGSIZE;
            return -1;
        }
        toolong[slot] = s;
        return i;
    }
    return n;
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
        // A message longer than room (it cannot be, with IPv4) fails too.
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
        lasterror = t->kepterror;
        t->kepterror = 0;
        return -1;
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

// The receive of a socket that takes trains (socktryrecvmany): the staged
// datagrams first; then, when slots are left and nothing is staged any
// more, a read from the system. While the reads bring single datagrams
// they go straight into the caller's slots (no copy); the first train of a
// read and every message after it go into room and out again from there,
// and so does the read after one that brought trains, since a train
// brings more datagrams than the slots take.
static int receivetrains(trainsocket *t, char *buffers, int size, int *lengths,
                         int count, datagramorigin *origins)
{
    if (count > maxbatch)
        count = maxbatch;
    int filled = 0;
    if (handout(t, buffers, size, lengths, count, origins, &filled) != 0)
        return -1;
    if (filled == count || t->count > 0 || t->kepterror != 0)
        return filled;
    // Names and control messages are always asked for: the segment size
    // comes in one.
    int n;
    if (t->fromroom || size < maxdatagramsize) {
        n = receivemessages(fd(t->s), t->room[0], maxdatagramsize, t->lengths,
                            count - filled, t->origins, t->segments);
        if (n > 0) {
            t->first = t->next = 0;
            t->count = n;
        }
    } else {
        datagramorigin own[maxbatch];
        int segments[maxbatch];
        char *slots = buffers + static_cast<size_t>(filled) * size;
        datagramorigin *into = origins != nullptr ? origins + filled : own;
        n = receivemessages(fd(t->s), slots, size, lengths + filled, count - filled,
                            into, segments);
        int train = 0;
        while (train < n && segments[train] == lengths[filled + train] &&
               lengths[filled + train] <= size)
            train++;
        if (train < n)
            stage(t, slots + static_cast<size_t>(train) * size, size,
                  lengths + filled + train, segments + train, into + train, n - train);
        if (n > 0)
            filled += train;
    }
    if (n < 0) {
        if (n == nothingpending || filled == 0)
            return filled > 0 ? filled : n;
        // The failure follows the staged datagrams just handed out.
        t->kepterror = lasterror;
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
                    int count, datagramorigin *origins)
{
    trainsocket *t = trainsof(s);
    if (t != nullptr)
        return receivetrains(t, buffers, size, lengths, count, origins);
    return receivesingles(s, buffers, size, lengths, count, origins);
}

// The longest segment that runs on s may have: from the path's MTU on a
// connected socket, asked once, else the largest datagram (the system
// refuses a run whose segments its route cannot carry, and the run then
// goes again one datagram per message).
static int segmentlimit(int s)
{
    if (s < 0 || s >= gsotablesize)
        return gsonever;
    if (gsolimit[s] == 0) {
        int mtu = 0;
        socklen_t length = sizeof mtu;
        if (getsockopt(s, IPPROTO_IP, IP_MTU, &mtu, &length) == 0 &&
            mtu > ipudpheaders)
            gsolimit[s] = mtu - ipudpheaders;
        else
            gsolimit[s] = maxdatagramsize;
    }
    return gsolimit[s];
}

// How many datagrams from first on make one run: equal lengths of 1 to
// limit bytes, the last one possibly shorter (but not empty), no more than
// the system's segment count nor, all together, than one datagram's room.
static int runlength(const int *lengths, int first, int count, int limit)
{
    int segment = lengths[first];
    if (segment <= 0 || segment > limit)
        return 1;
    int run = 1;
    long total = segment;
    while (first + run < count && run < maxsegments &&
           total + lengths[first + run] <= maxdatagramsize &&
           lengths[first + run] > 0 && lengths[first + run] <= segment) {
        total += lengths[first + run];
        run++;
        if (lengths[first + run - 1] < segment)
            break;
    }
    return run;
}

// Room for a message's control messages: the source address and the
// segment size.
union sendcontrol {
    struct cmsghdr header;
    char bytes[CMSG_SPACE(sizeof(struct in_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t))];
};

// Fills the control messages of one message: the source from (unless 0)
// and the segment size (unless 0). Returns their length.
static size_t fillcontrol(sendcontrol *control, std::uint32_t from, int segment)
{
    memset(control, 0, sizeof *control);
    struct msghdr room;
    memset(&room, 0, sizeof room);
    room.msg_control = control->bytes;
    room.msg_controllen = sizeof control->bytes;
    struct cmsghdr *c = CMSG_FIRSTHDR(&room);
    size_t used = 0;
    if (from != 0) {
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
        struct in_pktinfo info;
        memset(&info, 0, sizeof info);
        info.ipi_spec_dst.s_addr = from;
        memcpy(CMSG_DATA(c), &info, sizeof info);
        used += CMSG_SPACE(sizeof(struct in_pktinfo));
        c = CMSG_NXTHDR(&room, c);
    }
    if (segment != 0) {
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        std::uint16_t size = static_cast<std::uint16_t>(segment);
        memcpy(CMSG_DATA(c), &size, sizeof size);
        used += CMSG_SPACE(sizeof(std::uint16_t));
    }
    return used;
}

// The two probes' exchange: a socket of this process on the loopback
// address (with UDP_GRO when trains is set) and a sender, which sends it
// probe, 2 * probesegment bytes, as one message cut into two segments
// (UDP_SEGMENT). Returns the receiving socket with the message sent to it
// (the caller reads and closes it; loopback delivery is done by the time
// the send returns), or -1 when any step failed.
static int probeexchange(int trains, const char *probe)
{
    int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof to;
    int on = 1;
    int sent = 0;
    if (receiver >= 0 && sender >= 0 &&
        (!trains || setsockopt(receiver, SOL_UDP, UDP_GRO, &on, sizeof on) == 0) &&
        bind(receiver, reinterpret_cast<struct sockaddr *>(&to), sizeof to) == 0 &&
        getsockname(receiver, reinterpret_cast<struct sockaddr *>(&to), &length) == 0) {
        struct iovec vector;
        vector.iov_base = const_cast<char *>(probe);
        vector.iov_len = 2 * probesegment;
        struct msghdr message;
        memset(&message, 0, sizeof message);
        message.msg_name = &to;
        message.msg_namelen = sizeof to;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        sendcontrol control;
        message.msg_control = control.bytes;
        message.msg_controllen = fillcontrol(&control, 0, probesegment);
        sent = sendmsg(sender, &message, 0) == 2 * static_cast<ssize_t>(probesegment);
    }
    if (sender >= 0)
        close(sender);
    if (!sent && receiver >= 0) {
        close(receiver);
        receiver = -1;
    }
    return sent ? receiver : -1;
}

// Whether the system cuts a send with UDP_SEGMENT into its datagrams as it
// should: two segments sent as one to a socket of this process on the
// loopback address must arrive as two datagrams. A system without the
// option refuses the send; an emulator that passes the control message on
// in the wrong byte order delivers one datagram. Asked once.
static int offloadworks(void)
{
    if (offload != offloadunknown)
        return offload == offloadyes;
    offload = offloadno;
    char probe[2 * probesegment];
    memset(probe, 'p', sizeof probe);
    int receiver = probeexchange(0, probe);
    if (receiver < 0)
        return 0;
    char got[sizeof probe];
    int datagrams = 0;
    while (datagrams < 2 && recv(receiver, got, sizeof got, MSG_DONTWAIT) == probesegment)
        datagrams++;
    if (datagrams == 2)
        offload = offloadyes;
    close(receiver);
    return offload == offloadyes;
}

// Whether the system hands a socket with UDP_GRO a train as it should: the
// probe's two segments must arrive as one train of both with that segment
// size, or as two datagrams of it. A system without the options refuses
// them or delivers something else; so does an emulator that passes the
// control messages on in the wrong byte order. Asked once.
static int trainsarrive(void)
{
    if (receiveoffload != offloadunknown)
        return receiveoffload == offloadyes;
    receiveoffload = offloadno;
    char probe[2 * probesegment];
    for (int i = 0; i < 2 * probesegment; i++)
        probe[i] = static_cast<char>('a' + i);
    int receiver = probeexchange(1, probe);
    if (receiver < 0)
        return 0;
    // Each receive reads one message: the train, or one datagram.
    char got[2 * sizeof probe];
    int lengths[2];
    int segments[2];
    datagramorigin origins[2];
    int n = 0;
    while (n < 2 && receivemessages(receiver, got + n * sizeof probe, sizeof probe,
                                    lengths + n, 1, origins + n, segments + n) == 1)
        n++;
    int train = n == 1 && lengths[0] == 2 * probesegment && segments[0] == probesegment;
    int two = n == 2 && lengths[0] == probesegment && lengths[1] == probesegment &&
              segments[0] == probesegment && segments[1] == probesegment &&
              memcmp(got + sizeof probe, probe + probesegment, probesegment) == 0;
    if ((train || two) && memcmp(got, probe, train ? sizeof probe : sizeof probe / 2) == 0)
        receiveoffload = offloadyes;
    close(receiver);
    return receiveoffload == offloadyes;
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
    if (t == nullptr || !trainsarrive() ||
        setsockopt(fd(s), SOL_UDP, UDP_GRO, &on, sizeof on) != 0)
        return 0;
    t->used = 1;
    t->s = s;
    t->tag = notag;
    t->first = t->count = t->next = 0;
    t->kepterror = 0;
    t->fromroom = 0;
    return 1;
}

// Sends the datagrams as messages: each run of equal lengths as one message
// that the system cuts into its datagrams (segmentation offload), where
// runs are allowed (gso). Every datagram goes to address from from, or,
// with each not null, datagram i to each[i]->source from each[i]->local,
// a run then never spanning two destinations. Returns how many datagrams
// went out, or -1 when the first message failed.
static int sendmessages(int s, const char *buffers, int size,
                        const int *lengths, int count,
                        const peeraddress *address, std::uint32_t from,
                        const datagramorigin *const *each, int gso)
{
    struct mmsghdr messages[maxbatch];
    struct iovec vectors[maxbatch];
    sendcontrol controls[maxbatch];
    int runs[maxbatch];
    if (count > maxbatch)
        count = maxbatch;
    int limit = gso && offloadworks() ? segmentlimit(s) : gsonever;
    memset(messages, 0, sizeof messages[0] * static_cast<size_t>(count));
    int m = 0;
    for (int i = 0; i < count; m++) {
        const peeraddress *to = address;
        std::uint32_t source = from;
        int end = count;
        if (each != nullptr) {
            to = &each[i]->source;
            source = each[i]->local;
            end = i + 1;
            // Datagrams to the same address from the same local address
            // may share a run.
            while (end < count && sameorigin(each[i], each[end]))
                end++;
        }
        int run = limit > 0 ? runlength(lengths, i, end, limit) : 1;
        for (int k = 0; k < run; k++) {
            vectors[i + k].iov_base =
                const_cast<char *>(buffers) + static_cast<size_t>(i + k) * size;
            vectors[i + k].iov_len = static_cast<size_t>(lengths[i + k]);
        }
        struct msghdr *h = &messages[m].msg_hdr;
        h->msg_iov = &vectors[i];
        h->msg_iovlen = static_cast<size_t>(run);
        if (to != nullptr) {
            h->msg_name = const_cast<unsigned char *>(to->bytes);
            h->msg_namelen = static_cast<socklen_t>(to->length);
        }
        size_t used = fillcontrol(&controls[m], source, run > 1 ? lengths[i] : 0);
        if (used > 0) {
            h->msg_control = controls[m].bytes;
            h->msg_controllen = used;
        }
        runs[m] = run;
        i += run;
    }
    int n = sendmmsg(s, messages, static_cast<unsigned int>(m), 0);
    if (n < 0)
        return -1;
    int sent = 0;
    for (int k = 0; k < n && k < m; k++)
        sent += runs[k];
    return sent;
}

// The send of socksendmany and socksendeach: sendmessages with runs, and
// again without them where the system refuses a run.
static int sendbatch(sockethandle s, const char *buffers, int size,
                     const int *lengths, int count, const peeraddress *address,
                     std::uint32_t from, const datagramorigin *const *each)
{
    // One datagram without a local address to send from: send or sendto,
    // which take no message header to copy in.
    if (count == 1 && each == nullptr && from == 0) {
        int one = address != nullptr ? socksendto(s, buffers, lengths[0], address)
                                     : socksend(s, buffers, lengths[0]);
        return one < 0 ? -1 : 1;
    }
    int n = sendmessages(fd(s), buffers, size, lengths, count, address, from,
                         each, 1);
    if (n >= 0)
        return n;
    // A run the system or the device refuses (a route that cannot carry
    // its segments: EINVAL or EMSGSIZE, as the kernel's version has it; no
    // offload: EIO or EOPNOTSUPP): nothing of it went out. The socket sends
    // runs of shorter segments only, or none, from then on, and this one
    // goes again one datagram per message.
    int refused = errno;
    int toolarge = refused == EINVAL || refused == EMSGSIZE;
    if ((toolarge || refused == EIO || refused == EOPNOTSUPP) &&
        fd(s) < gsotablesize && gsolimit[fd(s)] != gsonever) {
        gsolimit[fd(s)] = toolarge && lengths[0] > 1 ? lengths[0] - 1 : gsonever;
        n = sendmessages(fd(s), buffers, size, lengths, count, address, from,
                         each, 0);
        if (n >= 0)
            return n;
    } else {
        errno = refused;
    }
    return fail();
}

int socksendmany(sockethandle s, const char *buffers, int size,
                 const int *lengths, int count, const peeraddress *address,
                 std::uint32_t from)
{
    return sendbatch(s, buffers, size, lengths, count, address, from, nullptr);
}

int socksendeach(sockethandle s, const char *buffers, int size,
                 const int *lengths, int count, const datagramorigin *const *to)
{
    return sendbatch(s, buffers, size, lengths, count, nullptr, 0, to);
}

int waitforreadable(waitset *set, int limitms)
{
    struct pollfd fds[maxwaitsockets];
    int held = 0;
    for (int i = 0; i < set->count; i++) {
        fds[i].fd = fd(set->sockets[i]);
        fds[i].events = POLLIN;
        fds[i].revents = 0;
        held |= holds(set->sockets[i]);
    }
    // A socket with staged datagrams is readable now: the poll only looks
    // at the others.
    if (held)
        limitms = 0;
    int n;
    do
        n = poll(fds, static_cast<nfds_t>(set->count), limitms < 0 ? -1 : limitms);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return sockkeeperror();
    // An error or hang-up counts as readable: the receive then reports it.
    for (int i = 0; i < set->count; i++)
        set->ready[i] = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0 ||
                        holds(set->sockets[i]);
    return 0;
}

int lasterrorisnetworkanswer(void)
{
    for (int answer : networkanswers)
        if (lasterror == answer)
            return 1;
    return 0;
}

int lasterrortext(char *buffer, int size)
{
    const char *text = strerror(lasterror);
    if (text == nullptr || *text == '\0' || size <= 0)
        return 0;
    strncpy(buffer, text, static_cast<size_t>(size) - 1);
    buffer[size - 1] = '\0';
    return 1;
}

int socksetreuseport(sockethandle s)
{
    return turnon(s, SOL_SOCKET, SO_REUSEPORT);
}

// epoll keeps the set in the kernel: a wait costs nothing per socket that
// is quiet.
int eventsetopen(int capacity)
{
    (void)capacity;
    events = epoll_create1(EPOLL_CLOEXEC);
    return events < 0 ? sockkeeperror() : 0;
}

int eventsetadd(sockethandle s, int tag)
{
    struct epoll_event e;
    memset(&e, 0, sizeof e);
    e.events = EPOLLIN;
    e.data.u32 = static_cast<std::uint32_t>(tag);
    if (epoll_ctl(events, EPOLL_CTL_ADD, fd(s), &e) != 0)
        return sockkeeperror();
    trainsocket *t = trainsof(s);
    if (t != nullptr)
        t->tag = tag;
    return 0;
}

int eventsetremove(sockethandle s)
{
    struct epoll_event e;
    memset(&e, 0, sizeof e);
    trainsocket *t = trainsof(s);
    if (t != nullptr)
        t->tag = notag;
    if (epoll_ctl(events, EPOLL_CTL_DEL, fd(s), &e) != 0)
        return sockkeeperror();
    return 0;
}

int eventsetwait(int *tags, int maxtags, int limitms)
{
    struct epoll_event ready[maxeventtags];
    if (maxtags > maxeventtags)
        maxtags = maxeventtags;
    // The sockets of the set with staged datagrams are readable now, which
    // epoll cannot see: they come first, and the wait only looks.
    int held = 0;
    for (const trainsocket &t : trainsockets)
        if (t.used && t.tag != notag && holds(t.s) && held < maxtags)
            tags[held++] = t.tag;
    if (held == maxtags)
        return held;
    int n;
    do
        n = epoll_wait(events, ready, maxtags - held, held > 0 ? 0 : limitms < 0 ? -1 : limitms);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return fail();
    int found = held;
    for (int i = 0; i < n; i++) {
        int tag = static_cast<int>(ready[i].data.u32);
        int seen = 0;
        for (int k = 0; k < held; k++)
            seen |= tags[k] == tag;
        if (!seen)
            tags[found++] = tag;
    }
    return found;
}

void eventsetclose(void)
{
    for (trainsocket &t : trainsockets)
        t.tag = notag;
    if (events >= 0)
        close(events);
    events = -1;
}
