// Address texts and host names: sockresolve, the same on both systems.
#include "native.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

enum {
    maxhostname = 253,  // the longest host name the resolver is asked for
};

// Writes text into reason (room: reasonsize). Returns result.
static int refuse(int result, char *reason, const char *text)
{
    snprintf(reason, reasonsize, "%s", text);
    return result;
}

// Keeps the IPv4 address a (4 bytes, network order) with port as out's
// one address.
static void keepipv4(const unsigned char *a, unsigned short port, destination *out)
{
    ipaddress address;
    memset(&address, 0, sizeof address);
    address.family = familyv4;
    memcpy(address.bytes, a, 4);
    sockaddressof(&address, port, &out->addresses[0]);
    out->count = 1;
}

// Reads text as an IPv6 address, in brackets or not, with a zone after
// '%' that names an interface (or gives its number). Returns a
// resolveresult, or -1 when text is no IPv6 address at all (no colon).
static int readipv6(const char *text, unsigned short port, destination *out, char *reason)
{
    size_t length = strlen(text);
    int bracketed = text[0] == '[';
    if (bracketed && (length < 2 || text[length - 1] != ']'))
        return refuse(resolvemalformed, reason, "an unclosed bracket");
    if (!bracketed && strchr(text, ']') != nullptr)
        return refuse(resolvemalformed, reason, "a closing bracket without an opening one");
    char inner[addresstextsize];
    size_t innerlength = bracketed ? length - 2 : length;
    if (innerlength >= sizeof inner)
        return strchr(text, ':') != nullptr
                   ? refuse(resolvemalformed, reason, "not an IPv6 address")
                   : -1;
    memcpy(inner, text + (bracketed ? 1 : 0), innerlength);
    inner[innerlength] = '\0';
    if (strchr(inner, ':') == nullptr)
        return bracketed ? refuse(resolvemalformed, reason, "no IPv6 address in the brackets")
                         : -1;
    std::uint32_t scope = 0;
    char *zone = strchr(inner, '%');
    if (zone != nullptr) {
        *zone++ = '\0';
        if (*zone == '\0')
            return refuse(resolvemalformed, reason, "an empty zone after '%'");
        scope = if_nametoindex(zone);
        if (scope == 0 && strspn(zone, "0123456789") == strlen(zone))
            scope = static_cast<std::uint32_t>(strtoul(zone, nullptr, 10));
        if (scope == 0) {
            snprintf(reason, reasonsize, "the zone names no interface (\"%s\")", zone);
            return resolvemalformed;
        }
    }
    struct in6_addr in6;
    if (inet_pton(AF_INET6, inner, &in6) != 1)
        return refuse(resolvemalformed, reason, "not an IPv6 address");
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&in6);
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // A v4-mapped address is the IPv4 address it maps, on an IPv4 socket.
    if (memcmp(b, mapped, sizeof mapped) == 0 && scope == 0) {
        keepipv4(b + 12, port, out);
        return resolvedfine;
    }
    ipaddress address;
    memset(&address, 0, sizeof address);
    address.family = familyv6;
    memcpy(address.bytes, b, 16);
    address.scope = scope;
    sockaddressof(&address, port, &out->addresses[0]);
    out->count = 1;
    return resolvedfine;
}

// Whether text has the form of a host name: labels of letters, digits,
// hyphens and underscores, of 1 to 63 characters, between dots (one dot
// may end it). Anything else is no name the resolver is asked for.
static int ishostname(const char *text)
{
    int label = 0;
    for (const char *c = text; *c != '\0'; c++) {
        if (*c == '.') {
            if (label == 0)
                return 0;
            label = 0;
            continue;
        }
        int letter = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z');
        int digit = *c >= '0' && *c <= '9';
        if (!letter && !digit && *c != '-' && *c != '_')
            return 0;
        if (++label > 63)
            return 0;
    }
    return text[0] != '\0';
}

// Looks up the host name text with the system's resolver, for both
// families, keeping up to maxresolved addresses in its order. Returns a
// resolveresult.
static int lookup(const char *text, unsigned short port, destination *out, char *reason)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    struct addrinfo *found = nullptr;
    int error = getaddrinfo(text, nullptr, &hints, &found);
    if (error != 0)
        return refuse(resolvenotfound, reason, gai_strerror(error));
    for (struct addrinfo *a = found; a != nullptr && out->count < maxresolved; a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
            a->ai_addrlen > peeraddresssize)
            continue;
        peeraddress name;
        memset(&name, 0, sizeof name);
        memcpy(name.bytes, a->ai_addr, a->ai_addrlen);
        name.length = static_cast<int>(a->ai_addrlen);
        ipaddress address;
        unsigned short ignored;
        if (sockaddressparts(&name, &address, &ignored) == 0)
            sockaddressof(&address, port, &out->addresses[out->count++]);
    }
    freeaddrinfo(found);
    if (out->count == 0)
        return refuse(resolvenotfound, reason, "no IPv4 or IPv6 address");
    return resolvedfine;
}

int sockresolve(const char *text, const char *port, int literalonly,
                destination *out, char *reason)
{
    unsigned short number = portnumber(port);
    memset(out, 0, sizeof *out);
    reason[0] = '\0';
    // What inet_addr converts stays what it was; the all-ones address too.
    std::uint32_t v4 = ipv4address(text);
    if (v4 != ~static_cast<std::uint32_t>(0) || strcmp(text, "255.255.255.255") == 0) {
        keepipv4(reinterpret_cast<const unsigned char *>(&v4), number, out);
        return resolvedfine;
    }
    if (text[0] == '\0')
        return refuse(resolvemalformed, reason, "an empty address");
    if (strspn(text, "0123456789.") == strlen(text))
        return refuse(resolvemalformed, reason, "not an IPv4 address");
    int v6 = readipv6(text, number, out, reason);
    if (v6 >= 0)
        return v6;
    if (literalonly)
        return refuse(resolvemalformed, reason, "not an IPv4 or IPv6 address");
    if (strlen(text) > maxhostname)
        return refuse(resolvemalformed, reason, "a host name longer than 253 characters");
    if (!ishostname(text))
        return refuse(resolvemalformed, reason, "not an address or a host name");
    return lookup(text, number, out, reason);
}
