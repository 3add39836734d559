// The metrics endpoint's TCP on Windows Sockets 2: sockets that never
// wait, WSAPoll, and as the responder's wake-up a loopback UDP socket that
// sends to itself (WSAPoll waits on sockets only).
#include "metricsparts.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>

// Process-wide state of the Windows endpoint.
// wakesocket: the socket of endpointwakeopen (INVALID_SOCKET: none).
static SOCKET wakesocket = INVALID_SOCKET;

// Makes s never wait. Returns 0 or 1.
static int setnowait(SOCKET s)
{
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0 ? 0 : 1;
}

// Whether the IPv6 socket address a is the any-address "::".
static int isanyipv6(const peeraddress *a)
{
    const sockaddr_in6 *in6 = reinterpret_cast<const sockaddr_in6 *>(a->bytes);
    static const unsigned char zero[16] = {0};
    return memcmp(&in6->sin6_addr, zero, sizeof zero) == 0;
}

sockethandle endpointlisten(const peeraddress *at)
{
    int family = reinterpret_cast<const sockaddr *>(at->bytes)->sa_family;
    SOCKET s = socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        sockkeeperror();
        return invalidsocket;
    }
    // SO_EXCLUSIVEADDRUSE: no other socket may take the port while this one
    // has it, whatever options that one sets (Windows' SO_REUSEADDR would
    // let it share a port that is listened on).
    BOOL on = TRUE;
    DWORD only = family == AF_INET6 && !isanyipv6(at) ? 1 : 0;
    if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on),
                   sizeof on) != 0 ||
        (family == AF_INET6 &&
         setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char *>(&only),
                    sizeof only) != 0) ||
        bind(s, reinterpret_cast<const sockaddr *>(at->bytes), at->length) != 0 ||
        listen(s, SOMAXCONN) != 0 || setnowait(s) != 0) {
        sockkeeperror();
        closesocket(s);
        return invalidsocket;
    }
    return static_cast<sockethandle>(s);
}

sockethandle endpointaccept(sockethandle listener, int *failed)
{
    for (;;) {
        SOCKET s = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
        if (s != INVALID_SOCKET) {
            // It takes the listener's mode; set all the same.
            if (setnowait(s) != 0) {
                closesocket(s);
                continue;
            }
            *failed = 0;
            return static_cast<sockethandle>(s);
        }
        int error = WSAGetLastError();
        // A connection reset before it was taken is gone: the next one.
        if (error == WSAECONNRESET || error == WSAEINTR)
            continue;
        *failed = error != WSAEWOULDBLOCK;
        return invalidsocket;
    }
}

int endpointreceive(sockethandle s, char *buffer, int size)
{
    int n = recv(static_cast<SOCKET>(s), buffer, size, 0);
    if (n >= 0)
        return n;
    return WSAGetLastError() == WSAEWOULDBLOCK ? receivelater : receivefailed;
}

int endpointsend(sockethandle s, const char *data, int length)
{
    int n = send(static_cast<SOCKET>(s), data, length, 0);
    if (n >= 0)
        return n;
    return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

int endpointunread(sockethandle s)
{
    u_long pending = 0;
    if (ioctlsocket(static_cast<SOCKET>(s), FIONREAD, &pending) != 0)
        return 1;
    return pending > 0;
}

void endpointshutdown(sockethandle s)
{
    shutdown(static_cast<SOCKET>(s), SD_SEND);
}

void endpointclose(sockethandle s)
{
    closesocket(static_cast<SOCKET>(s));
}

// WSAPoll cannot tell a peer's close without a read: an entry that waits
// for that alone is left out, and is ready when its time ends.
int endpointpoll(pollentry *entries, int count, int limitms)
{
    WSAPOLLFD fds[maxpollentries];
    int slot[maxpollentries];
    int n = 0;
    if (count > maxpollentries)
        count = maxpollentries;
    for (int i = 0; i < count; i++) {
        entries[i].ready = 0;
        short events = static_cast<short>(((entries[i].want & wantread) ? POLLRDNORM : 0) |
                                          ((entries[i].want & wantwrite) ? POLLWRNORM : 0));
        if (events == 0)
            continue;
        fds[n].fd = static_cast<SOCKET>(entries[i].s);
        fds[n].events = events;
        fds[n].revents = 0;
        slot[n++] = i;
    }
    int found = WSAPoll(fds, static_cast<ULONG>(n), limitms < 0 ? -1 : limitms);
    if (found == SOCKET_ERROR)
        return WSAGetLastError() == WSAEINTR ? 0 : -1;
    for (int k = 0; k < n; k++) {
        short r = fds[k].revents;
        pollentry *e = &entries[slot[k]];
        if (r & (POLLERR | POLLHUP | POLLNVAL))
            e->ready = readyread | readywrite | readyhangup;
        if (r & POLLRDNORM)
            e->ready |= readyread;
        if (r & POLLWRNORM)
            e->ready |= readywrite;
    }
    return found;
}

sockethandle endpointwakeopen(void)
{
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        sockkeeperror();
        return invalidsocket;
    }
    sockaddr_in self;
    memset(&self, 0, sizeof self);
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof self;
    if (bind(s, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&self), &length) != 0 ||
        connect(s, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0 ||
        setnowait(s) != 0) {
        sockkeeperror();
        closesocket(s);
        return invalidsocket;
    }
    wakesocket = s;
    return static_cast<sockethandle>(s);
}

void endpointwake(void)
{
    char one = 1;
    send(wakesocket, &one, 1, 0);
}

void endpointwakedrain(void)
{
    char buffer[64];
    while (recv(wakesocket, buffer, sizeof buffer, 0) > 0) {
    }
}

void endpointwakeclose(void)
{
    if (wakesocket != INVALID_SOCKET)
        closesocket(wakesocket);
    wakesocket = INVALID_SOCKET;
}
