// The sockets on Linux: opening, options, detaching, closing, the host's
// addresses, and the keeping and mapping of errors.
#include "native.h"
#include "trains.h"

#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <sys/time.h>
#include <unistd.h>

// Process-wide state of the Linux sockets.
// lasterror: errno of the last failing socket call, kept at once.
static int lasterror;

// The errors Linux gives a UDP socket for the ICMP and ICMPv6 answers to
// its datagrams, each with its kind: port unreachable; host and net
// unreachable, prohibited or filtered, an expired time to live; host
// unknown or down; administratively prohibited, a failed source policy and
// a reject route (ICMPv6); and as others a host isolated, protocol
// unreachable and a parameter problem (either family). "Too big" comes to
// no call: sockopen lets routers fragment, and then the system only lowers
// its path MTU (EMSGSIZE is the send's own refusal of a datagram too large
// to go at all). EPERM is never an answer: it is the local firewall's
// refusal of the send.
struct answererror {
    int error;
    netanswerclass kind;
};
static const answererror networkanswers[] = {
    {ECONNREFUSED, netrefused}, {EHOSTUNREACH, netunreachable}, {ENETUNREACH, netunreachable},
    {EHOSTDOWN, netunreachable}, {EACCES, netunreachable},      {ENONET, netother},
    {ENOPROTOOPT, netother},     {EPROTO, netother},
};

int failcall(void)
{
    lasterror = errno;
    return -1;
}

int failwith(int error)
{
    lasterror = error;
    return -1;
}

int sockkeeperror(void)
{
    lasterror = errno;
    return 1;
}

// There is no socket library to start or release on Linux.
int socklibstartup(void)
{
    return 0;
}

int socklibcleanup(void)
{
    return 0;
}

sockethandle sockopen(int family)
{
    int s = socket(family == familyv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s < 0) {
        failcall();
        return invalidsocket;
    }
    // Datagrams go out without "don't fragment": a router before a link
    // with a smaller MTU then fragments them instead of dropping them with
    // an ICMP answer, which would also fail the next call on a connected
    // socket with "Message too long". IPv6 routers never fragment: there
    // the system fragments what its path MTU cannot carry, and an ICMPv6
    // "packet too big" only lowers that MTU, never failing a call. An IPv6
    // socket serves IPv4 too when it is dual-stack, so it takes both. Best
    // effort: a system without the options has no such answers.
    int never = IP_PMTUDISC_DONT;
    setsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER, &never, sizeof never);
    if (family == familyv6) {
        int neverv6 = IPV6_PMTUDISC_DONT;
        setsockopt(s, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &neverv6, sizeof neverv6);
        // Linux's default (bindv6only 0) lets an IPv6 socket serve IPv4 too;
        // this one serves IPv6 only until socksetdualstack.
        int only = 1;
        if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) {
            failcall();
            close(s);
            return invalidsocket;
        }
    }
    return static_cast<sockethandle>(s);
}

int socksetdualstack(sockethandle s)
{
    int off = 0;
    if (setsockopt(static_cast<int>(s), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
        return sockkeeperror();
    return 0;
}

int socksettimeout(sockethandle s, timelimitkind which, int limitms)
{
    long seconds, microseconds;
    splitwaitlimit(limitms, &seconds, &microseconds);
    struct timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = microseconds;
    if (setsockopt(static_cast<int>(s), SOL_SOCKET,
                   which == sendlimit ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return sockkeeperror();
    return 0;
}

int socksetreuseport(sockethandle s)
{
    int on = 1;
    if (setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        return sockkeeperror();
    return 0;
}

// Linux reports refusals only on connected sockets, and the relay handles
// them where they occur: nothing to turn off.
int sockignorerefusals(sockethandle s)
{
    (void)s;
    return 0;
}

// Linux gives the ICMP answers to a socket's datagrams (a refusal, an
// unreachable or prohibited host, a parameter problem, forged ones too) to
// connected sockets only: dissolving the connection keeps every one of them
// away, and the sends name the peer instead.
int sockdetach(sockethandle s, peeraddress *peer)
{
    if (sockpeername(s, peer) != 0)
        return 1;
    struct sockaddr none;
    memset(&none, 0, sizeof none);
    none.sa_family = AF_UNSPEC;
    if (connect(static_cast<int>(s), &none, sizeof none) != 0)
        return sockkeeperror();
    return 0;
}

int sockshutdown(sockethandle s)
{
    if (shutdown(static_cast<int>(s), SHUT_RDWR) != 0 && errno != ENOTCONN)
        return sockkeeperror();
    return 0;
}

int sockclose(sockethandle s)
{
    releasesegments(s);
    releasetrains(s);
    if (close(static_cast<int>(s)) != 0)
        return sockkeeperror();
    return 0;
}

int ishostaddress(const ipaddress *address)
{
    struct ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0)
        return 0;
    int found = 0;
    for (struct ifaddrs *a = all; a != nullptr && !found; a = a->ifa_next) {
        if (a->ifa_addr == nullptr)
            continue;
        peeraddress name;
        memset(&name, 0, sizeof name);
        name.length = a->ifa_addr->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6)
                                                         : sizeof(struct sockaddr_in);
        if (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)
            continue;
        memcpy(name.bytes, a->ifa_addr, static_cast<size_t>(name.length));
        ipaddress own;
        unsigned short port;
        if (sockaddressparts(&name, &own, &port) != 0 || own.family != address->family ||
            memcmp(own.bytes, address->bytes, sizeof own.bytes) != 0)
            continue;
        // A link-local address is the host's on its own interface; one
        // without a zone names none, and is taken as any of them.
        found = address->scope == 0 || own.scope == address->scope;
    }
    freeifaddrs(all);
    return found;
}

int lasterrorisnetworkanswer(void)
{
    return lasterroranswerclass() >= 0;
}

int lasterroranswerclass(void)
{
    for (const answererror &answer : networkanswers)
        if (lasterror == answer.error)
            return answer.kind;
    return -1;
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
