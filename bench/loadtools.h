// loadtools.h: what the benchmark's load tools (dgload and soak) share: the
// clock, number parsing, sockets on 127.0.0.1 or ::1, the stamp at the
// start of every payload, and the tally of the sequence numbers a receiver
// sees.
// A tool that includes it calls starttool first, with its name and usage
// text, for its messages.
#ifndef DGRELAY_BENCH_LOADTOOLS_H
#define DGRELAY_BENCH_LOADTOOLS_H

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

enum {
    maxpayload = 65507,         // the largest datagram UDP carries over IPv4
    stampsize = 16,             // magic, a 32-bit word, sequence number
    sockbufferbytes = 4 << 20,  // buffers asked for by the tools' sockets
};

// The tool's name and usage text, for its messages.
inline const char *toolname = "load";
inline const char *toolusage = "";

// Names the tool and its usage, and line-buffers standard output, where the
// tool prints its results for the scripts to read line by line.
static inline void starttool(const char *name, const char *usagetext)
{
    toolname = name;
    toolusage = usagetext;
    setvbuf(stdout, nullptr, _IOLBF, 0);
}

// Prints "tool: message" and the tool's usage, then exits with status 2.
[[noreturn]] static inline void usage(const char *message)
{
    fprintf(stderr, "%s: %s\n%s", toolname, message, toolusage);
    exit(2);
}

// Nanoseconds of the monotonic clock.
static inline std::int64_t nowns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Parses a decimal number in [low, high] or exits through usage.
static inline long parsenumber(const char *text, long low, long high)
{
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high)
        usage("bad number");
    return value;
}

// Where a tool's socket is bound or sends to: the loopback address of one
// family (127.0.0.1 or ::1) and a port (0 when binding: any).
struct endpoint {
    int family;  // AF_INET or AF_INET6
    int port;
};

// The IPv4 loopback address with the given port.
static inline struct endpoint loopback4(int port)
{
    struct endpoint e = {AF_INET, port};
    return e;
}

// Reads an endpoint from the front of text: "PORT" for 127.0.0.1 or
// "[::1]:PORT" for the IPv6 loopback address. Only loopback addresses are
// taken, so the tools never send anywhere else. Returns the text after the
// port, or exits through usage.
static inline const char *readendpoint(const char *text, struct endpoint *e)
{
    e->family = AF_INET;
    if (*text == '[') {
        const char *close = strchr(text, ']');
        char address[INET6_ADDRSTRLEN];
        struct in6_addr a;
        if (close == nullptr || close[1] != ':' ||
            static_cast<size_t>(close - text - 1) >= sizeof address)
            usage("an IPv6 endpoint is [::1]:PORT");
        memcpy(address, text + 1, static_cast<size_t>(close - text - 1));
        address[close - text - 1] = '\0';
        if (inet_pton(AF_INET6, address, &a) != 1 || !IN6_IS_ADDR_LOOPBACK(&a))
            usage("the only IPv6 address is the loopback address, [::1]");
        e->family = AF_INET6;
        text = close + 2;
    }
    long port = 0;
    const char *digit = text;
    for (; *digit >= '0' && *digit <= '9' && port <= 65535; digit++)
        port = port * 10 + (*digit - '0');
    if (digit == text || port < 1 || port > 65535)
        usage("bad port");
    e->port = static_cast<int>(port);
    return digit;
}

// Parses text that is one endpoint and nothing else, or exits through usage.
static inline struct endpoint parseendpoint(const char *text)
{
    struct endpoint e;
    if (*readendpoint(text, &e) != '\0')
        usage("bad endpoint");
    return e;
}

// Fills *a with the loopback address of e's family and e's port; returns
// its length.
static inline socklen_t loopbackaddress(struct endpoint e, struct sockaddr_storage *a)
{
    memset(a, 0, sizeof *a);
    unsigned short port = htons(static_cast<unsigned short>(e.port));
    if (e.family == AF_INET6) {
        struct sockaddr_in6 *a6 = reinterpret_cast<struct sockaddr_in6 *>(a);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = port;
        a6->sin6_addr = in6addr_loopback;
        return sizeof *a6;
    }
    struct sockaddr_in *a4 = reinterpret_cast<struct sockaddr_in *>(a);
    a4->sin_family = AF_INET;
    a4->sin_port = port;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof *a4;
}

// Names e for a message, "127.0.0.1:PORT" or "[::1]:PORT", in the
// caller's buffer of size bytes; returns the buffer.
static inline const char *endpointtext(struct endpoint e, char *buffer, size_t size)
{
    snprintf(buffer, size, e.family == AF_INET6 ? "[::1]:%d" : "127.0.0.1:%d", e.port);
    return buffer;
}

// A UDP socket with large buffers and a receive limit of limitms (0: none),
// bound to the loopback address of at's family and its port (0: any),
// shared with other sockets of the port when shared is nonzero
// (SO_REUSEPORT: the system spreads the senders over them). Exits with
// status 1 on failure.
static inline int opensocketat(struct endpoint at, int limitms, int shared)
{
    int s = socket(at.family, SOCK_DGRAM, 0);
    if (s < 0) {
        fprintf(stderr, "%s: socket: %s\n", toolname, strerror(errno));
        exit(1);
    }
    int on = 1;
    if (shared && setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        fprintf(stderr, "%s: SO_REUSEPORT: %s\n", toolname, strerror(errno));
        exit(1);
    }
    // An IPv6 socket on ::1 serves IPv6 only, whatever the system's default.
    if (at.family == AF_INET6)
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    int size = sockbufferbytes;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    struct timeval tv;
    tv.tv_sec = limitms / 1000;
    tv.tv_usec = (limitms % 1000) * 1000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct sockaddr_storage a;
    socklen_t length = loopbackaddress(at, &a);
    if (bind(s, reinterpret_cast<struct sockaddr *>(&a), length) != 0) {
        char text[64];
        fprintf(stderr, "%s: bind to %s: %s\n", toolname, endpointtext(at, text, sizeof text),
                strerror(errno));
        exit(1);
    }
    return s;
}

// A UDP socket of its own on 127.0.0.1, as opensocketat makes it.
static inline int opensocket(int port, int limitms)
{
    return opensocketat(loopback4(port), limitms, 0);
}

// Connects s to the endpoint to. Exits with status 1 on failure.
static inline void connectendpoint(int s, struct endpoint to)
{
    struct sockaddr_storage a;
    socklen_t length = loopbackaddress(to, &a);
    if (connect(s, reinterpret_cast<struct sockaddr *>(&a), length) != 0) {
        char text[64];
        fprintf(stderr, "%s: connect to %s: %s\n", toolname, endpointtext(to, text, sizeof text),
                strerror(errno));
        exit(1);
    }
}

// Connects s to 127.0.0.1:port. Exits with status 1 on failure.
static inline void connectto(int s, int port)
{
    connectendpoint(s, loopback4(port));
}

// Writes the stamp into the first stampsize bytes of buffer: the tool's
// magic, a word of its own (a run number, a checksum) and a sequence number.
static inline void putstamp(unsigned char *buffer, std::uint32_t magic, std::uint32_t word,
                            std::uint64_t seq)
{
    memcpy(buffer, &magic, 4);
    memcpy(buffer + 4, &word, 4);
    memcpy(buffer + 8, &seq, 8);
}

// Reads the stamp of a datagram of length bytes; returns 0 when it has none
// with this magic.
static inline int getstamp(const unsigned char *buffer, int length, std::uint32_t magic,
                           std::uint32_t *word, std::uint64_t *seq)
{
    std::uint32_t m;
    if (length < stampsize)
        return 0;
    memcpy(&m, buffer, 4);
    if (m != magic)
        return 0;
    memcpy(word, buffer + 4, 4);
    memcpy(seq, buffer + 8, 8);
    return 1;
}

// What one receiver saw of a numbered stream: distinct datagrams, repeats,
// and datagrams that came after a later one.
struct tally {
    std::uint64_t received;
    std::uint64_t duplicated;
    std::uint64_t reordered;
    std::uint64_t highest;
};

// Counts sequence number seq (1 to the bits of the bitmap seen) in t;
// returns 1 when it is new.
static inline int tallyseq(tally *t, unsigned char *seen, std::uint64_t seq)
{
    unsigned char bit = static_cast<unsigned char>(1u << (seq % 8));
    if (seen[seq / 8] & bit) {
        t->duplicated++;
        return 0;
    }
    seen[seq / 8] |= bit;
    t->received++;
    if (seq < t->highest)
        t->reordered++;
    else
        t->highest = seq;
    return 1;
}

#endif
