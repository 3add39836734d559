// loadtools.h: what the benchmark's load tools (dgload and soak) share: the
// clock, number parsing, sockets on 127.0.0.1, the stamp at the start of
// every payload, and the tally of the sequence numbers a receiver sees.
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

// The IPv4 loopback address with the given port.
static inline struct sockaddr_in loopback(int port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A UDP socket with large buffers and a receive limit of limitms (0: none),
// bound to 127.0.0.1:port (port 0: any), shared with other sockets of the
// port when shared is nonzero (SO_REUSEPORT: the system spreads the
// senders over them). Exits with status 1 on failure.
static inline int opensharedsocket(int port, int limitms, int shared)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        fprintf(stderr, "%s: socket: %s\n", toolname, strerror(errno));
        exit(1);
    }
    int on = 1;
    if (shared && setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        fprintf(stderr, "%s: SO_REUSEPORT: %s\n", toolname, strerror(errno));
        exit(1);
    }
    int size = sockbufferbytes;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    struct timeval tv;
    tv.tv_sec = limitms / 1000;
    tv.tv_usec = (limitms % 1000) * 1000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct sockaddr_in a = loopback(port);
    if (bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        fprintf(stderr, "%s: bind to port %d: %s\n", toolname, port, strerror(errno));
        exit(1);
    }
    return s;
}

// A UDP socket of its own, as opensharedsocket makes it.
static inline int opensocket(int port, int limitms)
{
    return opensharedsocket(port, limitms, 0);
}

// Connects s to 127.0.0.1:port. Exits with status 1 on failure.
static inline void connectto(int s, int port)
{
    struct sockaddr_in a = loopback(port);
    if (connect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        fprintf(stderr, "%s: connect to port %d: %s\n", toolname, port, strerror(errno));
        exit(1);
    }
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
