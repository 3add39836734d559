// Addresses and the conversions of texts and limits, the same on both
// systems.
#include "native.h"

#include "../settings/settings.h"

#include <cstring>

std::uint32_t ipv4address(const char *text)
{
    return static_cast<std::uint32_t>(inet_addr(text));
}

unsigned short portnumber(const char *text)
{
    int value = 0;
    parseint32(text, &value);
    return static_cast<unsigned short>(static_cast<unsigned int>(value) & 0xffffu);
}

void splitwaitlimit(int limitms, long *seconds, long *microseconds)
{
    *seconds = limitms / 1000;
    *microseconds = static_cast<long>(limitms % 1000) * 1000;
}

int sockaddressparts(const peeraddress *a, std::uint32_t *address,
                     unsigned short *port)
{
    struct sockaddr_in in;
    if (a->length < static_cast<int>(sizeof in))
        return 1;
    memcpy(&in, a->bytes, sizeof in);
    if (in.sin_family != AF_INET)
        return 1;
    *address = in.sin_addr.s_addr;
    *port = ntohs(in.sin_port);
    return 0;
}

int sockcananswer(const peeraddress *source)
{
    struct sockaddr_in a;
    if (source->length < static_cast<int>(sizeof a))
        return 0;
    memcpy(&a, source->bytes, sizeof a);
    std::uint32_t host = ntohl(a.sin_addr.s_addr);
    if (a.sin_family != AF_INET || a.sin_port == 0 || host == 0 ||
        host == 0xffffffffu || (host >> 28) == 0xe)
        return 0;
    // Whether the address is a broadcast address of one of the host's
    // networks only the system's routes tell: a socket cannot be connected
    // to one without SO_BROADCAST. A probe that cannot be opened tells
    // nothing, and the source is taken as it is.
    sockethandle probe = sockopen();
    if (probe == invalidsocket)
        return 1;
    int answerable = connect(static_cast<nativesocket>(probe),
                             reinterpret_cast<const struct sockaddr *>(&a),
                             sizeof a) == 0;
    sockclose(probe);
    return answerable;
}

int isownaddress(const char *address)
{
    // Network order in memory whatever the host's order: the first byte is
    // the first number of the dotted form. All ones is both the broadcast
    // address and what a text that is no address converts to: neither is
    // this host, and connecting to either fails on its own.
    std::uint32_t a = ipv4address(address);
    unsigned char first = reinterpret_cast<const unsigned char *>(&a)[0];
    if (a == ~static_cast<std::uint32_t>(0))
        return 0;
    if (a == 0 || first == 127 || (first >= 224 && first < 240))
        return 1;
    return ishostaddress(a);
}
