// Platform layer for POSIX sockets.
#include "net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

// How console lines reach standard output.
enum consolekind {
    consoleplain,   // a terminal or a file: written, waiting if need be
    consolepipe,    // a pipe of the process's own that never waits
    consolepolled,  // a pipe shared with others: looked at before each write
    consolesocket,  // a socket: sent without waiting
};

// Process-wide state of the platform layer.
// lasterror: errno of the last failing socket call, kept at once.
// toolong: the sockets whose batch receive met a datagram longer than the
// buffer after other datagrams (invalidsocket in a free slot); the next
// batch receive on each of them fails.
// console: how standard output is written, set by prepareprocess.
static int lasterror;
static sockethandle toolong[maxwaitsockets] = {invalidsocket, invalidsocket};
static consolekind console = consoleplain;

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

void prepareprocess(void)
{
    // Lowest numbers first: open() takes the lowest free number, so each
    // closed one is filled in turn by the null device.
    for (int standard = 0; standard <= 2; standard++) {
        if (fcntl(standard, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int opened = open("/dev/null", standard == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != standard) {
            dup2(opened, standard);
            close(opened);
        }
    }
    // A console reader that went away, or a spy file at the size limit,
    // is a failed write, not the end of the process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    struct stat out;
    if (fstat(1, &out) != 0)
        return;
    if (S_ISSOCK(out.st_mode)) {
        console = consolesocket;
    } else if (S_ISFIFO(out.st_mode)) {
        // A description of the pipe of its own, which may be non-blocking
        // without changing the one that others (a shell, a supervisor)
        // share. A line of at most PIPE_BUF bytes is then written whole or
        // not at all.
        int own = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK);
        if (own >= 0 && dup2(own, 1) == 1) {
            console = consolepipe;
        } else {
            console = consolepolled;
        }
        if (own > 1)
            close(own);
    }
}

int consolewrite(const char *text, int length)
{
    size_t n = static_cast<size_t>(length);
    if (console == consolesocket || console == consolepolled) {
        // Room for a line at least: a pipe then has a free page, a socket
        // most of its buffer, so the line does not have to wait.
        struct pollfd p;
        p.fd = 1;
        p.events = POLLOUT;
        p.revents = 0;
        if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0)
            return 1;
    }
    ssize_t written;
    if (console == consolesocket)
        written = send(1, text, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    else
        written = write(1, text, n);
    return written == static_cast<ssize_t>(n) ? 0 : 1;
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
        return failed();
    // An error or hang-up counts as readable: the receive then reports it.
    for (int i = 0; i < set->count; i++)
        set->ready[i] = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    return 0;
}

// The errors Linux gives a UDP socket for the ICMP answers to its datagrams:
// port unreachable; host and net unreachable, prohibited or filtered;
// host unknown or down; protocol unreachable.
int lasterrorisnetworkanswer(void)
{
    switch (lasterror) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case ENOPROTOOPT:
        return 1;
    default:
        return 0;
    }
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

FILE *openregularfile(const char *name)
{
    // Without O_NONBLOCK, opening a FIFO that has no writer waits for one.
    int file = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file < 0)
        return nullptr;
    struct stat st;
    if (fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(file);
        return nullptr;
    }
    FILE *stream = fdopen(file, "rb");
    if (stream == nullptr)
        close(file);
    return stream;
}

int createnewfile(const char *name, int *exists)
{
    *exists = 0;
    int file = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file < 0)
        *exists = errno == EEXIST;
    return file;
}

int filewriteat(int file, const char *data, int length, long long offset)
{
    size_t done = 0;
    size_t total = static_cast<size_t>(length);
    while (done < total) {
        ssize_t n = pwrite(file, data + done, total - done,
                           static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int filecut(int file, long long length)
{
    return ftruncate(file, static_cast<off_t>(length)) == 0 ? 0 : 1;
}

int fileclose(int file)
{
    return close(file) == 0 ? 0 : 1;
}
