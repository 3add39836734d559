// The receive on Windows Sockets 2: one datagram a call, with its source
// and, on the socket that asked for it, the local address it was sent to
// (WSARecvMsg with IP_PKTINFO). No trains: every datagram comes alone.
#include "native.h"

#include "../system/system.h"

#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <cstring>

// Process-wide state of the Windows receive: WSARecvMsg is reached through
// a pointer the provider gives, asked for once; localsocket is the socket
// that asked for IP_PKTINFO (the relay has one such socket).
// stamptimes: received datagrams are given the time they are taken.
static LPFN_WSARECVMSG receivemessage;
static sockethandle localsocket = invalidsocket;
static int stamptimes;

// Windows tells no arrival time of its own: the most precise clock it has
// stands in, read as each datagram is taken.
int socktelltimes(sockethandle s)
{
    (void)s;
    stamptimes = 1;
    return 0;
}

int socktelllocal(sockethandle s)
{
    DWORD on = 1;
    if (setsockopt(static_cast<SOCKET>(s), IPPROTO_IP, IP_PKTINFO,
                   reinterpret_cast<const char *>(&on), sizeof on) != 0)
        return sockkeeperror();
    GUID id = WSAID_WSARECVMSG;
    DWORD returned = 0;
    if (receivemessage == nullptr &&
        WSAIoctl(static_cast<SOCKET>(s), SIO_GET_EXTENSION_FUNCTION_POINTER, &id,
                 sizeof id, &receivemessage, sizeof receivemessage, &returned,
                 nullptr, nullptr) != 0) {
        receivemessage = nullptr;
        return sockkeeperror();
    }
    localsocket = s;
    return 0;
}

int sockreceivetrains(sockethandle s)
{
    (void)s;
    return 0;
}

// A received message's header: the datagram into data, its source into
// origin, its control messages into control.
struct receivemessageroom {
    WSABUF data;
    WSAMSG message;
    char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))];
};

// Points r's message at buffer (size bytes) and at origin's source.
static void fillreceive(receivemessageroom *r, char *buffer, int size,
                        datagramorigin *origin)
{
    r->data.buf = buffer;
    r->data.len = static_cast<ULONG>(size);
    memset(&r->message, 0, sizeof r->message);
    r->message.name = reinterpret_cast<struct sockaddr *>(origin->source.bytes);
    r->message.namelen = peeraddresssize;
    r->message.lpBuffers = &r->data;
    r->message.dwBufferCount = 1;
    r->message.Control.buf = r->control;
    r->message.Control.len = sizeof r->control;
}

// The source's length and the local address from the IP_PKTINFO of r's
// received message, into origin.
static void readreceived(receivemessageroom *r, datagramorigin *origin)
{
    origin->source.length = r->message.namelen;
    origin->local = 0;
    origin->destination = 0;
    for (WSACMSGHDR *c = WSA_CMSG_FIRSTHDR(&r->message); c != nullptr;
         c = WSA_CMSG_NXTHDR(&r->message, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            IN_PKTINFO info;
            memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
            origin->local = info.ipi_addr.s_addr;
            origin->destination = info.ipi_addr.s_addr;
        }
}

// Windows Sockets has no batch receive: one datagram per call, after a
// look (select without waiting) that it is there. A datagram longer than
// the buffer fails with WSAEMSGSIZE: the buffer holds its first size
// bytes, the rest is gone, and -1 is returned.
int socktryrecvmany(sockethandle s, char *buffers, int size, int *lengths,
                    int count, datagramorigin *origins)
{
    (void)count;
    SOCKET native = static_cast<SOCKET>(s);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(native, &readable);
    struct timeval now;
    now.tv_sec = 0;
    now.tv_usec = 0;
    int ready = select(0, &readable, nullptr, nullptr, &now);
    if (ready == SOCKET_ERROR)
        return failcall();
    if (ready == 0)
        return nothingpending;
    int n;
    if (origins == nullptr) {
        n = recv(native, buffers, size, 0);
    } else {
        origins->receivedns = stamptimes ? clocknowns() : 0;
        if (s == localsocket && receivemessage != nullptr) {
            receivemessageroom r;
            fillreceive(&r, buffers, size, origins);
            DWORD received = 0;
            if (receivemessage(native, &r.message, &received, nullptr, nullptr) != 0)
                return failcall();
            readreceived(&r, origins);
            n = static_cast<int>(received);
        } else {
            int length = peeraddresssize;
            n = recvfrom(native, buffers, size, 0,
                         reinterpret_cast<struct sockaddr *>(origins->source.bytes),
                         &length);
            origins->source.length = length;
            origins->local = 0;
            origins->destination = 0;
        }
    }
    if (n == SOCKET_ERROR)
        return failcall();
    lengths[0] = n;
    return 1;
}
