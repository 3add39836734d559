// The receive on Windows Sockets 2: one datagram a call, with its source
// and, on the socket that asked for it, the local address it was sent to
// (WSARecvMsg with IP_PKTINFO and IPV6_PKTINFO). An IPv4 sender of a
// dual-stack socket comes as a v4-mapped IPv6 address and leaves as the
// IPv4 address it is. No trains: every datagram comes alone.
#include "native.h"

#include "../system/system.h"

#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <cstring>

// The first 12 bytes of a v4-mapped IPv6 address (::ffff:a.b.c.d).
static const unsigned char v4mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Process-wide state of the Windows receive: WSARecvMsg is reached through
// a pointer the provider gives, asked for once; localsocket is the socket
// that asked for its datagrams' local addresses (the relay has one such
// socket).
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

// Turns the socket option of level on for s. Returns 0 or 1.
static int turnon(sockethandle s, int level, int option)
{
    DWORD on = 1;
    if (setsockopt(static_cast<SOCKET>(s), level, option,
                   reinterpret_cast<const char *>(&on), sizeof on) != 0)
        return sockkeeperror();
    return 0;
}

// An IPv6 socket tells the local address of an IPv6 datagram with
// IPV6_PKTINFO and, when it is dual-stack, that of an IPv4 one with
// IP_PKTINFO only; an IPv4 socket refuses the first. So both are asked
// for, and one is enough.
int socktelllocal(sockethandle s)
{
    int v6 = turnon(s, IPPROTO_IPV6, IPV6_PKTINFO) == 0;
    int v4 = turnon(s, IPPROTO_IP, IP_PKTINFO) == 0;
    if (!v6 && !v4)
        return 1;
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

// Windows tells no count of a socket's drops.
int socktelldrops(sockethandle s)
{
    (void)s;
    return 1;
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
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO)) +
                                     WSA_CMSG_SPACE(sizeof(IN6_PKTINFO))];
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

// The address of an IPv4 packet information into *out.
static void fromipv4(const IN_ADDR *a, ipaddress *out)
{
    memset(out, 0, sizeof *out);
    out->family = familyv4;
    memcpy(out->bytes, a, 4);
}

// The address of an IPv6 packet information into *out: a v4-mapped one as
// the IPv4 address it is; ifindex, the interface it came in on, is the
// scope of a link-local one.
static void fromipv6(const IN6_ADDR *a, ULONG ifindex, ipaddress *out)
{
    memset(out, 0, sizeof *out);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(a);
    if (memcmp(bytes, v4mapped, sizeof v4mapped) == 0) {
        out->family = familyv4;
        memcpy(out->bytes, bytes + sizeof v4mapped, 4);
        return;
    }
    out->family = familyv6;
    memcpy(out->bytes, bytes, 16);
    if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80)
        out->scope = static_cast<std::uint32_t>(ifindex);
}

// Turns a v4-mapped IPv6 source (an IPv4 sender of a dual-stack socket)
// into the IPv4 socket address it stands for.
static void unmapsource(peeraddress *source)
{
    struct sockaddr_in6 in6;
    if (source->length < static_cast<int>(sizeof in6))
        return;
    memcpy(&in6, source->bytes, sizeof in6);
    if (in6.sin6_family != AF_INET6 ||
        memcmp(&in6.sin6_addr, v4mapped, sizeof v4mapped) != 0)
        return;
    struct sockaddr_in in;
    memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_port = in6.sin6_port;
    memcpy(&in.sin_addr, reinterpret_cast<const unsigned char *>(&in6.sin6_addr) +
                             sizeof v4mapped, 4);
    memset(source->bytes, 0, sizeof in6);
    memcpy(source->bytes, &in, sizeof in);
    source->length = static_cast<int>(sizeof in);
}

// The source's length and the local address from the IP_PKTINFO or
// IPV6_PKTINFO of r's received message, into origin.
static void readreceived(receivemessageroom *r, datagramorigin *origin)
{
    origin->source.length = r->message.namelen;
    memset(&origin->local, 0, sizeof origin->local);
    for (WSACMSGHDR *c = WSA_CMSG_FIRSTHDR(&r->message); c != nullptr;
         c = WSA_CMSG_NXTHDR(&r->message, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            IN_PKTINFO info;
            memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
            fromipv4(&info.ipi_addr, &origin->local);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            IN6_PKTINFO info;
            memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
            fromipv6(&info.ipi6_addr, info.ipi6_ifindex, &origin->local);
        }
    // Windows tells only the address the datagram was sent to, which is
    // the one a reply goes from.
    origin->destination = origin->local;
    unmapsource(&origin->source);
}

// Windows Sockets has no batch receive: one datagram per call, after a
// look (select without waiting) that it is there. A datagram longer than
// the buffer fails with WSAEMSGSIZE: the buffer holds its first size
// bytes, the rest is gone, and -1 is returned.
// Windows tells no count of drops: *drops stays as it was (the interface's
// pointer is one that Linux writes to).
int socktryrecvmany(sockethandle s, char *buffers, int size, int *lengths,
                    int count, datagramorigin *origins,
                    std::uint32_t *drops)  // NOLINT(readability-non-const-parameter)
{
    (void)count;
    (void)drops;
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
            memset(&origins->local, 0, sizeof origins->local);
            memset(&origins->destination, 0, sizeof origins->destination);
            if (n != SOCKET_ERROR)
                unmapsource(&origins->source);
        }
    }
    if (n == SOCKET_ERROR)
        return failcall();
    lengths[0] = n;
    return 1;
}
