// The send on Windows Sockets 2: one datagram a call, from a local address
// of the caller's choice with WSASendMsg and IP_PKTINFO. No segmentation
// offload: there is nothing to probe.
#include "native.h"

#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <cstring>

// A message to send: one datagram, its destination and the control
// message that names the local address it goes from.
struct sendmessageroom {
    WSABUF data;
    WSAMSG message;
    char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))];
};

void sockprobeoffload(void)
{
}

// Fills r with one datagram of length bytes at buffer to address from the
// local address from.
static void fillsend(sendmessageroom *r, const char *buffer, int length,
                     const peeraddress *address, std::uint32_t from)
{
    memset(r->control, 0, sizeof r->control);
    WSACMSGHDR *c = reinterpret_cast<WSACMSGHDR *>(r->control);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = WSA_CMSG_LEN(sizeof(IN_PKTINFO));
    IN_PKTINFO info;
    memset(&info, 0, sizeof info);
    info.ipi_addr.s_addr = from;
    memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
    r->data.buf = const_cast<char *>(buffer);
    r->data.len = static_cast<ULONG>(length);
    memset(&r->message, 0, sizeof r->message);
    r->message.name = reinterpret_cast<struct sockaddr *>(
        const_cast<unsigned char *>(address->bytes));
    r->message.namelen = address->length;
    r->message.lpBuffers = &r->data;
    r->message.dwBufferCount = 1;
    r->message.Control.buf = r->control;
    r->message.Control.len = sizeof r->control;
}

// Windows Sockets has no batch send: one datagram per call, to its
// destination, from its local address where one is named.
int socksendall(sockethandle s, const char *buffers, int size,
                const int *lengths, int count, const sendtarget *to, int *sent)
{
    SOCKET native = static_cast<SOCKET>(s);
    const peeraddress *address =
        to->address != nullptr && to->address->length > 0 ? to->address : nullptr;
    *sent = 0;
    while (*sent < count) {
        const char *next = buffers + static_cast<size_t>(*sent) * size;
        int length = lengths[*sent];
        const peeraddress *destination =
            to->each != nullptr ? &to->each[*sent]->source : address;
        std::uint32_t from = to->each != nullptr ? to->each[*sent]->local : to->from;
        int n;
        if (destination != nullptr && from != 0) {
            sendmessageroom r;
            fillsend(&r, next, length, destination, from);
            DWORD bytes = 0;
            n = WSASendMsg(native, &r.message, 0, &bytes, nullptr, nullptr) != 0
                    ? -1 : static_cast<int>(bytes);
        } else if (destination != nullptr) {
            n = sendto(native, next, length, 0,
                       reinterpret_cast<const struct sockaddr *>(destination->bytes),
                       destination->length);
        } else {
            n = send(native, next, length, 0);
        }
        if (n < 0) {
            failcall();
            // The network's answer to an earlier datagram is reported by
            // the next send, which then has not sent its own datagram, and
            // is cleared by the report: where it is passed through, the
            // datagram goes again alone, at most answertries times in all.
            // An error that comes back on every try is this send's own; so
            // is any other failure.
            if (to->answers == answersfail || !lasterrorisnetworkanswer())
                return resultfailure;
            for (int tries = 0; tries < answertries && n < 0; tries++) {
                n = destination != nullptr
                        ? sendto(native, next, length, 0,
                                 reinterpret_cast<const struct sockaddr *>(destination->bytes),
                                 destination->length)
                        : send(native, next, length, 0);
                if (n < 0 && (failcall(), !lasterrorisnetworkanswer()))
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
