// The metrics endpoint's TCP on Linux: sockets that never wait, poll, and
// an eventfd as the responder's wake-up.
#include "metricsparts.h"

#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Process-wide state of the Linux endpoint.
// wakefd: the eventfd of endpointwakeopen (-1: none).
static int wakefd = -1;

// Whether the IPv6 socket address a is the any-address "::".
static int isanyipv6(const peeraddress *a)
{
    const sockaddr_in6 *in6 = reinterpret_cast<const sockaddr_in6 *>(a->bytes);
    return IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr);
}

sockethandle endpointlisten(const peeraddress *at)
{
    int family = reinterpret_cast<const sockaddr *>(at->bytes)->sa_family;
    int s = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) {
        sockkeeperror();
        return invalidsocket;
    }
    // SO_REUSEADDR takes the port again while connections of a run before
    // linger in TIME_WAIT; unlike SO_REUSEPORT it never shares a port that
    // another socket listens on.
    int on = 1;
    int only = family == AF_INET6 && !isanyipv6(at);
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        (family == AF_INET6 &&
         setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) ||
        bind(s, reinterpret_cast<const sockaddr *>(at->bytes),
             static_cast<socklen_t>(at->length)) != 0 ||
        listen(s, SOMAXCONN) != 0) {
        sockkeeperror();
        close(s);
        return invalidsocket;
    }
    return static_cast<sockethandle>(s);
}

sockethandle endpointaccept(sockethandle listener, int *failed)
{
    for (;;) {
        int s = accept4(static_cast<int>(listener), nullptr, nullptr,
                        SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s >= 0) {
            *failed = 0;
            return static_cast<sockethandle>(s);
        }
        // A connection reset before it was taken is gone: the next one.
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        *failed = errno != EAGAIN && errno != EWOULDBLOCK;
        return invalidsocket;
    }
}

int endpointreceive(sockethandle s, char *buffer, int size)
{
    for (;;) {
        ssize_t n = recv(static_cast<int>(s), buffer, static_cast<size_t>(size), 0);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? receivelater : receivefailed;
    }
}

int endpointsend(sockethandle s, const char *data, int length)
{
    for (;;) {
        // MSG_NOSIGNAL: a peer gone is a failed send, not SIGPIPE.
        ssize_t n = send(static_cast<int>(s), data, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

int endpointunread(sockethandle s)
{
    int pending = 0;
    if (ioctl(static_cast<int>(s), FIONREAD, &pending) != 0)
        return 1;
    return pending > 0;
}

void endpointshutdown(sockethandle s)
{
    shutdown(static_cast<int>(s), SHUT_WR);
}

void endpointclose(sockethandle s)
{
    close(static_cast<int>(s));
}

int endpointpoll(pollentry *entries, int count, int limitms)
{
    struct pollfd fds[maxpollentries];
    if (count > maxpollentries)
        count = maxpollentries;
    for (int i = 0; i < count; i++) {
        fds[i].fd = static_cast<int>(entries[i].s);
        fds[i].events = static_cast<short>(((entries[i].want & wantread) ? POLLIN : 0) |
                                           ((entries[i].want & wantwrite) ? POLLOUT : 0) |
                                           ((entries[i].want & wanthangup) ? POLLRDHUP : 0));
        fds[i].revents = 0;
        entries[i].ready = 0;
    }
    int n = poll(fds, static_cast<nfds_t>(count), limitms < 0 ? -1 : limitms);
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    for (int i = 0; i < count; i++) {
        short r = fds[i].revents;
        // A closed or failed connection: the read or the send that the
        // entry waits for tells which.
        if (r & (POLLERR | POLLHUP | POLLNVAL))
            entries[i].ready = readyread | readywrite | readyhangup;
        if (r & POLLIN)
            entries[i].ready |= readyread;
        if (r & POLLOUT)
            entries[i].ready |= readywrite;
        if (r & POLLRDHUP)
            entries[i].ready |= readyhangup;
    }
    return n;
}

sockethandle endpointwakeopen(void)
{
    wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakefd < 0) {
        sockkeeperror();
        return invalidsocket;
    }
    return static_cast<sockethandle>(wakefd);
}

void endpointwake(void)
{
    std::uint64_t one = 1;
    // Full only after 2^64 - 2 wake-ups without a drain.
    ssize_t n = write(wakefd, &one, sizeof one);
    (void)n;
}

void endpointwakedrain(void)
{
    std::uint64_t count;
    ssize_t n = read(wakefd, &count, sizeof count);
    (void)n;
}

void endpointwakeclose(void)
{
    if (wakefd >= 0)
        close(wakefd);
    wakefd = -1;
}
