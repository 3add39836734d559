// The reading of an address text: an IPv4 address as inet_addr reads it,
// an IPv6 address (bare or in brackets, with a zone), or a host name looked
// up once by the system's resolver. The same on both systems: each has
// inet_addr, inet_pton, getaddrinfo and the interface name calls (their
// headers come with native.h).
#include "native.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

enum {
    maxnamelength = 253,   // the longest host name the DNS carries
    ipv6textsize = 64,     // an IPv6 address without zone or brackets, and
                           // more, so that a longer text is seen as one
    zonetextsize = 64,     // an interface name or number
    ipv4parts = 4,         // the numbers of a dotted IPv4 address at most
    ipv6groups = 8,        // the groups of an IPv6 address
    groupdigits = 4,       // the hex digits of an IPv6 group at most
    maxlabellength = 63,   // the longest part of a host name between dots
};

// Writes the reason into reason (room: reasonsize), formatted.
static void because(char *reason, const char *format, const char *detail)
{
    snprintf(reason, reasonsize, format, detail);
}

// Whether text is made of digits and dots only: a text that can only have
// been meant as an IPv4 address (no host name is all digits and dots).
static int isdottednumbers(const char *text)
{
    return text[0] != '\0' && strspn(text, "0123456789.") == strlen(text);
}

// Reads text, made of digits and dots, as inet_aton does: one to four
// numbers (octal with a leading 0), each but the last one byte, the last
// the bytes that are left. Returns 1 with the address in *value (host
// order), or 0 after writing why into reason. It tells what inet_addr
// leaves unsaid: whether all ones is an address or no conversion.
static int readdotted(const char *text, std::uint32_t *value, char *reason)
{
    unsigned long long parts[ipv4parts + 1];
    int count = 0;
    for (const char *p = text;; p++) {
        const char *end = p + strcspn(p, ".");
        if (end == p) {
            because(reason, "%s", "a number is missing between two dots or at an end");
            return 0;
        }
        if (count == ipv4parts) {
            because(reason, "%s", "it has more than four numbers");
            return 0;
        }
        int octal = *p == '0' && end - p > 1;
        unsigned long long n = 0;
        for (const char *d = p; d < end; d++) {
            if (octal && *d > '7') {
                because(reason, "%s", "a number that begins with 0 is octal, and 8 and 9 are no octal digits");
                return 0;
            }
            n = n * (octal ? 8 : 10) + static_cast<unsigned>(*d - '0');
            if (n > 0xffffffffull)
                n = 0x100000000ull;  // too large whatever follows
        }
        parts[count++] = n;
        if (*end == '\0')
            break;
        p = end;
    }
    // Each number but the last is one byte; the last fills the rest.
    std::uint32_t address = 0;
    for (int i = 0; i < count - 1; i++) {
        if (parts[i] > 255) {
            because(reason, "%s", "a number is larger than 255");
            return 0;
        }
        address |= static_cast<std::uint32_t>(parts[i]) << (24 - 8 * i);
    }
    unsigned long long lastmost = count == 1 ? 0xffffffffull : (1ull << (8 * (5 - count))) - 1;
    if (parts[count - 1] > lastmost) {
        because(reason, "%s", count == 4 ? "a number is larger than 255"
                                         : "the last number is too large for the bytes it fills");
        return 0;
    }
    *value = address | static_cast<std::uint32_t>(parts[count - 1]);
    return 1;
}

// The IPv4 address of text as inet_addr reads it, into *out. Returns 1, or
// 0 when inet_addr cannot read it; a text of digits and dots then gets its
// reason (malformed), any other text none (*reason left empty): it may be
// a host name.
static int readipv4(const char *text, ipaddress *out, char *reason)
{
    reason[0] = '\0';
    std::uint32_t network = ipv4address(text);
    if (network == ~static_cast<std::uint32_t>(0)) {
        // All ones is also what a text that does not convert gives: only
        // the texts that spell it stand for 255.255.255.255.
        std::uint32_t host = 0;
        if (!isdottednumbers(text))
            return 0;
        if (!readdotted(text, &host, reason))
            return 0;
        if (host != 0xffffffffu) {
            because(reason, "%s", "inet_addr cannot read it as an IPv4 address");
            return 0;
        }
    }
    memset(out, 0, sizeof *out);
    out->family = familyv4;
    memcpy(out->bytes, &network, sizeof network);
    return 1;
}

// Says why text, which inet_pton does not take as an IPv6 address, is not
// one, into reason.
static void explainipv6(const char *text, char *reason)
{
    const char *twice = strstr(text, "::");
    if (twice != nullptr && strstr(twice + 1, "::") != nullptr) {
        because(reason, "%s", "'::' stands in it twice");
        return;
    }
    for (const char *p = text; *p != '\0'; p++)
        if (strchr("0123456789abcdefABCDEF:.", *p) == nullptr) {
            char what[2] = {*p, '\0'};
            because(reason, "'%s' is no hex digit", what);
            return;
        }
    // The groups: runs of hex digits between colons (an IPv4 address
    // may stand for the last two).
    int groups = 0;
    for (const char *p = text; *p != '\0';) {
        size_t n = strcspn(p, ":");
        if (n > 0 && memchr(p, '.', n) == nullptr) {
            if (n > groupdigits) {
                because(reason, "%s", "a group has more than four hex digits");
                return;
            }
            groups++;
        } else if (n > 0) {
            groups += 2;
        }
        p += n;
        if (*p == ':')
            p++;
    }
    if (groups > ipv6groups || (groups < ipv6groups && twice == nullptr)) {
        because(reason, "%s", "an IPv6 address has eight groups, or fewer and '::'");
        return;
    }
    because(reason, "%s", "it is no IPv6 address");
}

// The interface a zone names (an interface's name, or its number) into
// *index. Returns 1, or 0 after writing why into reason.
static int readzone(const char *zone, std::uint32_t *index, char *reason)
{
    if (zone[0] == '\0') {
        because(reason, "%s", "the zone after '%' is empty");
        return 0;
    }
    unsigned int found = if_nametoindex(zone);
    if (found == 0 && strspn(zone, "0123456789") == strlen(zone) && strlen(zone) < 10) {
        char name[IF_NAMESIZE + 1];
        unsigned int number = static_cast<unsigned int>(strtoul(zone, nullptr, 10));
        if (number != 0 && if_indextoname(number, name) != nullptr)
            found = number;
    }
    if (found == 0) {
        because(reason, "the zone \"%s\" names no interface", zone);
        return 0;
    }
    *index = found;
    return 1;
}

// The IPv6 address of text (brackets already taken off), with its zone
// after a '%', into *out; a v4-mapped address is its IPv4 address, as it
// is everywhere else. Returns 1, or 0 after writing why into reason.
static int readipv6(const char *text, ipaddress *out, char *reason)
{
    char bare[ipv6textsize];
    const char *percent = strchr(text, '%');
    size_t n = percent != nullptr ? static_cast<size_t>(percent - text) : strlen(text);
    if (n >= sizeof bare) {
        because(reason, "%s", "it is too long for an IPv6 address");
        return 0;
    }
    memcpy(bare, text, n);
    bare[n] = '\0';
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, bare, bytes) != 1) {
        explainipv6(bare, reason);
        return 0;
    }
    std::uint32_t scope = 0;
    if (percent != nullptr && !readzone(percent + 1, &scope, reason))
        return 0;
    memset(out, 0, sizeof *out);
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(bytes, mapped, sizeof mapped) == 0) {
        out->family = familyv4;
        memcpy(out->bytes, bytes + 12, 4);
        return 1;
    }
    out->family = familyv6;
    memcpy(out->bytes, bytes, sizeof bytes);
    out->scope = scope;
    return 1;
}

// The address of a text that is no host name: in brackets (an IPv6
// address), with a colon (IPv6), or an IPv4 address. Returns 1 with *out
// filled; 0 when it is none of these, with why in reason, or with reason
// empty when it may be a host name.
static int readliteral(const char *text, ipaddress *out, char *reason)
{
    reason[0] = '\0';
    if (text[0] == '[') {
        const char *close = strchr(text, ']');
        if (close == nullptr) {
            because(reason, "%s", "the bracket is not closed");
            return 0;
        }
        if (close[1] != '\0') {
            because(reason, "text follows the closing bracket: \"%s\"", close + 1);
            return 0;
        }
        char inside[ipv6textsize + zonetextsize];
        size_t n = static_cast<size_t>(close - text - 1);
        if (n >= sizeof inside) {
            because(reason, "%s", "it is too long for an IPv6 address");
            return 0;
        }
        memcpy(inside, text + 1, n);
        inside[n] = '\0';
        if (strchr(inside, ':') == nullptr) {
            because(reason, "%s", "brackets hold an IPv6 address, and this has no colon");
            return 0;
        }
        return readipv6(inside, out, reason);
    }
    if (strchr(text, ']') != nullptr) {
        because(reason, "%s", "a closing bracket without an opening one");
        return 0;
    }
    if (strchr(text, ':') != nullptr)
        return readipv6(text, out, reason);
    return readipv4(text, out, reason);
}

// Whether text can be a host name: at most 253 characters (and a dot at the
// end), parts of 1 to 63 characters between the dots, each character an
// ASCII letter, a digit, '-' or '_' (a name in another script is looked
// up in its ASCII form, "xn--..."). What cannot be is never looked up. Returns 1, or 0 after writing why
// into reason.
static int ishostname(const char *text, char *reason)
{
    size_t length = strlen(text);
    if (length - (text[length - 1] == '.' ? 1 : 0) > maxnamelength) {
        because(reason, "%s", "it is longer than 253 characters, the most a host name has");
        return 0;
    }
    size_t label = 0;
    for (const char *p = text; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '.') {
            if (label == 0) {
                because(reason, "%s", "a host name has no empty part between dots");
                return 0;
            }
            label = 0;
            continue;
        }
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_')) {
            // A byte that shows as itself, or its number.
            char what[16];
            if (c > ' ' && c < 0x7f)
                snprintf(what, sizeof what, "'%c'", *p);
            else
                snprintf(what, sizeof what, "the byte %u", static_cast<unsigned>(c));
            because(reason, "%s cannot stand in a host name", what);
            return 0;
        }
        if (++label > maxlabellength) {
            because(reason, "%s", "a part of a host name between dots has more than 63 characters");
            return 0;
        }
    }
    return 1;
}

// Looks text up as a host name for both families, into *out with port.
// Returns a resolveresult, with the resolver's reason on failure.
static int lookup(const char *text, unsigned short port, destination *out, char *reason)
{
    // No AI_ADDRCONFIG: it hides the IPv6 addresses of a name (::1 too)
    // wherever the host has no global IPv6 address of its own, a fresh
    // network namespace included, and the relay tries each address anyway.
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    struct addrinfo *found = nullptr;
    int result = getaddrinfo(text, nullptr, &hints, &found);
    if (result != 0) {
        const char *said = gai_strerror(result);
#if defined(EAI_SYSTEM)
        // The resolver's own failure: the system's error says what it was.
        if (result == EAI_SYSTEM)
            said = strerror(errno);
#endif
        because(reason, "%s", said);
        return resolvenotfound;
    }
    out->count = 0;
    for (struct addrinfo *a = found; a != nullptr && out->count < maxresolved; a = a->ai_next) {
        peeraddress name;
        ipaddress address;
        unsigned short ignored = 0;
        if (a->ai_addrlen > sizeof name.bytes)
            continue;
        memcpy(name.bytes, a->ai_addr, a->ai_addrlen);
        name.length = static_cast<int>(a->ai_addrlen);
        if (sockaddressparts(&name, &address, &ignored) != 0)
            continue;
        // The same address twice is one destination.
        int seen = 0;
        for (int i = 0; i < out->count && !seen; i++) {
            ipaddress before;
            sockaddressparts(&out->addresses[i], &before, &ignored);
            seen = sameaddress(&before, &address);
        }
        if (!seen)
            sockaddressof(&address, port, &out->addresses[out->count++]);
    }
    freeaddrinfo(found);
    if (out->count == 0) {
        because(reason, "%s", "the resolver gave no IPv4 or IPv6 address");
        return resolvenotfound;
    }
    return resolvedfine;
}

// sockresolve with the socket library started.
static int resolvestarted(const char *text, const char *port, int literalonly,
                          destination *out, char *reason)
{
    ipaddress address;
    if (readliteral(text, &address, reason)) {
        sockaddressof(&address, portnumber(port), &out->addresses[0]);
        out->count = 1;
        return resolvedfine;
    }
    if (reason[0] != '\0' || !ishostname(text, reason))
        return resolvemalformed;
    if (literalonly) {
        because(reason, "%s", "host names are not looked up here");
        return resolvemalformed;
    }
    return lookup(text, portnumber(port), out, reason);
}

int sockresolve(const char *text, const char *port, int literalonly,
                destination *out, char *reason)
{
    reason[0] = '\0';
    out->count = 0;
    if (text[0] == '\0') {
        because(reason, "%s", "it is empty");
        return resolvemalformed;
    }
    // Windows converts and looks up addresses only while its socket
    // library is started.
    if (socklibstartup() != 0) {
        formatsocketerror(reason, reasonsize);
        return resolvenotfound;
    }
    int result = resolvestarted(text, port, literalonly, out, reason);
    socklibcleanup();
    return result;
}
