// The send on Linux: batches of datagrams with sendmmsg, runs of equal
// lengths as one message that the system cuts into its datagrams
// (segmentation offload, UDP_SEGMENT), each from a local address of the
// caller's choice; the offload probes.
#include "native.h"
#include "trains.h"

#include <cerrno>
#include <cstring>
#include <netinet/udp.h>
#include <unistd.h>

enum {
    gsotablesize = 4096,  // descriptors whose offload state is kept
    gsonever = -1,        // a socket that sends no runs
    maxsegments = 64,     // datagrams the system cuts one message into
    ipudpheaders = 28,    // the IPv4 and UDP headers of a datagram
    ipv6udpheaders = 48,  // the IPv6 and UDP headers of a datagram
};

// Room for a message's control messages: the source address (of one
// family) and the segment size.
union sendcontrol {
    struct cmsghdr header;
    char bytes[CMSG_SPACE(sizeof(struct in6_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t))];
};

// The message headers of one send, and the datagrams of each message.
struct sendheaders {
    struct mmsghdr messages[maxbatch];
    struct iovec vectors[maxbatch];
    sendcontrol controls[maxbatch];
    int runs[maxbatch];
};

// Process-wide state of the Linux send.
// gsolimit: the segmentation offload state of a socket, by descriptor: the
// longest segment a run may have (0: not known yet, gsonever: no runs at
// all). Descriptors past the table send one datagram per message.
// gsolargest: the most that a run of a connected socket may carry in all,
// by descriptor, set with gsolimit: one datagram's room in the socket's
// family.
// segmentswork: the probe found that the system cuts runs as it should.
// probed: sockprobeoffload has run.
static int gsolimit[gsotablesize];
static int gsolargest[gsotablesize];
static int segmentswork;
static int probed;

void releasesegments(sockethandle s)
{
    int fd = static_cast<int>(s);
    if (fd >= 0 && fd < gsotablesize)
        gsolimit[fd] = gsolargest[fd] = 0;
}

// The longest segment that runs on s may have: from the path's MTU on a
// connected socket, asked once, else the largest datagram (the system
// refuses a run whose segments its route cannot carry, and the run then
// goes again one datagram per message). Sets gsolargest[s] with it.
static int segmentlimit(int s)
{
    if (s < 0 || s >= gsotablesize)
        return gsonever;
    if (gsolimit[s] == 0) {
        int domain = AF_INET;
        socklen_t length = sizeof domain;
        getsockopt(s, SOL_SOCKET, SO_DOMAIN, &domain, &length);
        const int v6 = domain == AF_INET6;
        const int headers = v6 ? ipv6udpheaders : ipudpheaders;
        int mtu = 0;
        length = sizeof mtu;
        if (getsockopt(s, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU : IP_MTU, &mtu,
                       &length) == 0 &&
            mtu > headers)
            gsolimit[s] = mtu - headers;
        else
            gsolimit[s] = maxdatagramsize;
        gsolargest[s] = v6 ? maxdatagramsize : maxipv4datagramsize;
    }
    return gsolimit[s];
}

// The most one message to the socket address to may carry: one datagram's
// room in its family (an IPv4 one also from a dual-stack socket).
static int largestto(const peeraddress *to)
{
    return reinterpret_cast<const struct sockaddr *>(to->bytes)->sa_family == AF_INET6
               ? maxdatagramsize
               : maxipv4datagramsize;
}

// How many datagrams from first on make one run: equal lengths of 1 to
// limit bytes, the last one possibly shorter (but not empty), no more than
// the system's segment count nor, all together, than largest (one
// datagram's room in the destination's family).
static int runlength(const int *lengths, int first, int count, int limit, int largest)
{
    int segment = lengths[first];
    if (segment <= 0 || segment > limit)
        return 1;
    int run = 1;
    long total = segment;
    while (first + run < count && run < maxsegments &&
           total + lengths[first + run] <= largest &&
           lengths[first + run] > 0 && lengths[first + run] <= segment) {
        total += lengths[first + run];
        run++;
        if (lengths[first + run - 1] < segment)
            break;
    }
    return run;
}

// Writes one control message (level, type, and length bytes of data) at
// *c among the control messages of room, and moves *c on to the next.
// Returns the room it takes.
static size_t putcontrol(struct msghdr *room, struct cmsghdr **c, int level, int type,
                         const void *data, size_t length)
{
    (*c)->cmsg_level = level;
    (*c)->cmsg_type = type;
    (*c)->cmsg_len = CMSG_LEN(length);
    memcpy(CMSG_DATA(*c), data, length);
    *c = CMSG_NXTHDR(room, *c);
    return CMSG_SPACE(length);
}

// Fills the control messages of one message: the source from (unless null
// or familynone: IP_PKTINFO for IPv4, also on a dual-stack socket, whose
// IPv4 sends take it; IPV6_PKTINFO with the interface of a link-local
// address for IPv6) and the segment size (unless 0). Returns their length.
static size_t fillcontrol(sendcontrol *control, const ipaddress *from, int segment)
{
    memset(control, 0, sizeof *control);
    struct msghdr room;
    memset(&room, 0, sizeof room);
    room.msg_control = control->bytes;
    room.msg_controllen = sizeof control->bytes;
    struct cmsghdr *c = CMSG_FIRSTHDR(&room);
    size_t used = 0;
    if (from != nullptr && from->family == familyv4) {
        struct in_pktinfo info;
        memset(&info, 0, sizeof info);
        memcpy(&info.ipi_spec_dst, from->bytes, 4);
        used += putcontrol(&room, &c, IPPROTO_IP, IP_PKTINFO, &info, sizeof info);
    } else if (from != nullptr && from->family == familyv6) {
        struct in6_pktinfo info;
        memset(&info, 0, sizeof info);
        memcpy(&info.ipi6_addr, from->bytes, 16);
        info.ipi6_ifindex = from->scope;
        used += putcontrol(&room, &c, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info);
    }
    if (segment != 0) {
        std::uint16_t size = static_cast<std::uint16_t>(segment);
        used += putcontrol(&room, &c, SOL_UDP, UDP_SEGMENT, &size, sizeof size);
    }
    return used;
}

// Fills h with the messages of count (at most maxbatch) datagrams: each
// run of equal lengths as one message where runs of segments up to limit
// are allowed (limit > 0), carrying at most largest in all where the
// socket's peer is the destination. Every datagram goes to address from
// from, or, with each not null, datagram i to each[i]->source from
// each[i]->local, a run then never spanning two destinations. Returns the
// messages.
static int fillsend(sendheaders *h, const char *buffers, int size,
                    const int *lengths, int count, const peeraddress *address,
                    const ipaddress *from, const datagramorigin *const *each,
                    int limit, int largest)
{
    if (count > maxbatch)
        count = maxbatch;
    memset(h->messages, 0, sizeof h->messages[0] * static_cast<size_t>(count));
    int m = 0;
    for (int i = 0; i < count; m++) {
        const peeraddress *to = address;
        const ipaddress *source = from;
        int end = count;
        if (each != nullptr) {
            to = &each[i]->source;
            source = &each[i]->local;
            end = i + 1;
            // Datagrams to the same address from the same local address
            // may share a run.
            while (end < count && sameorigin(each[i], each[end]))
                end++;
        }
        int run = limit > 0 ? runlength(lengths, i, end, limit,
                                        to != nullptr ? largestto(to) : largest)
                            : 1;
        for (int k = 0; k < run; k++) {
            h->vectors[i + k].iov_base =
                const_cast<char *>(buffers) + static_cast<size_t>(i + k) * size;
            h->vectors[i + k].iov_len = static_cast<size_t>(lengths[i + k]);
        }
        struct msghdr *message = &h->messages[m].msg_hdr;
        message->msg_iov = &h->vectors[i];
        message->msg_iovlen = static_cast<size_t>(run);
        if (to != nullptr) {
            message->msg_name = const_cast<unsigned char *>(to->bytes);
            message->msg_namelen = static_cast<socklen_t>(to->length);
        }
        size_t used = fillcontrol(&h->controls[m], source, run > 1 ? lengths[i] : 0);
        if (used > 0) {
            message->msg_control = h->controls[m].bytes;
            message->msg_controllen = used;
        }
        h->runs[m] = run;
        i += run;
    }
    return m;
}

// The datagrams of the first n messages of h, or -1 for a failed send.
static int runssent(const sendheaders *h, int n, int messages)
{
    if (n < 0)
        return -1;
    int sent = 0;
    for (int k = 0; k < n && k < messages; k++)
        sent += h->runs[k];
    return sent;
}

// Whether a failed send on s is one the system or the device gives a run
// it refuses (a route that cannot carry its segments: EINVAL or EMSGSIZE,
// as the kernel's version has it; no offload: EIO or EOPNOTSUPP), on a
// socket that may still send runs: nothing of it went out, and it goes
// again without runs. s then sends runs of segments shorter than first
// (the first datagram's length) only, or none, from then on.
static int runrefused(int s, int first)
{
    int refused = errno;
    int toolarge = refused == EINVAL || refused == EMSGSIZE;
    if (!(toolarge || refused == EIO || refused == EOPNOTSUPP) ||
        s >= gsotablesize || gsolimit[s] == gsonever)
        return 0;
    gsolimit[s] = toolarge && first > 1 ? first - 1 : gsonever;
    return 1;
}

int socksendall(sockethandle s, const char *buffers, int size,
                const int *lengths, int count, const sendtarget *to, int *sent)
{
    int fd = static_cast<int>(s);
    const peeraddress *address =
        to->address != nullptr && to->address->length > 0 ? to->address : nullptr;
    const struct sockaddr *name =
        address != nullptr ? reinterpret_cast<const struct sockaddr *>(address->bytes) : nullptr;
    socklen_t namelen = address != nullptr ? static_cast<socklen_t>(address->length) : 0;
    *sent = 0;
    while (*sent < count) {
        const char *next = buffers + static_cast<size_t>(*sent) * size;
        const int *nextlengths = lengths + *sent;
        const datagramorigin *const *each = to->each != nullptr ? to->each + *sent : nullptr;
        int n;
        if (count - *sent == 1 && each == nullptr &&
            (to->from == nullptr || to->from->family == familynone)) {
            // One datagram without a local address to send from: send or
            // sendto, which take no message header to copy in.
            n = sendto(fd, next, static_cast<size_t>(nextlengths[0]), 0, name, namelen) < 0
                    ? -1 : 1;
        } else {
            sendheaders h;
            int limit = segmentswork ? segmentlimit(fd) : gsonever;
            int largest = fd >= 0 && fd < gsotablesize && limit > 0 ? gsolargest[fd]
                                                                    : maxipv4datagramsize;
            int m = fillsend(&h, next, size, nextlengths, count - *sent, address,
                             to->from, each, limit, largest);
            n = runssent(&h, sendmmsg(fd, h.messages, static_cast<unsigned int>(m), 0), m);
            // A refused run goes again one datagram per message (a single
            // datagram that failed is no run the system refused).
            if (n < 0 && h.runs[0] > 1 && runrefused(fd, nextlengths[0])) {
                m = fillsend(&h, next, size, nextlengths, count - *sent, address,
                             to->from, each, 0, largest);
                n = runssent(&h, sendmmsg(fd, h.messages, static_cast<unsigned int>(m), 0), m);
            }
        }
        if (n < 0) {
            failcall();
            // The network's answer to an earlier datagram is reported by
            // the next send, which then has not sent its own datagram, and
            // is cleared by the report: where it is passed through, the
            // datagram goes again alone, at most answertries times in all.
            // An error that comes back on every try is this send's own; so
            // is any other failure. Every answer met is counted, the one
            // that fails a send too. (A failure after the first datagram of
            // a call is not reported by that call: the next call starts
            // with the datagram and meets it.)
            if (!countanswer(to) || to->answers == answersfail)
                return resultfailure;
            const struct sockaddr *alone = name;
            socklen_t alonelen = namelen;
            if (each != nullptr) {
                alone = reinterpret_cast<const struct sockaddr *>(each[0]->source.bytes);
                alonelen = static_cast<socklen_t>(each[0]->source.length);
            }
            ssize_t one = -1;
            for (int tries = 0; tries < answertries && one < 0; tries++) {
                one = sendto(fd, next, static_cast<size_t>(nextlengths[0]), 0, alone, alonelen);
                if (one < 0 && (failcall(), !countanswer(to)))
                    break;
            }
            if (one < 0)
                return resultfailure;
            // A datagram socket sends all or nothing: nothing sent of a
            // datagram that has bytes means the time limit ran out.
            if (one == 0 && nextlengths[0] > 0)
                return resulttimedout;
            n = 1;
        }
        *sent += n;
    }
    return resultsuccess;
}

// The probes' exchange: see trains.h.
int probeexchange(int trains, const char *probe)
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
        message.msg_controllen = fillcontrol(&control, nullptr, probesegment);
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
// in the wrong byte order delivers one datagram. Whether trains arrive as
// they should, the receive's probe finds.
void sockprobeoffload(void)
{
    if (probed)
        return;
    probed = 1;
    segmentswork = 0;
    char probe[2 * probesegment];
    memset(probe, 'p', sizeof probe);
    int receiver = probeexchange(0, probe);
    if (receiver >= 0) {
        char got[sizeof probe];
        int datagrams = 0;
        while (datagrams < 2 && recv(receiver, got, sizeof got, MSG_DONTWAIT) == probesegment)
            datagrams++;
        segmentswork = datagrams == 2;
        close(receiver);
    }
    probetrains();
}
