// The sockets on Windows Sockets 2: the library's start-up, opening,
// options, detaching, closing, the host's addresses, and the keeping and
// mapping of errors.
#include "native.h"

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

enum {
    maxdualsockets = 4,  // dual-stack sockets open at once: the relay has
                         // one, its local socket
};

// Process-wide state of the Windows sockets.
// lasterror: WSAGetLastError of the last failing socket call, kept at once.
// dualsockets: the dualcount open sockets that socksetdualstack made serve
// IPv4 too.
static int lasterror;
static sockethandle dualsockets[maxdualsockets];
static int dualcount;

int failcall(void)
{
    lasterror = WSAGetLastError();
    return -1;
}

int failwith(int error)
{
    lasterror = error;
    return -1;
}

int sockkeeperror(void)
{
    lasterror = WSAGetLastError();
    return 1;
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

// An IPv6 socket of Windows serves IPv6 only from the start; the option is
// set all the same, so that the socket is what sockopen promises whatever
// the provider's default (Wine's follows Windows', on a system whose own
// default is the other).
sockethandle sockopen(int family)
{
    if (family != familyv4 && family != familyv6) {
        failwith(WSAEAFNOSUPPORT);
        return invalidsocket;
    }
    SOCKET s = socket(family == familyv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        failcall();
        return invalidsocket;
    }
    DWORD only = 1;
    if (family == familyv6 &&
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char *>(&only),
                   sizeof only) != 0) {
        failcall();
        closesocket(s);
        return invalidsocket;
    }
    return static_cast<sockethandle>(s);
}

// The socket is kept among the dual-stack ones, whose IPv4 peers the sends
// name as v4-mapped addresses; when all their places are taken it is not
// made dual-stack.
int socksetdualstack(sockethandle s)
{
    if (isdualstack(s))
        return 0;
    if (dualcount >= maxdualsockets) {
        lasterror = WSAENOBUFS;
        return 1;
    }
    DWORD only = 0;
    if (setsockopt(static_cast<SOCKET>(s), IPPROTO_IPV6, IPV6_V6ONLY,
                   reinterpret_cast<const char *>(&only), sizeof only) != 0)
        return sockkeeperror();
    dualsockets[dualcount++] = s;
    return 0;
}

int isdualstack(sockethandle s)
{
    for (int i = 0; i < dualcount; i++)
        if (dualsockets[i] == s)
            return 1;
    return 0;
}

// Windows Sockets takes the limit as a 4-byte count of milliseconds.
int socksettimeout(sockethandle s, timelimitkind which, int limitms)
{
    DWORD ms = static_cast<DWORD>(limitms);
    if (setsockopt(static_cast<SOCKET>(s), SOL_SOCKET,
                   which == sendlimit ? SO_SNDTIMEO : SO_RCVTIMEO,
                   reinterpret_cast<const char *>(&ms), sizeof ms) != 0)
        return sockkeeperror();
    return 0;
}

// Windows has no port that processes share with the clients spread among
// them.
int socksetreuseport(sockethandle s)
{
    (void)s;
    lasterror = WSAEOPNOTSUPP;
    return 1;
}

// Windows reports the port-unreachable answer to a datagram as a reset on a
// later receive, on unconnected sockets too; SIO_UDP_CONNRESET turns that
// off, and SIO_UDP_NETRESET the same for an expired time to live.
int sockignorerefusals(sockethandle s)
{
    BOOL report = FALSE;
    DWORD returned = 0;
    if (WSAIoctl(static_cast<SOCKET>(s), SIO_UDP_CONNRESET, &report, sizeof report,
                 nullptr, 0, &returned, nullptr, nullptr) != 0)
        return sockkeeperror();
    // Best effort: a system without it has nothing of the kind to report.
    WSAIoctl(static_cast<SOCKET>(s), SIO_UDP_NETRESET, &report, sizeof report,
             nullptr, 0, &returned, nullptr, nullptr);
    return 0;
}

// Windows reports the network's answers to a connected socket's datagrams
// only as the resets that sockignorerefusals turns off: the socket stays
// connected and its sends name no address.
int sockdetach(sockethandle s, peeraddress *peer)
{
    peer->length = 0;
    return sockignorerefusals(s);
}

int sockshutdown(sockethandle s)
{
    if (shutdown(static_cast<SOCKET>(s), SD_BOTH) != 0) {
        int error = WSAGetLastError();
        if (error == WSAENOTCONN)
            return 0;
        lasterror = error;
        return 1;
    }
    return 0;
}

// The handle leaves the dual-stack ones even when the close fails: the
// system may give its number to a new socket.
int sockclose(sockethandle s)
{
    for (int i = 0; i < dualcount; i++)
        if (dualsockets[i] == s) {
            dualsockets[i] = dualsockets[--dualcount];
            break;
        }
    if (closesocket(static_cast<SOCKET>(s)) != 0)
        return sockkeeperror();
    return 0;
}

// Whether the adapter's address u is address: the same family and bytes
// and, for an address with a scope, the same interface.
static int isaddress(const IP_ADAPTER_UNICAST_ADDRESS *u, const ipaddress *address)
{
    const struct sockaddr *a = u->Address.lpSockaddr;
    if (a == nullptr)
        return 0;
    if (address->family == familyv4 && a->sa_family == AF_INET &&
        u->Address.iSockaddrLength >= static_cast<int>(sizeof(struct sockaddr_in))) {
        struct sockaddr_in in;
        memcpy(&in, a, sizeof in);
        return memcmp(&in.sin_addr, address->bytes, 4) == 0;
    }
    if (address->family == familyv6 && a->sa_family == AF_INET6 &&
        u->Address.iSockaddrLength >= static_cast<int>(sizeof(struct sockaddr_in6))) {
        struct sockaddr_in6 in6;
        memcpy(&in6, a, sizeof in6);
        return memcmp(&in6.sin6_addr, address->bytes, 16) == 0 &&
               (address->scope == 0 || address->scope == in6.sin6_scope_id);
    }
    return 0;
}

// A v4-mapped IPv6 address is looked for as its IPv4 address, which is how
// the adapters hold it.
int ishostaddress(const ipaddress *address)
{
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ipaddress sought = *address;
    if (sought.family == familyv6 && memcmp(sought.bytes, mapped, sizeof mapped) == 0) {
        sought.family = familyv4;
        memmove(sought.bytes, sought.bytes + 12, 4);
        memset(sought.bytes + 4, 0, 12);
        sought.scope = 0;
    }
    if (sought.family != familyv4 && sought.family != familyv6)
        return 0;
    // The list of every adapter's addresses of either family; its size is
    // asked for first.
    ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                  GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 0;
    if (GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, nullptr, &size) !=
            ERROR_BUFFER_OVERFLOW ||
        size == 0)
        return 0;
    IP_ADAPTER_ADDRESSES *all = static_cast<IP_ADAPTER_ADDRESSES *>(malloc(size));
    if (all == nullptr)
        return 0;
    int found = 0;
    if (GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, all, &size) == NO_ERROR)
        for (IP_ADAPTER_ADDRESSES *a = all; a != nullptr && !found; a = a->Next)
            for (IP_ADAPTER_UNICAST_ADDRESS *u = a->FirstUnicastAddress;
                 u != nullptr && !found; u = u->Next)
                found = isaddress(u, &sought);
    free(all);
    return found;
}

// The errors Windows gives a UDP socket for the ICMP answers to its
// datagrams, by kind: a reset (port unreachable) or refusal; an expired
// time to live (a network reset), and host or network unreachable or down.
int lasterrorisnetworkanswer(void)
{
    return lasterroranswerclass() >= 0;
}

int lasterroranswerclass(void)
{
    switch (lasterror) {
    case WSAECONNRESET:
    case WSAECONNREFUSED:
        return netrefused;
    case WSAENETRESET:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAEHOSTDOWN:
        return netunreachable;
    default:
        return -1;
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
