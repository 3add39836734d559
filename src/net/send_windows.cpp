// The send on Windows Sockets 2: one datagram a call, from a local address
// of the caller's choice with WSASendMsg and IP_PKTINFO or IPV6_PKTINFO. A
// dual-stack socket reaches an IPv4 peer at its v4-mapped IPv6 address. No
// segmentation offload: there is nothing to probe.
#include "native.h"

#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <cstring>

// A datagram's destination as the socket takes it: the caller's address,
// or its v4-mapped form for a dual-stack socket.
struct sendname {
    const struct sockaddr *name;
    int length;
    struct sockaddr_in6 mapped;
};

// A message to send: one datagram, its destination and the control
// message that names the local address it goes from.
struct sendmessageroom {
    WSABUF data;
    WSAMSG message;
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN6_PKTINFO))];
};

void sockprobeoffload(void)
{
}

// The name of address for s into *n: an IPv4 address in its v4-mapped form
// where s is dual-stack (Windows takes only IPv6 names there), else as it
// is.
static void nameof(sockethandle s, const peeraddress *address, sendname *n)
{
    n->name = reinterpret_cast<const struct sockaddr *>(address->bytes);
    n->length = address->length;
    struct sockaddr_in in;
    if (address->length < static_cast<int>(sizeof in) || !isdualstack(s))
        return;
    memcpy(&in, address->bytes, sizeof in);
    if (in.sin_family != AF_INET)
        return;
    memset(&n->mapped, 0, sizeof n->mapped);
    n->mapped.sin6_family = AF_INET6;
    n->mapped.sin6_port = in.sin_port;
    unsigned char *bytes = reinterpret_cast<unsigned char *>(&n->mapped.sin6_addr);
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    memcpy(bytes + 12, &in.sin_addr, 4);
    n->name = reinterpret_cast<const struct sockaddr *>(&n->mapped);
    n->length = static_cast<int>(sizeof n->mapped);
}

// Fills the control message of r that names from as the source of a
// datagram to a peer of family peer (AF_INET or AF_INET6: an IPv4 peer of
// a dual-stack socket is an IPv4 peer here, and an IPv4 source goes as
// IP_PKTINFO on such a socket too). Returns the control message's length,
// 0 when from is of the other family and the system chooses.
static ULONG fillsource(sendmessageroom *r, const ipaddress *from, int peer)
{
    memset(r->control, 0, sizeof r->control);
    WSACMSGHDR *c = reinterpret_cast<WSACMSGHDR *>(r->control);
    if (from->family == familyv4 && peer == AF_INET) {
        IN_PKTINFO info;
        memset(&info, 0, sizeof info);
        memcpy(&info.ipi_addr, from->bytes, 4);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = WSA_CMSG_LEN(sizeof info);
        memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
        return static_cast<ULONG>(WSA_CMSG_SPACE(sizeof info));
    }
    if (from->family == familyv6 && peer == AF_INET6) {
        IN6_PKTINFO info;
        memset(&info, 0, sizeof info);
        memcpy(&info.ipi6_addr, from->bytes, 16);
        info.ipi6_ifindex = static_cast<ULONG>(from->scope);
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = WSA_CMSG_LEN(sizeof info);
        memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
        return static_cast<ULONG>(WSA_CMSG_SPACE(sizeof info));
    }
    return 0;
}

// Sends one datagram of length bytes at buffer on s: to address (null:
// the connected peer) from the local address from (null or familynone:
// the system's choice). Returns the bytes sent, or -1 with the error kept.
static int sendone(sockethandle s, const char *buffer, int length,
                   const peeraddress *address, const ipaddress *from)
{
    SOCKET native = static_cast<SOCKET>(s);
    int n;
    if (address == nullptr) {
        n = send(native, buffer, length, 0);
        return n == SOCKET_ERROR ? failcall() : n;
    }
    sendname to;
    nameof(s, address, &to);
    // The peer's family as the caller named it: an IPv4 peer stays one when
    // it is named by its v4-mapped address.
    int peer = reinterpret_cast<const struct sockaddr *>(address->bytes)->sa_family;
    sendmessageroom r;
    ULONG control = from != nullptr ? fillsource(&r, from, peer) : 0;
    if (control == 0) {
        n = sendto(native, buffer, length, 0, to.name, to.length);
        return n == SOCKET_ERROR ? failcall() : n;
    }
    r.data.buf = const_cast<char *>(buffer);
    r.data.len = static_cast<ULONG>(length);
    memset(&r.message, 0, sizeof r.message);
    r.message.name = const_cast<struct sockaddr *>(to.name);
    r.message.namelen = to.length;
    r.message.lpBuffers = &r.data;
    r.message.dwBufferCount = 1;
    r.message.Control.buf = r.control;
    r.message.Control.len = control;
    DWORD bytes = 0;
    if (WSASendMsg(native, &r.message, 0, &bytes, nullptr, nullptr) != 0)
        return failcall();
    return static_cast<int>(bytes);
}

// Windows Sockets has no batch send: one datagram per call, to its
// destination, from its local address where one is named.
int socksendall(sockethandle s, const char *buffers, int size,
                const int *lengths, int count, const sendtarget *to, int *sent)
{
    const peeraddress *address =
        to->address != nullptr && to->address->length > 0 ? to->address : nullptr;
    *sent = 0;
    while (*sent < count) {
        const char *next = buffers + static_cast<size_t>(*sent) * size;
        int length = lengths[*sent];
        const peeraddress *destination =
            to->each != nullptr ? &to->each[*sent]->source : address;
        const ipaddress *from = to->each != nullptr ? &to->each[*sent]->local : to->from;
        int n = sendone(s, next, length, destination, from);
        if (n < 0) {
            // The network's answer to an earlier datagram is reported by
            // the next send, which then has not sent its own datagram, and
            // is cleared by the report: where it is passed through, the
            // datagram goes again alone, at most answertries times in all.
            // An error that comes back on every try is this send's own; so
            // is any other failure. Every answer met is counted, the one
            // that fails a send too.
            if (!countanswer(to) || to->answers == answersfail)
                return resultfailure;
            for (int tries = 0; tries < answertries && n < 0; tries++) {
                n = sendone(s, next, length, destination, from);
                if (n < 0 && !countanswer(to))
                    break;
            }
            if (n < 0)
                return resultfailure;
            // A datagram socket sends all or nothing: nothing sent of a
            // datagram that has bytes means the time limit ran out.
            if (n == 0 && length > 0)
                return resulttimedout;
        }
        *sent += 1;
    }
    return resultsuccess;
}
