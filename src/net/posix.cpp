// The socket primitives on POSIX systems.
#include "net.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// Process-wide state of the platform file.
// lasterror: errno of the last failing socket call, kept at once.
// toolong: the sockets whose batch receive met a datagram longer than the
// buffer after other datagrams (invalidsocket in a free slot); the next
// batch receive on each of them fails.
static int lasterror;
static sockethandle toolong[maxwaitsockets] = {invalidsocket, invalidsocket};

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

int sockshutdown(sockethandle s)
{
    if (shutdown(fd(s), SHUT_RDWR) != 0 && errno != ENOTCONN)
        return sockkeeperror();
    return 0;
}

int sockclose(sockethandle s)
{
    if (close(fd(s)) != 0)
        return sockkeeperror();
    return 0;
}

// Points count (at most maxbatch) message headers at the datagrams
// buffers + i * size, each of lengths[i] bytes, or of size bytes (room to
// receive) when lengths is null; each names names[i] (names null: none)
// of namelength bytes. Returns the count used.
static int batchmessages(struct mmsghdr *messages, struct iovec *vectors,
                         char *buffers, int size, const int *lengths, int count,
                         void *names, socklen_t namelength, int samename)
{
    if (count > maxbatch)
        count = maxbatch;
    memset(messages, 0, sizeof messages[0] * static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
        vectors[i].iov_base = buffers + static_cast<size_t>(i) * size;
        vectors[i].iov_len = static_cast<size_t>(lengths ? lengths[i] : size);
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        if (names != nullptr) {
            size_t at = samename ? 0 : static_cast<size_t>(i) * peeraddresssize;
            messages[i].msg_hdr.msg_name = static_cast<unsigned char *>(names) + at;
            messages[i].msg_hdr.msg_namelen = namelength;
        }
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

int socktryrecvmany(sockethandle s, char *buffers, int size, int *lengths,
                    int count, peeraddress *lastfrom)
{
    int slot = toolongslot(s);
    if (slot >= 0) {
        toolong[slot] = invalidsocket;
        lasterror = EMSGSIZE;
        return -1;
    }
    struct mmsghdr messages[maxbatch];
    struct iovec vectors[maxbatch];
    // Every datagram's source, of which the last one is kept.
    alignas(8) unsigned char names[maxbatch][peeraddresssize];
    count = batchmessages(messages, vectors, buffers, size, nullptr, count,
                          lastfrom ? names : nullptr, peeraddresssize, 0);
    // MSG_TRUNC: a datagram longer than its buffer shows its real length.
    // A socket error met after the first datagram stays with the socket
    // for the next call.
    int n = recvmmsg(fd(s), messages, static_cast<unsigned int>(count),
                     MSG_TRUNC | MSG_DONTWAIT, nullptr);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? nothingpending : fail();
    for (int i = 0; i < n; i++) {
        if (messages[i].msg_len > static_cast<unsigned int>(size)) {
            if (i == 0) {
                lasterror = EMSGSIZE;
                return -1;
            }
            // The datagrams before it are taken; the next call fails. With
            // no free slot (it cannot happen with the relay's two sockets)
            // the failure comes at once and those datagrams go with it.
            slot = toolongslot(invalidsocket);
            if (slot < 0) {
                lasterror = EMSGSIZE;
                return -1;
            }
            toolong[slot] = s;
            n = i;
            break;
        }
        lengths[i] = static_cast<int>(messages[i].msg_len);
    }
    if (lastfrom != nullptr) {
        memcpy(lastfrom->bytes, names[n - 1], peeraddresssize);
        lastfrom->length = static_cast<int>(messages[n - 1].msg_hdr.msg_namelen);
    }
    return n;
}

int socksendmany(sockethandle s, const char *buffers, int size,
                 const int *lengths, int count, const peeraddress *address)
{
    struct mmsghdr messages[maxbatch];
    struct iovec vectors[maxbatch];
    // The one address serves every message; the system only reads it.
    void *name = address ? const_cast<unsigned char *>(address->bytes) : nullptr;
    socklen_t namelength = address ? static_cast<socklen_t>(address->length) : 0;
    count = batchmessages(messages, vectors, const_cast<char *>(buffers), size,
                          lengths, count, name, namelength, 1);
    int n = sendmmsg(fd(s), messages, static_cast<unsigned int>(count), 0);
    return n < 0 ? fail() : n;
}

int waitforreadable(waitset *set, int limitms)
{
    struct pollfd fds[maxwaitsockets];
    for (int i = 0; i < set->count; i++) {
        fds[i].fd = fd(set->sockets[i]);
        fds[i].events = POLLIN;
        fds[i].revents = 0;
    }
    int n;
    do
        n = poll(fds, static_cast<nfds_t>(set->count), limitms < 0 ? -1 : limitms);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return sockkeeperror();
    // An error or hang-up counts as readable: the receive then reports it.
    for (int i = 0; i < set->count; i++)
        set->ready[i] = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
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
