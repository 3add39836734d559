// Platform layer for POSIX sockets.
#include "net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// Process-wide state of the platform layer.
// lasterror: errno of the last failing socket call, kept at once.
// toolongsocket: the socket whose batch receive met a datagram longer than
// its buffer after other datagrams; its next batch receive fails.
static int lasterror;
static sockethandle toolongsocket = invalidsocket;

// Keep errno of the call that just failed; -1 and 1 are the two failure
// results of the calls below.
static int fail(void)
{
    lasterror = errno;
    return -1;
}

static int failed(void)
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

int socksettimeout(sockethandle s, int sending, int limitms)
{
    long seconds, microseconds;
    splitwaitlimit(limitms, &seconds, &microseconds);
    struct timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = microseconds;
    if (setsockopt(fd(s), SOL_SOCKET, sending ? SO_SNDTIMEO : SO_RCVTIMEO,
                   &tv, sizeof tv) != 0)
        return failed();
    return 0;
}

static struct sockaddr_in endpoint(const char *address, const char *port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(portnumber(port));
    a.sin_addr.s_addr = ipv4address(address);
    return a;
}

int sockbind(sockethandle s, const char *address, const char *port)
{
    struct sockaddr_in a = endpoint(address, port);
    if (bind(fd(s), reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0)
        return failed();
    return 0;
}

int sockconnect(sockethandle s, const char *address, const char *port)
{
    struct sockaddr_in a = endpoint(address, port);
    if (connect(fd(s), reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0)
        return failed();
    return 0;
}

// Linux reports refusals only on connected sockets, and the relay handles
// them where they occur: nothing to turn off.
int sockignorerefusals(sockethandle s)
{
    (void)s;
    return 0;
}

int socksetreceivebuffer(sockethandle s, int bytes)
{
    if (setsockopt(fd(s), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0)
        return failed();
    return 0;
}

int sockshutdown(sockethandle s)
{
    if (shutdown(fd(s), SHUT_RDWR) != 0 && errno != ENOTCONN)
        return failed();
    return 0;
}

int sockclose(sockethandle s)
{
    if (close(fd(s)) != 0)
        return failed();
    return 0;
}

int socksend(sockethandle s, const char *data, int length)
{
    ssize_t n = send(fd(s), data, static_cast<size_t>(length), 0);
    return n < 0 ? fail() : static_cast<int>(n);
}

int socksendto(sockethandle s, const char *data, int length,
               const peeraddress *address)
{
    ssize_t n = sendto(fd(s), data, static_cast<size_t>(length), 0,
                       reinterpret_cast<const struct sockaddr *>(address->bytes),
                       static_cast<socklen_t>(address->length));
    return n < 0 ? fail() : static_cast<int>(n);
}

// MSG_TRUNC makes Linux return the datagram's real length, so a datagram
// longer than the buffer is caught instead of passed on cut short.
static int received(ssize_t n, int size)
{
    if (n < 0)
        return fail();
    if (n > size) {
        lasterror = EMSGSIZE;
        return -1;
    }
    return static_cast<int>(n);
}

// received, with "would block" as nothingpending.
static int receivednow(ssize_t n, int size)
{
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return nothingpending;
    return received(n, size);
}

int socktryrecvfrom(sockethandle s, char *buffer, int size, peeraddress *from)
{
    socklen_t length = peeraddresssize;
    ssize_t n = recvfrom(fd(s), buffer, static_cast<size_t>(size),
                         MSG_TRUNC | MSG_DONTWAIT,
                         reinterpret_cast<struct sockaddr *>(from->bytes), &length);
    if (n >= 0)
        from->length = static_cast<int>(length);
    return receivednow(n, size);
}

int socktryrecv(sockethandle s, char *buffer, int size)
{
    ssize_t n = recv(fd(s), buffer, static_cast<size_t>(size),
                     MSG_TRUNC | MSG_DONTWAIT);
    return receivednow(n, size);
}

// Points count (at most maxbatch) message headers at the datagrams
// buffers + i * size, each of lengths[i] bytes, or of size bytes (room to
// receive) when lengths is null. Returns the count used.
static int batchmessages(struct mmsghdr *messages, struct iovec *vectors,
                         char *buffers, int size, const int *lengths, int count)
{
    if (count > maxbatch)
        count = maxbatch;
    memset(messages, 0, sizeof messages[0] * static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
        vectors[i].iov_base = buffers + static_cast<size_t>(i) * size;
        vectors[i].iov_len = static_cast<size_t>(lengths ? lengths[i] : size);
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    return count;
}

int socktryrecvmany(sockethandle s, char *buffers, int size, int *lengths,
                    int count)
{
    if (toolongsocket == s) {
        toolongsocket = invalidsocket;
        lasterror = EMSGSIZE;
        return -1;
    }
    struct mmsghdr messages[maxbatch];
    struct iovec vectors[maxbatch];
    count = batchmessages(messages, vectors, buffers, size, nullptr, count);
    // MSG_TRUNC: a datagram longer than its buffer shows its real length.
    // A socket error met after the first datagram stays with the socket
    // for the next call.
    int n = recvmmsg(fd(s), messages, static_cast<unsigned int>(count),
                     MSG_TRUNC | MSG_DONTWAIT, nullptr);
    if (n < 0)
        return receivednow(n, size);
    for (int i = 0; i < n; i++) {
        if (messages[i].msg_len > static_cast<unsigned int>(size)) {
            if (i == 0) {
                lasterror = EMSGSIZE;
                return -1;
            }
            toolongsocket = s;
            return i;
        }
        lengths[i] = static_cast<int>(messages[i].msg_len);
    }
    return n;
}

int socksendmany(sockethandle s, const char *buffers, int size,
                 const int *lengths, int count)
{
    struct mmsghdr messages[maxbatch];
    struct iovec vectors[maxbatch];
    count = batchmessages(messages, vectors, const_cast<char *>(buffers), size,
                          lengths, count);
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
        return failed();
    // An error or hang-up counts as readable: the receive then reports it.
    for (int i = 0; i < set->count; i++)
        set->ready[i] = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    return 0;
}

int lasterrorisrefusal(void)
{
    return lasterror == ECONNREFUSED;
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

std::uint32_t ipv4address(const char *text)
{
    return static_cast<std::uint32_t>(inet_addr(text));
}

FILE *createnewfile(const char *name, int *exists)
{
    *exists = 0;
    int file = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file < 0) {
        *exists = errno == EEXIST;
        return nullptr;
    }
    FILE *stream = fdopen(file, "wb");
    if (stream == nullptr)
        close(file);
    return stream;
}
