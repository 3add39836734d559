// Addresses and the conversions of texts and limits, the same on both
// systems.
#include "native.h"

#include "../settings/settings.h"

#include <cstdio>
#include <cstring>

// The first 12 bytes of a v4-mapped IPv6 address (::ffff:a.b.c.d).
static const unsigned char v4mappedprefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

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

int sockaddressparts(const peeraddress *a, ipaddress *address,
                     unsigned short *port)
{
    memset(address, 0, sizeof *address);
    *port = 0;
    struct sockaddr_in in;
    struct sockaddr_in6 in6;
    if (a->length >= static_cast<int>(sizeof in6)) {
        memcpy(&in6, a->bytes, sizeof in6);
        if (in6.sin6_family == AF_INET6) {
            *port = ntohs(in6.sin6_port);
            const unsigned char *b = reinterpret_cast<const unsigned char *>(&in6.sin6_addr);
            // An IPv4 client of a dual-stack socket is an IPv4 address.
            if (memcmp(b, v4mappedprefix, sizeof v4mappedprefix) == 0) {
                address->family = familyv4;
                memcpy(address->bytes, b + 12, 4);
                return 0;
            }
            address->family = familyv6;
            memcpy(address->bytes, b, 16);
            address->scope = in6.sin6_scope_id;
            return 0;
        }
    }
    if (a->length < static_cast<int>(sizeof in))
        return 1;
    memcpy(&in, a->bytes, sizeof in);
    if (in.sin_family != AF_INET)
        return 1;
    address->family = familyv4;
    memcpy(address->bytes, &in.sin_addr, 4);
    *port = ntohs(in.sin_port);
    return 0;
}

void sockaddressof(const ipaddress *address, unsigned short port, peeraddress *a)
{
    memset(a, 0, sizeof *a);
    if (address->family == familyv4) {
        struct sockaddr_in in;
        memset(&in, 0, sizeof in);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        memcpy(&in.sin_addr, address->bytes, 4);
        memcpy(a->bytes, &in, sizeof in);
        a->length = static_cast<int>(sizeof in);
    } else if (address->family == familyv6) {
        struct sockaddr_in6 in6;
        memset(&in6, 0, sizeof in6);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        memcpy(&in6.sin6_addr, address->bytes, 16);
        in6.sin6_scope_id = address->scope;
        memcpy(a->bytes, &in6, sizeof in6);
        a->length = static_cast<int>(sizeof in6);
    }
}

// The 16-bit group i of an IPv6 address.
static unsigned int group(const ipaddress *address, int i)
{
    return static_cast<unsigned int>(address->bytes[2 * i]) << 8 | address->bytes[2 * i + 1];
}

// The IPv6 address in its shortest form (lower-case hexadecimal, the
// first of the longest runs of two or more zero groups as "::", a
// v4-mapped address with its IPv4 address in dotted decimal), written by
// hand so that both systems print the same text. Returns the characters
// written (at most 45) into text, which has room for 46.
static int ipv6text(const ipaddress *address, char *text)
{
    const unsigned char *b = address->bytes;
    if (memcmp(b, v4mappedprefix, sizeof v4mappedprefix) == 0)
        return snprintf(text, 46, "::ffff:%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    int bestat = -1, bestlength = 1;
    for (int i = 0; i < 8;) {
        int run = 0;
        while (i + run < 8 && group(address, i + run) == 0)
            run++;
        if (run > bestlength) {
            bestat = i;
            bestlength = run;
        }
        i += run > 0 ? run : 1;
    }
    int n = 0;
    for (int i = 0; i < 8; i++) {
        if (i == bestat) {
            n += snprintf(text + n, 46 - static_cast<size_t>(n), "::");
            i += bestlength - 1;
            continue;
        }
        int afterrun = bestat >= 0 && i == bestat + bestlength;
        n += snprintf(text + n, 46 - static_cast<size_t>(n), "%s%x",
                      i == 0 || afterrun ? "" : ":", group(address, i));
    }
    return n;
}

void sockaddresstext(const ipaddress *address, char *text, int size)
{
    if (size <= 0)
        return;
    const size_t room = static_cast<size_t>(size);
    const unsigned char *b = address->bytes;
    if (address->family == familyv4) {
        snprintf(text, room, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        return;
    }
    if (address->family != familyv6) {
        text[0] = '\0';
        return;
    }
    char bare[46];
    ipv6text(address, bare);
    if (address->scope == 0) {
        snprintf(text, room, "[%s]", bare);
        return;
    }
    // The zone by its interface's name, or by its number when the
    // interface is gone.
    char zone[IF_NAMESIZE + 1];
    if (if_indextoname(address->scope, zone) != nullptr)
        snprintf(text, room, "[%s%%%s]", bare, zone);
    else
        snprintf(text, room, "[%s%%%u]", bare, static_cast<unsigned int>(address->scope));
}

// Whether the address is the any-address of its family.
static int isunspecified(const ipaddress *address)
{
    static const unsigned char zeros[16] = {0};
    int size = address->family == familyv4 ? 4 : 16;
    return memcmp(address->bytes, zeros, static_cast<size_t>(size)) == 0;
}

// Whether the source's address and port alone let a reply go there (0), or
// forbid it (1), or only a probe can tell: an IPv4 address that may be a
// broadcast address of one of the host's networks (2), with its parts in
// *address and *port.
static int answerablebyitself(const peeraddress *source, ipaddress *address,
                              unsigned short *port)
{
    if (sockaddressparts(source, address, port) != 0 || *port == 0 ||
        isunspecified(address))
        return 1;
    if (address->family == familyv6)
        // IPv6 has no broadcast: only a multicast source (ff00::/8) is
        // unanswerable.
        return address->bytes[0] == 0xff ? 1 : 0;
    const unsigned char *b = address->bytes;
    if ((b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) || (b[0] >> 4) == 0xe)
        return 1;
    return 2;
}

int socklooksanswerable(const peeraddress *source)
{
    ipaddress address;
    unsigned short port;
    return answerablebyitself(source, &address, &port) != 1;
}

int sockcananswer(const peeraddress *source)
{
    ipaddress address;
    unsigned short port;
    int plain = answerablebyitself(source, &address, &port);
    if (plain != 2)
        return plain == 0;
    // Whether the address is a broadcast address of one of the host's
    // networks only the system's routes tell: a socket cannot be connected
    // to one without SO_BROADCAST. A probe that cannot be opened tells
    // nothing, and the source is taken as it is. The probe is an IPv4
    // socket whatever socket the source came to, and names it as such.
    peeraddress name;
    sockaddressof(&address, port, &name);
    sockethandle probe = sockopen(familyv4);
    if (probe == invalidsocket)
        return 1;
    int answerable = connect(static_cast<nativesocket>(probe),
                             reinterpret_cast<const struct sockaddr *>(name.bytes),
                             static_cast<namelength>(name.length)) == 0;
    sockclose(probe);
    return answerable;
}

int isownaddress(const ipaddress *address)
{
    const unsigned char *b = address->bytes;
    if (address->family == familyv4) {
        // All ones is both the broadcast address and what a text that is
        // no address converts to: neither is this host, and connecting to
        // either fails on its own.
        if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255)
            return 0;
        if (isunspecified(address) || b[0] == 127 || (b[0] >> 4) == 0xe)
            return 1;
        return ishostaddress(address);
    }
    if (address->family != familyv6)
        return 0;
    if (memcmp(b, v4mappedprefix, sizeof v4mappedprefix) == 0) {
        ipaddress v4;
        memset(&v4, 0, sizeof v4);
        v4.family = familyv4;
        memcpy(v4.bytes, b + 12, 4);
        return isownaddress(&v4);
    }
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                               0, 0, 0, 0, 0, 0, 0, 1};
    if (isunspecified(address) || memcmp(b, loopback, sizeof loopback) == 0 || b[0] == 0xff)
        return 1;
    return ishostaddress(address);
}
