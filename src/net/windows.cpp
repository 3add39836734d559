// The socket primitives on Windows Sockets 2.
#include "net.h"

#include "../system/system.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mswsock.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>

// Turns off the report of an expired time to live (an ICMP time exceeded
// answer) on later receives and sends, as SIO_UDP_CONNRESET does for
// refusals. Not every mingw-w64 header has it.
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

// Process-wide state of the platform file.
// lasterror: WSAGetLastError of the last failing socket call, kept at once.
static int lasterror;

// Keep the error of the call that just failed; -1 and 1 are the two failure
// results of the calls below.
static int fail(void)
{
    lasterror = WSAGetLastError();
    return -1;
}

int sockkeeperror(void)
{
    lasterror = WSAGetLastError();
    return 1;
}

// The platform's handle of s.
static SOCKET sock(sockethandle s)
{
    return static_cast<SOCKET>(s);
}

// Starts Windows Sockets 2.2; a library that cannot give 2.2 is released
// again and counts as a failure.
int socklibstartup(void)
{
    WSADATA data;
    int result = WSAStartup(MAKEWORD(2, 2), &data);
    if (result != 0) {
        lasterror = result;
        return 1;
    }
    if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
        WSACleanup();
        lasterror = WSAVERNOTSUPPORTED;
        return 1;
    }
    return 0;
}

int socklibcleanup(void)
{
    if (WSACleanup() != 0)
        return sockkeeperror();
    return 0;
}

sockethandle sockopen(void)
{
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        fail();
        return invalidsocket;
    }
    return static_cast<sockethandle>(s);
}

// Windows Sockets takes the limit as a 4-byte count of milliseconds.
int socksettimeout(sockethandle s, timelimitkind which, int limitms)
{
    DWORD ms = static_cast<DWORD>(limitms);
    if (setsockopt(sock(s), SOL_SOCKET, which == sendlimit ? SO_SNDTIMEO : SO_RCVTIMEO,
                   reinterpret_cast<const char *>(&ms), sizeof ms) != 0)
        return sockkeeperror();
    return 0;
}

// Windows reports the port-unreachable answer to a datagram as a reset on a
// later receive, on unconnected sockets too; SIO_UDP_CONNRESET turns that
// off, and SIO_UDP_NETRESET the same for an expired time to live.
int sockignorerefusals(sockethandle s)
{
    BOOL report = FALSE;
    DWORD returned = 0;
    if (WSAIoctl(sock(s), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0,
                 &returned, nullptr, nullptr) != 0)
        return sockkeeperror();
    // Best effort: a system without it has nothing of the kind to report.
    WSAIoctl(sock(s), SIO_UDP_NETRESET, &report, sizeof report, nullptr, 0,
             &returned, nullptr, nullptr);
    return 0;
}

int sockshutdown(sockethandle s)
{
    if (shutdown(sock(s), SD_BOTH) != 0) {
        int error = WSAGetLastError();
        if (error == WSAENOTCONN)
            return 0;
        lasterror = error;
        return 1;
    }
    return 0;
}

int sockclose(sockethandle s)
{
    if (closesocket(sock(s)) != 0)
        return sockkeeperror();
    return 0;
}

// Whether s has a datagram (or an error) pending, without waiting: 1, 0, or
// -1 when the check failed.
static int pending(sockethandle s)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock(s), &readable);
    struct timeval now;
    now.tv_sec = 0;
    now.tv_usec = 0;
    int n = select(0, &readable, nullptr, nullptr, &now);
    if (n == SOCKET_ERROR)
        return fail();
    return n > 0;
}

// Process-wide state of the receive with control messages: WSARecvMsg is
// reached through a pointer the provider gives, asked for once; localsocket
// is the socket that asked for IP_PKTINFO (the relay has one such socket).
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
    if (setsockopt(sock(s), IPPROTO_IP, IP_PKTINFO,
                   reinterpret_cast<const char *>(&on), sizeof on) != 0)
        return sockkeeperror();
    GUID id = WSAID_WSARECVMSG;
    DWORD returned = 0;
    if (receivemessage == nullptr &&
        WSAIoctl(sock(s), SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id,
                 &receivemessage, sizeof receivemessage, &returned, nullptr,
                 nullptr) != 0) {
        receivemessage = nullptr;
        return sockkeeperror();
    }
    localsocket = s;
    return 0;
}

// Receives one datagram with WSARecvMsg: its source and the local address it
// was sent to into *origin. Returns its length, or -1.
static int receivewithlocal(sockethandle s, char *buffer, int size,
                            datagramorigin *origin)
{
    char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))];
    WSABUF data;
    data.buf = buffer;
    data.len = static_cast<ULONG>(size);
    WSAMSG message;
    memset(&message, 0, sizeof message);
    message.name = reinterpret_cast<struct sockaddr *>(origin->source.bytes);
    message.namelen = peeraddresssize;
    message.lpBuffers = &data;
    message.dwBufferCount = 1;
    message.Control.buf = control;
    message.Control.len = sizeof control;
    DWORD received = 0;
    if (receivemessage(sock(s), &message, &received, nullptr, nullptr) != 0)
        return fail();
    origin->source.length = message.namelen;
    origin->local = 0;
    origin->destination = 0;
    for (WSACMSGHDR *c = WSA_CMSG_FIRSTHDR(&message); c != nullptr;
         c = WSA_CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            IN_PKTINFO info;
            memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
            origin->local = info.ipi_addr.s_addr;
            origin->destination = info.ipi_addr.s_addr;
        }
    return static_cast<int>(received);
}

// Receives one pending datagram, where it came from into *origin unless
// that is null. A datagram longer than the buffer fails with WSAEMSGSIZE:
// the buffer holds its first size bytes, the rest is gone, and -1 is
// returned.
static int tryreceive(sockethandle s, char *buffer, int size,
                      datagramorigin *origin)
{
    int ready = pending(s);
    if (ready <= 0)
        return ready < 0 ? -1 : nothingpending;
    if (origin != nullptr)
        origin->receivedns = stamptimes ? clocknowns() : 0;
    if (origin != nullptr && s == localsocket && receivemessage != nullptr)
        return receivewithlocal(s, buffer, size, origin);
    int length = peeraddresssize;
    int n = origin ? recvfrom(sock(s), buffer, size, 0,
                              reinterpret_cast<struct sockaddr *>(origin->source.bytes),
                              &length)
                   : recv(sock(s), buffer, size, 0);
    if (n == SOCKET_ERROR)
        return fail();
    if (origin) {
        origin->source.length = length;
        origin->local = 0;
        origin->destination = 0;
    }
    return n;
}

// Windows Sockets hands over no UDP trains here: every datagram comes
// alone.
int sockreceivetrains(sockethandle s)
{
    (void)s;
    return 0;
}

// Windows Sockets has no batch receive or send: one datagram per call.
int socktryrecvmany(sockethandle s, char *buffers, int size, int *lengths,
                    int count, datagramorigin *origins)
{
    (void)count;
    int n = tryreceive(s, buffers, size, origins);
    if (n < 0)
        return n;
    lengths[0] = n;
    return 1;
}

// Sends one datagram to address from the local address from, with
// WSASendMsg and an IP_PKTINFO control message. Returns its length, or -1.
static int sendfromlocal(sockethandle s, const char *buffer, int length,
                         const peeraddress *address, std::uint32_t from)
{
    char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))];
    memset(control, 0, sizeof control);
    WSACMSGHDR *c = reinterpret_cast<WSACMSGHDR *>(control);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = WSA_CMSG_LEN(sizeof(IN_PKTINFO));
    IN_PKTINFO info;
    memset(&info, 0, sizeof info);
    info.ipi_addr.s_addr = from;
    memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
    WSABUF data;
    data.buf = const_cast<char *>(buffer);
    data.len = static_cast<ULONG>(length);
    WSAMSG message;
    memset(&message, 0, sizeof message);
    message.name = reinterpret_cast<struct sockaddr *>(
        const_cast<unsigned char *>(address->bytes));
    message.namelen = address->length;
    message.lpBuffers = &data;
    message.dwBufferCount = 1;
    message.Control.buf = control;
    message.Control.len = sizeof control;
    DWORD sent = 0;
    if (WSASendMsg(sock(s), &message, 0, &sent, nullptr, nullptr) != 0)
        return fail();
    return static_cast<int>(sent);
}

int socksendmany(sockethandle s, const char *buffers, int size,
                 const int *lengths, int count, const peeraddress *address,
                 std::uint32_t from)
{
    (void)size;
    (void)count;
    int n;
    if (address != nullptr && from != 0)
        n = sendfromlocal(s, buffers, lengths[0], address, from);
    else if (address != nullptr)
        n = socksendto(s, buffers, lengths[0], address);
    else
        n = socksend(s, buffers, lengths[0]);
    return n < 0 ? -1 : 1;
}

// One datagram a call, as socksendmany sends.
int socksendeach(sockethandle s, const char *buffers, int size,
                 const int *lengths, int count, const datagramorigin *const *to)
{
    (void)size;
    (void)count;
    int n = to[0]->local != 0
                ? sendfromlocal(s, buffers, lengths[0], &to[0]->source, to[0]->local)
                : socksendto(s, buffers, lengths[0], &to[0]->source);
    return n < 0 ? -1 : 1;
}

// Windows reports the network's answers to a connected socket's datagrams
// only as the resets that sockignorerefusals turns off: the socket stays
// connected and its sends name no address.
int sockdetach(sockethandle s, peeraddress *peer)
{
    peer->length = 0;
    return sockignorerefusals(s);
}

int ishostaddress(std::uint32_t address)
{
    // The list of every adapter's addresses; its size is asked for first.
    ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                  GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 0;
    if (GetAdaptersAddresses(AF_INET, flags, nullptr, nullptr, &size) !=
            ERROR_BUFFER_OVERFLOW ||
        size == 0)
        return 0;
    IP_ADAPTER_ADDRESSES *all = static_cast<IP_ADAPTER_ADDRESSES *>(malloc(size));
    if (all == nullptr)
        return 0;
    int found = 0;
    if (GetAdaptersAddresses(AF_INET, flags, nullptr, all, &size) == NO_ERROR)
        for (IP_ADAPTER_ADDRESSES *a = all; a != nullptr && !found; a = a->Next)
            for (IP_ADAPTER_UNICAST_ADDRESS *u = a->FirstUnicastAddress;
                 u != nullptr && !found; u = u->Next) {
                struct sockaddr_in in;
                if (u->Address.iSockaddrLength < static_cast<int>(sizeof in))
                    continue;
                memcpy(&in, u->Address.lpSockaddr, sizeof in);
                found = in.sin_family == AF_INET && in.sin_addr.s_addr == address;
            }
    free(all);
    return found;
}

// A socket with an error to report (a reset drawn by an earlier datagram)
// shows as readable, and its receive then gives the error.
int waitforreadable(waitset *set, int limitms)
{
    fd_set readable;
    FD_ZERO(&readable);
    for (int i = 0; i < set->count; i++)
        FD_SET(sock(set->sockets[i]), &readable);
    long seconds, microseconds;
    splitwaitlimit(limitms, &seconds, &microseconds);
    struct timeval limit;
    limit.tv_sec = seconds;
    limit.tv_usec = microseconds;
    // The first argument is ignored by Windows Sockets.
    if (select(0, &readable, nullptr, nullptr, limitms < 0 ? nullptr : &limit) ==
        SOCKET_ERROR)
        return sockkeeperror();
    for (int i = 0; i < set->count; i++)
        set->ready[i] = FD_ISSET(sock(set->sockets[i]), &readable) != 0;
    return 0;
}

// The errors Windows gives a UDP socket for the ICMP answers to its
// datagrams: a reset (port unreachable) or refusal, an expired time to
// live, and host or network unreachable or down.
int lasterrorisnetworkanswer(void)
{
    switch (lasterror) {
    case WSAECONNRESET:
    case WSAECONNREFUSED:
    case WSAENETRESET:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAEHOSTDOWN:
        return 1;
    default:
        return 0;
    }
}

// The text as the system gives it: one line, which FormatMessage with the
// max-width mask usually ends with a blank. The system writes nothing into a
// buffer too small for the whole text, so it goes into one of the relay's
// size first and is cut to fit size.
int lasterrortext(char *buffer, int size)
{
    if (size <= 0)
        return 0;
    char text[errortextsize];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS |
                                 FORMAT_MESSAGE_MAX_WIDTH_MASK,
                             nullptr, static_cast<DWORD>(lasterror), 0, text,
                             sizeof text, nullptr);
    if (n == 0)
        return 0;
    strncpy(buffer, text, static_cast<size_t>(size) - 1);
    buffer[size - 1] = '\0';
    return 1;
}

// Windows has no port that processes share with the clients spread among
// them.
int socksetreuseport(sockethandle s)
{
    (void)s;
    lasterror = WSAEOPNOTSUPP;
    return 1;
}

// Process-wide state of the event set: WSAPoll takes the whole array of
// sockets at each wait, with the tag of each beside it (made once, for the
// capacity asked for).
static WSAPOLLFD *eventsockets;
static int *eventtags;
static int eventcount;
static int eventcapacity;

int eventsetopen(int capacity)
{
    eventsockets = static_cast<WSAPOLLFD *>(calloc(static_cast<size_t>(capacity),
                                                  sizeof eventsockets[0]));
    eventtags = static_cast<int *>(calloc(static_cast<size_t>(capacity),
                                          sizeof eventtags[0]));
    eventcount = 0;
    eventcapacity = capacity;
    if (eventsockets == nullptr || eventtags == nullptr) {
        eventsetclose();
        lasterror = WSA_NOT_ENOUGH_MEMORY;
        return 1;
    }
    return 0;
}

int eventsetadd(sockethandle s, int tag)
{
    if (eventcount >= eventcapacity) {
        lasterror = WSAENOBUFS;
        return 1;
    }
    eventsockets[eventcount].fd = sock(s);
    eventsockets[eventcount].events = POLLRDNORM;
    eventsockets[eventcount].revents = 0;
    eventtags[eventcount] = tag;
    eventcount++;
    return 0;
}

// The last entry takes the place of the one that goes.
int eventsetremove(sockethandle s)
{
    for (int i = 0; i < eventcount; i++)
        if (eventsockets[i].fd == sock(s)) {
            eventcount--;
            eventsockets[i] = eventsockets[eventcount];
            eventtags[i] = eventtags[eventcount];
            return 0;
        }
    lasterror = WSAENOTSOCK;
    return 1;
}

int eventsetwait(int *tags, int maxtags, int limitms)
{
    if (maxtags > maxeventtags)
        maxtags = maxeventtags;
    int n = WSAPoll(eventsockets, static_cast<ULONG>(eventcount),
                    limitms < 0 ? -1 : limitms);
    if (n == SOCKET_ERROR)
        return fail();
    int found = 0;
    for (int i = 0; i < eventcount && found < maxtags; i++)
        if (eventsockets[i].revents & (POLLRDNORM | POLLERR | POLLHUP))
            tags[found++] = eventtags[i];
    return found;
}

void eventsetclose(void)
{
    free(eventsockets);
    free(eventtags);
    eventsockets = nullptr;
    eventtags = nullptr;
    eventcount = 0;
    eventcapacity = 0;
}
