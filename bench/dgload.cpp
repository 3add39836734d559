// dgload: the load tool of the benchmarks. One binary, eight modes:
//   dgload ports COUNT
//       prints COUNT distinct free UDP ports, one a line.
//   dgload echo PORT LIFETIME_S [DELAY_US [THREADS [SPIN]]]
//       echo server on PORT; exits after LIFETIME_S seconds. With
//       DELAY_US it spends that long (busy, as a server that works on each
//       request) before each answer; with THREADS above 1, that many
//       threads serve the port, each on a socket of its own that the system
//       gives a share of the senders (SO_REUSEPORT); with SPIN 1 they look
//       for datagrams without ever sleeping, so that no sender pays for
//       waking them and an answer leaves DELAY_US after its request came.
//   dgload drain PORT LIFETIME_S
//       reads and drops every datagram on PORT, for a destination
//       that must exist but is not measured; exits after LIFETIME_S seconds.
//   dgload ping COUNT ROUNDS WARMUP SIZES LABEL=PORT[@PID]...
//       ping-pong client: per round, per size, per target, COUNT round trips
//       one after the other; prints the median, 99th and 99.9th percentile.
//   dgload flood [--gso N] SECONDS ROUNDS PACED SIZES
//               LABEL=PORT:SINK[+SINK][@PID][%SCRAPE][#N]...
//       one-way flood from a client as fast as it can send; counting sinks
//       run inside the tool. The first target is the reference; with PACED 1
//       every other target is flooded once more at the rate the reference
//       delivered in the same round. With --gso N the client hands the
//       system N datagrams per send (segmentation offload, UDP_SEGMENT).
//       %SCRAPE: the relay's metrics endpoint, TCP port SCRAPE of
//       127.0.0.1 (or [::1]:SCRAPE), which a thread of the tool scrapes
//       (GET /metrics, the answer read whole) ten times a second while
//       the target is flooded; its answered and failed scrapes are
//       printed with the flood's figures.
//   dgload burst COUNT RATE ROUNDS SIZES LABEL=PORT:SINK[+SINK][@PID][#N]...
//       per round and target, COUNT datagrams sent at RATE a second.
//   dgload replies SECONDS ROUNDS SIZES LABEL=PORT:PRIMARY[@PID][#N]...
//       flood of replies: the client sends one datagram to PORT, the tool's
//       primary on PRIMARY sees where it comes from and sends to that
//       address as fast as it can; the client counts what reaches it.
//   dgload clients [--threads N] [--spin] SECONDS ROUNDS SIZE COUNTS
//                 LABEL=PORT[@PID][#N]...
//       many clients at once: per round, per client count of the list COUNTS
//       and per target, that many client sockets (each its own source port)
//       each send a request, wait for its answer and send the next, for
//       SECONDS after a short warm-up; the target echoes. Prints the total
//       rate of answers and the round trips' percentiles. The clients are
//       served by N threads (4), each waiting on its share with epoll, or
//       (--spin) looking at it without ever sleeping, as clients on other
//       machines would cost the target nothing to wake.
// Every PORT, SINK and PRIMARY above is a port of 127.0.0.1, or [::1]:PORT
// for the IPv6 loopback address; a target's client sockets are of the
// family of its PORT, so one run can measure both families interleaved.
// The ports mode's ports are free on both (where the system has IPv6),
// for TCP too (a relay's metrics endpoint may take one).
// A target's @PID names the relay process behind it (one the caller
// started; @PID+PID... several processes that serve it together): it is
// stopped (SIGSTOP) while other targets are measured, so a relay that polls
// cannot take cores from them on a small machine, and is continued
// (SIGCONT) for its own turn and at the end. #N: the target is measured at
// the first N sizes (or client counts) of the list only.
// Every payload starts with a stamp (magic, run number, sequence number),
// so the receivers count loss, reordering, duplicates and stale datagrams.
// All traffic goes to 127.0.0.1 or ::1; every loop is bounded in count and
// time.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

#include <netinet/udp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include "loadtools.h"

enum {
    maxtargets = 32,            // targets of one flood, burst or replies run
    maxpingtargets = 16,        // targets of one ping run
    maxsizes = 4,               // payload sizes (or client counts) of one run
    maxpids = 4,                // processes behind one target
    maxsinks = 2 * maxtargets,  // sinks of one run
    maxprimaries = 4,           // primaries of one replies run
    sinkbatch = 64,             // datagrams taken by one recvmmsg
    maxsamples = 1 << 18,       // round trips kept per target and size
    maxflooded = 1 << 22,       // datagrams sent per flood, also bitmap bits
    maxports = 128,             // ports printed by the ports mode
    pingtimeoutms = 200,        // a round trip slower than this counts as lost
    sinkpollms = 10,            // how often an idle sink looks at its orders
    drainquietms = 60,          // a sink this long quiet has drained
    draintimeoutms = 1000,      // the longest wait for a sink to drain
    probeintervalms = 10,       // interval of the reachability probes
    probecount = 300,           // probes before a target counts as unreachable
    warmupmisses = 25,          // lost warm-up round trips before giving up
    resumepings = 20,           // uncounted round trips after a continue
    resumesettlems = 5,         // pause after a continue before a flood
    labelsize = 32,             // a target's label
    targettext = 64,            // a target's text after its label
    serverbatch = 64,           // datagrams an echo or drain server takes at once
    maxserverthreads = 8,       // threads of one echo server
    maxdelayus = 100000,        // the longest an echo server works per answer
    maxgso = 64,                // datagrams the system cuts one send into
    maxclients = 4096,          // client sockets of one target
    maxclienttargets = 8,       // targets of one clients run
    maxworkers = 8,             // threads of the clients mode
    defaultworkers = 4,         // threads of the clients mode unless told
    clientwarmupms = 100,       // exchanges before the counted span
    clientpollms = 10,          // how often a client thread looks for losses
    clientevents = 64,          // ready sockets one epoll wait reports
    exactbins = 1024,           // histogram: every nanosecond below this, then
    binbits = 9,                // 1 << binbits bins per doubling (0.2 % wide)
    binsperdouble = 1 << binbits,
    histogrambins = exactbins + 30 * binsperdouble,  // up to about 18 minutes
    scrapeintervalms = 100,     // the scraper's period: ten scrapes a second
    scrapelimitms = 1000,       // one scrape slower than this has failed
    scrapebuffer = 1 << 16,     // room for the answer to one scrape
};

const std::uint32_t magic = 0x44474c42u;  // "DGLB"
const std::uint32_t proberun = 1;         // run number of the probes

static const char usagetext[] =
    "usage: dgload ports COUNT\n"
    "       dgload echo PORT LIFETIME_S [DELAY_US [THREADS [SPIN]]]\n"
    "       dgload drain PORT LIFETIME_S\n"
    "       dgload ping COUNT ROUNDS WARMUP SIZES LABEL=PORT[@PID]...\n"
    "       dgload flood [--gso N] SECONDS ROUNDS PACED SIZES "
    "LABEL=PORT:SINK[+SINK][@PID][%SCRAPE][#N]...\n"
    "       dgload burst COUNT RATE ROUNDS SIZES "
    "LABEL=PORT:SINK[+SINK][@PID][#N]...\n"
    "       dgload replies SECONDS ROUNDS SIZES LABEL=PORT:PRIMARY[@PID][#N]...\n"
    "       dgload clients [--threads N] [--spin] SECONDS ROUNDS SIZE COUNTS "
    "LABEL=PORT[@PID[+PID...]][#N]...\n"
    "PORT, SINK, PRIMARY, SCRAPE: a port of 127.0.0.1, or [::1]:PORT\n";

// Parses a list such as "64,2048" of numbers in [low, high] into values[]
// (room for maxsizes); returns the count or exits through usage.
static int parselist(const char *text, int *values, long low, long high)
{
    char copy[64];
    if (strlen(text) >= sizeof copy)
        usage("list too long");
    strcpy(copy, text);
    int count = 0;
    for (char *item = strtok(copy, ","); item != nullptr; item = strtok(nullptr, ",")) {
        if (count == maxsizes)
            usage("too many items in a list");
        values[count++] = static_cast<int>(parsenumber(item, low, high));
    }
    if (count == 0)
        usage("empty list");
    return count;
}

// Parses "64,2048" into sizes[]; returns the count or exits through usage.
static int parsesizes(const char *text, int *sizes)
{
    return parselist(text, sizes, stampsize, maxpayload);
}

// Parses the seconds of a flood: more than 0, at most 10.
static double parseseconds(const char *text)
{
    double seconds = atof(text);
    if (!(seconds > 0 && seconds <= 10))
        usage("SECONDS must be in (0, 10]");
    return seconds;
}

// Fills a payload of size bytes with a fixed pattern after the stamp room.
static void fillpayload(unsigned char *buffer, int size)
{
    for (int i = stampsize; i < size; i++)
        buffer[i] = static_cast<unsigned char>('a' + i % 26);
}

// Binds a new UDP socket to port *port (0: any) on all interfaces: of
// both families (an IPv6 socket that takes IPv4 too, so the port is free
// in both), or where the system has no IPv6, of IPv4. Returns the socket
// and stores its port in *port, or returns -1.
static int bindanyport(int *port)
{
    struct sockaddr_storage a;
    memset(&a, 0, sizeof a);
    socklen_t length = sizeof(struct sockaddr_in6);
    int s = socket(AF_INET6, SOCK_DGRAM, 0);
    int off = 0;
    if (s >= 0 && setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) {
        struct sockaddr_in6 *a6 = reinterpret_cast<struct sockaddr_in6 *>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_any;
        a6->sin6_port = htons(static_cast<unsigned short>(*port));
    } else {
        if (s >= 0)
            close(s);
        s = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in *a4 = reinterpret_cast<struct sockaddr_in *>(&a);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_ANY);
        a4->sin_port = htons(static_cast<unsigned short>(*port));
        length = sizeof *a4;
    }
    if (s < 0 || bind(s, reinterpret_cast<struct sockaddr *>(&a), length) != 0 ||
        getsockname(s, reinterpret_cast<struct sockaddr *>(&a), &length) != 0) {
        if (s >= 0)
            close(s);
        return -1;
    }
    // The port is at the same place in both address structures.
    *port = ntohs(reinterpret_cast<struct sockaddr_in *>(&a)->sin_port);
    return s;
}

// The first port of the system's own choice (the low end of
// ip_local_port_range), or 32768 where it cannot be read.
static int firstephemeralport(void)
{
    int low = 32768;
    FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    if (f != nullptr) {
        if (fscanf(f, "%d", &low) != 1)
            low = 32768;
        fclose(f);
    }
    return low;
}

// Whether TCP port port is free on all interfaces of both families (of
// IPv4 alone where the system has no IPv6): a bind without SO_REUSEADDR
// works.
static int tcpportfree(int port)
{
    int s = socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0;
    struct sockaddr_storage a;
    memset(&a, 0, sizeof a);
    socklen_t length = sizeof(struct sockaddr_in6);
    if (s >= 0 && setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) {
        struct sockaddr_in6 *a6 = reinterpret_cast<struct sockaddr_in6 *>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_any;
        a6->sin6_port = htons(static_cast<unsigned short>(port));
    } else {
        if (s >= 0)
            close(s);
        s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in *a4 = reinterpret_cast<struct sockaddr_in *>(&a);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_ANY);
        a4->sin_port = htons(static_cast<unsigned short>(port));
        length = sizeof *a4;
    }
    int free = s >= 0 && bind(s, reinterpret_cast<struct sockaddr *>(&a), length) == 0;
    if (s >= 0)
        close(s);
    return free;
}

// A socket bound to a free port below the ports the system hands out
// itself (free for TCP too), where one is found in a few tries, else to
// any port. The ports
// of a run are taken at its start and used up to minutes later, while
// nginx's and the relays' sessions and the load tool's clients take ports
// of the system's choice by the thousand: one of those could be a port of
// the pool by then.
static int bindpoolport(int *port)
{
    const int lowest = 10000;
    int span = firstephemeralport() - lowest;
    for (int tries = 0; span > 0 && tries < 1000; tries++) {
        *port = lowest + static_cast<int>(random() % span);
        int s = bindanyport(port);
        if (s >= 0 && tcpportfree(*port))
            return s;
        if (s >= 0)
            close(s);
    }
    *port = 0;
    return bindanyport(port);
}

// ports mode: holds count sockets bound on all interfaces at once, so the
// ports differ, and prints their ports.
static int runports(int argc, char **argv)
{
    if (argc != 3)
        usage("ports takes COUNT");
    int count = static_cast<int>(parsenumber(argv[2], 1, maxports));
    int sockets[maxports];
    srandom(static_cast<unsigned int>(getpid() ^ nowns()));
    for (int i = 0; i < count; i++) {
        int port = 0;
        sockets[i] = bindpoolport(&port);
        if (sockets[i] < 0) {
            perror("dgload: ports");
            return 1;
        }
        printf("%d\n", port);
    }
    for (int i = 0; i < count; i++)
        close(sockets[i]);
    return 0;
}

// Spends delayns on the processor, as a server that works on a request
// does; a sleep would hand the core back and cost a wake-up instead.
static void busywait(std::int64_t delayns)
{
    std::int64_t start = nowns();
    while (nowns() - start < delayns) {
    }
}

// Sends the count received datagrams of messages back to their sources, as
// many per call as the system takes; a datagram it refuses is dropped, as
// a busy server drops it.
static void echobatch(int s, struct mmsghdr *messages, struct iovec *vectors, int count)
{
    for (int i = 0; i < count; i++)
        vectors[i].iov_len = messages[i].msg_len;
    for (int done = 0; done < count;) {
        int n = sendmmsg(s, messages + done, static_cast<unsigned int>(count - done), 0);
        done += n > 0 ? n : 1;
    }
}

// One thread of an echo server (echo 1) or a drain (echo 0) on socket s:
// takes what is pending in batches, until the monotonic clock reaches
// untilns, waiting for it (spin 0) or looking again at once (spin 1);
// sends each datagram back after delayns (0: the batch at once), or drops
// it. Closes s.
static void serverthread(int s, int echo, std::int64_t delayns, int spin, std::int64_t untilns)
{
    unsigned char *buffers = static_cast<unsigned char *>(malloc(serverbatch * maxpayload));
    if (buffers == nullptr) {
        fprintf(stderr, "dgload: no memory for the server's buffers\n");
        exit(1);
    }
    struct mmsghdr messages[serverbatch];
    struct iovec vectors[serverbatch];
    struct sockaddr_storage from[serverbatch];
    while (nowns() < untilns) {
        for (int i = 0; i < serverbatch; i++) {
            vectors[i].iov_base = buffers + static_cast<size_t>(i) * maxpayload;
            vectors[i].iov_len = maxpayload;
            memset(&messages[i], 0, sizeof messages[i]);
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &from[i];
            messages[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        int flags = spin ? MSG_DONTWAIT : MSG_WAITFORONE;
        int n = recvmmsg(s, messages, serverbatch, flags, nullptr);
        if (n <= 0 || !echo)
            continue;
        if (delayns == 0) {
            echobatch(s, messages, vectors, n);
            continue;
        }
        for (int i = 0; i < n; i++) {
            busywait(delayns);
            echobatch(s, &messages[i], &vectors[i], 1);
        }
    }
    free(buffers);
    close(s);
}

// echo mode (echo 1) and drain mode (echo 0): sends every datagram back to
// its source, or drops it, until the lifetime ends.
static int runserver(int argc, char **argv, int echo)
{
    if (echo ? argc < 4 || argc > 7 : argc != 4)
        usage(echo ? "echo takes PORT LIFETIME_S [DELAY_US [THREADS [SPIN]]]"
                   : "drain takes PORT LIFETIME_S");
    endpoint at = parseendpoint(argv[2]);
    std::int64_t lifetime = parsenumber(argv[3], 1, 3600) * 1000000000LL;
    std::int64_t delayns = argc > 4 ? parsenumber(argv[4], 0, maxdelayus) * 1000 : 0;
    int threads = argc > 5 ? static_cast<int>(parsenumber(argv[5], 1, maxserverthreads)) : 1;
    int spin = argc > 6 ? static_cast<int>(parsenumber(argv[6], 0, 1)) : 0;
    // The sockets are all bound before any thread serves, so the port is
    // served in full once it shows as bound.
    int sockets[maxserverthreads];
    for (int i = 0; i < threads; i++)
        sockets[i] = opensocketat(at, 500, threads > 1);
    std::int64_t until = nowns() + lifetime;
    std::thread servers[maxserverthreads];
    for (int i = 1; i < threads; i++)
        servers[i] = std::thread(serverthread, sockets[i], echo, delayns, spin, until);
    serverthread(sockets[0], echo, delayns, spin, until);
    for (int i = 1; i < threads; i++)
        servers[i].join();
    return 0;
}

// A target: a label, the endpoint datagrams go to, the relay process behind it
// (0: none) and how many of the sizes it is measured at; flood targets also
// name the sinks that must receive them, replies targets their primary.
struct target {
    char label[labelsize];
    char rest[targettext];
    endpoint at;
    int pids[maxpids];
    int pidcount;
    int sizelimit;
    int sinkcount;
    int sinks[2];  // indexes into the sink table
    int primary;   // index into the primary table
    endpoint scrape;  // the metrics endpoint scraped during its floods (port 0: none)
};

// Splits "LABEL=REST[@PID[+PID...]][%SCRAPE][#N]" into t's label, rest,
// processes, metrics endpoint and size limit; exits on error.
static void splittarget(const char *text, target *t)
{
    const char *equal = strchr(text, '=');
    if (equal == nullptr || equal == text || equal - text >= labelsize)
        usage("target must be LABEL=...");
    memcpy(t->label, text, static_cast<size_t>(equal - text));
    t->label[equal - text] = '\0';
    if (strlen(equal + 1) >= targettext)
        usage("target too long");
    strcpy(t->rest, equal + 1);
    t->sizelimit = maxsizes;
    char *hash = strchr(t->rest, '#');
    if (hash != nullptr) {
        *hash = '\0';
        t->sizelimit = static_cast<int>(parsenumber(hash + 1, 1, maxsizes));
    }
    t->scrape.family = AF_INET;
    t->scrape.port = 0;
    char *percent = strchr(t->rest, '%');
    if (percent != nullptr) {
        *percent = '\0';
        t->scrape = parseendpoint(percent + 1);
    }
    t->pidcount = 0;
    char *at = strchr(t->rest, '@');
    if (at != nullptr) {
        *at = '\0';
        for (char *item = strtok(at + 1, "+"); item != nullptr; item = strtok(nullptr, "+")) {
            if (t->pidcount == maxpids)
                usage("too many processes behind one target");
            t->pids[t->pidcount++] = static_cast<int>(parsenumber(item, 2, 1 << 30));
        }
    }
}

// Stops (running 0) or continues (running 1) the relays behind t, if any.
static void setrunning(const target *t, int running)
{
    for (int i = 0; i < t->pidcount; i++)
        kill(t->pids[i], running ? SIGCONT : SIGSTOP);
}

// Continues the relay of target keep and stops every other one (keep -1:
// stops them all).
static void runonly(const target *targets, int count, int keep)
{
    for (int t = 0; t < count; t++)
        setrunning(&targets[t], t == keep);
}

// Round-trip samples, in microseconds, per target and size.
static double samples[maxpingtargets][maxsizes][maxsamples];
static int samplecount[maxpingtargets][maxsizes];
static int lostcount[maxpingtargets][maxsizes];
static int stalecount[maxpingtargets][maxsizes];

// One round trip on the connected socket s; returns its time in ns, or -1
// when no matching reply came within pingtimeoutms. Counts stale replies.
static std::int64_t roundtrip(int s, unsigned char *buffer, int size, std::uint32_t run,
                              std::uint64_t seq, int *stale)
{
    static unsigned char reply[maxpayload + 1];
    putstamp(buffer, magic, run, seq);
    std::int64_t start = nowns();
    if (send(s, buffer, static_cast<size_t>(size), 0) != size)
        return -1;
    for (;;) {
        ssize_t n = recv(s, reply, sizeof reply, 0);
        if (n < 0)
            return -1;  // timed out, or a refusal from a port not yet bound
        std::uint32_t gotrun;
        std::uint64_t gotseq;
        if (n == size && getstamp(reply, static_cast<int>(n), magic, &gotrun, &gotseq) &&
            gotrun == run && gotseq == seq)
            return nowns() - start;
        (*stale)++;
    }
}

// The value below which the given fraction of the sorted values lie.
static double quantile(const double *sorted, int count, double fraction)
{
    if (count == 0)
        return 0;
    int index = static_cast<int>(fraction * (count - 1) + 0.5);
    return sorted[index];
}

// ping mode: interleaved ping-pong over all targets and sizes.
static int runping(int argc, char **argv)
{
    if (argc < 7)
        usage("ping takes COUNT ROUNDS WARMUP SIZES LABEL=PORT...");
    int count = static_cast<int>(parsenumber(argv[2], 1, maxsamples));
    int rounds = static_cast<int>(parsenumber(argv[3], 1, 100));
    int warmup = static_cast<int>(parsenumber(argv[4], 0, 100000));
    int sizes[maxsizes];
    int sizecount = parsesizes(argv[5], sizes);
    if (static_cast<long>(count) * rounds > maxsamples)
        usage("COUNT x ROUNDS too large");
    int targetcount = argc - 6;
    if (targetcount > maxpingtargets)
        usage("too many targets");
    target targets[maxpingtargets];
    int sockets[maxpingtargets];
    for (int t = 0; t < targetcount; t++) {
        splittarget(argv[6 + t], &targets[t]);
        targets[t].at = parseendpoint(targets[t].rest);
        sockets[t] = opensocketat({targets[t].at.family, 0}, pingtimeoutms, 0);
        connectendpoint(sockets[t], targets[t].at);
    }
    static unsigned char buffer[maxpayload];
    fillpayload(buffer, maxpayload);
    std::uint64_t seq = 0;
    // Warm-up: connects each relay and warms the caches; not counted.
    for (int t = 0; t < targetcount; t++) {
        int answered = 0;
        int missed = 0;
        int dummy = 0;
        while (answered < warmup && missed < warmupmisses) {
            if (roundtrip(sockets[t], buffer, sizes[0], 2 + t, ++seq, &dummy) >= 0)
                answered++;
            else
                missed++;
        }
        if (answered == 0 && warmup > 0) {
            fprintf(stderr, "dgload: target %s does not answer\n", targets[t].label);
            return 1;
        }
    }
    // Rounds: A, B, C, then C, B, A, so drift hits every target alike.
    for (int r = 0; r < rounds; r++)
        for (int z = 0; z < sizecount; z++)
            for (int k = 0; k < targetcount; k++) {
                int t = r % 2 == 0 ? k : targetcount - 1 - k;
                if (z >= targets[t].sizelimit)
                    continue;
                runonly(targets, targetcount, t);
                int ignored = 0;
                for (int i = 0; i < resumepings; i++)
                    roundtrip(sockets[t], buffer, sizes[z], 2 + t, ++seq, &ignored);
                for (int i = 0; i < count; i++) {
                    std::int64_t ns = roundtrip(sockets[t], buffer, sizes[z], 2 + t,
                                                ++seq, &stalecount[t][z]);
                    if (ns < 0)
                        lostcount[t][z]++;
                    else
                        samples[t][z][samplecount[t][z]++] = ns / 1000.0;
                }
            }
    for (int t = 0; t < targetcount; t++)
        setrunning(&targets[t], 1);
    for (int z = 0; z < sizecount; z++)
        for (int t = 0; t < targetcount; t++) {
            double *s = samples[t][z];
            int n = samplecount[t][z];
            if (n == 0 && lostcount[t][z] == 0)
                continue;
            std::sort(s, s + n);
            printf("ping label=%s size=%d n=%d lost=%d stale=%d median_us=%.2f "
                   "p99_us=%.2f p999_us=%.2f\n",
                   targets[t].label, sizes[z], n, lostcount[t][z], stalecount[t][z],
                   quantile(s, n, 0.5), quantile(s, n, 0.99), quantile(s, n, 0.999));
        }
    return 0;
}

// A counting sink: a socket and a thread that counts the datagrams of the
// run it is told to count. Only its thread writes the tally; it publishes
// the counts after each batch for the main thread to read.
struct sink {
    endpoint at;  // port 0: a client socket of the replies mode
    int socket;
    std::atomic<std::uint32_t> wanted;    // run to count next, set by main
    std::atomic<std::uint32_t> counting;  // run counted now, set by the sink
    std::atomic<std::uint64_t> received;
    std::atomic<std::uint64_t> reordered;
    std::atomic<std::uint64_t> duplicates;
    std::atomic<std::int64_t> lastns;
    tally counts;
    unsigned char seen[maxflooded / 8 + 1];
};

static sink sinks[maxsinks];
static int sinkcount;
static std::atomic<int> stopping;

// Clears the counts of k for a new run and starts counting it.
static void resetsink(sink *k, std::uint32_t run)
{
    memset(k->seen, 0, sizeof k->seen);
    memset(&k->counts, 0, sizeof k->counts);
    k->received = 0;
    k->reordered = 0;
    k->duplicates = 0;
    k->lastns = nowns();
    k->counting = run;
}

// Counts one datagram of length bytes in k; returns 1 when it is of the
// run counted.
static int countdatagram(sink *k, const unsigned char *data, int length)
{
    std::uint32_t run;
    std::uint64_t seq;
    if (!getstamp(data, length, magic, &run, &seq) || run != k->counting || seq == 0 ||
        seq > maxflooded)
        return 0;
    tallyseq(&k->counts, k->seen, seq);
    return 1;
}

// The sink thread: receives in batches until the tool stops.
static void sinkthread(sink *k)
{
    // Room for a batch of the largest datagrams; only what the datagrams
    // fill is ever touched.
    unsigned char *buffers = static_cast<unsigned char *>(malloc(sinkbatch * maxpayload));
    if (buffers == nullptr) {
        fprintf(stderr, "dgload: no memory for a sink's buffers\n");
        exit(1);
    }
    struct mmsghdr messages[sinkbatch];
    struct iovec vectors[sinkbatch];
    while (!stopping) {
        std::uint32_t wanted = k->wanted;
        if (wanted != k->counting)
            resetsink(k, wanted);
        for (int i = 0; i < sinkbatch; i++) {
            vectors[i].iov_base = buffers + static_cast<size_t>(i) * maxpayload;
            vectors[i].iov_len = maxpayload;
            memset(&messages[i], 0, sizeof messages[i]);
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(k->socket, messages, sinkbatch, MSG_WAITFORONE, nullptr);
        if (n <= 0)
            continue;
        int counted = 0;
        for (int i = 0; i < n; i++)
            counted |= countdatagram(k, buffers + static_cast<size_t>(i) * maxpayload,
                                     static_cast<int>(messages[i].msg_len));
        if (!counted)
            continue;
        k->received = k->counts.received;
        k->reordered = k->counts.reordered;
        k->duplicates = k->counts.duplicated;
        k->lastns = nowns();
    }
    free(buffers);
}

// Adds a sink on socket s (at: where it is bound, port 0 for a client
// socket that no other target shares); returns its index.
static int addsink(int s, endpoint at)
{
    if (sinkcount == maxsinks)
        usage("too many sinks");
    sinks[sinkcount].at = at;
    sinks[sinkcount].socket = s;
    return sinkcount++;
}

// Finds or adds the sink bound to at; returns its index.
static int sinkindex(endpoint at)
{
    for (int i = 0; i < sinkcount; i++)
        if (sinks[i].at.port == at.port && sinks[i].at.family == at.family)
            return i;
    if (sinkcount == maxsinks)
        usage("too many sinks");
    return addsink(opensocketat(at, sinkpollms, 0), at);
}

// Tells every sink in the list to count run, and waits until they do.
static void startcounting(const int *list, int count, std::uint32_t run)
{
    for (int i = 0; i < count; i++)
        sinks[list[i]].wanted = run;
    for (int i = 0; i < count; i++)
        while (sinks[list[i]].counting != run)
            usleep(1000);
}

// Waits until every sink in the list has been quiet for drainquietms.
static void waitdrained(const int *list, int count)
{
    std::int64_t start = nowns();
    for (;;) {
        std::int64_t now = nowns();
        int quiet = now - start > drainquietms * 1000000LL;
        for (int i = 0; i < count; i++)
            if (now - sinks[list[i]].lastns < drainquietms * 1000000LL)
                quiet = 0;
        if (quiet || now - start > draintimeoutms * 1000000LL)
            return;
        usleep(5000);
    }
}

// A flood's sending: size-byte datagrams of run on s, to *to (an address
// of tolength bytes) or (to null) to the peer s is connected to, until
// seconds pass or limit are sent, as fast as possible (rate 0) or at rate
// datagrams per second; with gso above 1, that many datagrams per send as
// one buffer that the system cuts (fewer where they would not fit in one).
struct sending {
    int socket;
    const struct sockaddr_storage *to;
    socklen_t tolength;
    int size;
    double seconds;
    double rate;
    std::uint64_t limit;
    int gso;
};

// Sends the first count datagrams of buffer, each of size bytes and
// stamped with run and its sequence number from first on, in one send that
// the system cuts into them. Returns count, or 0 when the send failed.
static int sendsegments(const sending *how, unsigned char *buffer, int count,
                        std::uint32_t run, std::uint64_t first)
{
    for (int k = 0; k < count; k++)
        putstamp(buffer + static_cast<size_t>(k) * how->size, magic, run, first + k);
    struct iovec vector;
    vector.iov_base = buffer;
    vector.iov_len = static_cast<size_t>(count) * how->size;
    union {
        struct cmsghdr header;
        char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
    } control;
    memset(&control, 0, sizeof control);
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_name = const_cast<struct sockaddr_storage *>(how->to);
    message.msg_namelen = how->to != nullptr ? how->tolength : 0;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    struct cmsghdr *c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    std::uint16_t segment = static_cast<std::uint16_t>(how->size);
    memcpy(CMSG_DATA(c), &segment, sizeof segment);
    ssize_t n = sendmsg(how->socket, &message, 0);
    return n == static_cast<ssize_t>(vector.iov_len) ? count : 0;
}

// Sends as told; returns the count sent and stores the time taken in
// *elapsed (ns) and send errors in *errors.
static std::uint64_t flood(const sending *how, std::uint32_t run, std::int64_t *elapsed,
                           std::uint64_t *errors)
{
    static unsigned char buffer[maxpayload];
    // Datagrams per send with segmentation offload: all of one send must
    // fit in the largest datagram.
    int segments = std::min(how->gso, maxpayload / how->size);
    for (int k = 0; k < std::max(segments, 1); k++)
        fillpayload(buffer + static_cast<size_t>(k) * how->size, how->size);
    const struct sockaddr *to = reinterpret_cast<const struct sockaddr *>(how->to);
    socklen_t tolength = how->to != nullptr ? how->tolength : 0;
    size_t size = static_cast<size_t>(how->size);
    std::uint64_t limit = std::min<std::uint64_t>(how->limit, maxflooded);
    std::int64_t start = nowns();
    std::int64_t end = start + static_cast<std::int64_t>(how->seconds * 1e9);
    std::uint64_t sent = 0;
    std::int64_t now = start;
    while (now < end && sent < limit) {
        if (how->rate > 0) {
            std::int64_t due = start + static_cast<std::int64_t>(sent * 1e9 / how->rate);
            while (now < due && now < end)
                now = nowns();
            if (now >= end)
                break;
        }
        if (segments > 1 && limit - sent >= static_cast<std::uint64_t>(segments)) {
            int n = sendsegments(how, buffer, segments, run, sent + 1);
            if (n > 0)
                sent += static_cast<std::uint64_t>(n);
            else
                (*errors)++;
            now = nowns();
            continue;
        }
        putstamp(buffer, magic, run, sent + 1);
        if (sendto(how->socket, buffer, size, 0, to, tolength) == how->size)
            sent++;
        else
            (*errors)++;
        if (how->rate > 0 || (sent & 63) == 0)
            now = nowns();
    }
    *elapsed = nowns() - start;
    return sent;
}

// Probes target t from socket s until each of its sinks has seen a
// datagram; returns 0, or 1 when one never did.
static int probe(int s, const target *t)
{
    startcounting(t->sinks, t->sinkcount, proberun);
    static unsigned char buffer[maxpayload];
    for (int i = 1; i <= probecount; i++) {
        putstamp(buffer, magic, proberun, static_cast<std::uint64_t>(i));
        send(s, buffer, stampsize, 0);
        usleep(probeintervalms * 1000);
        int reached = 1;
        for (int k = 0; k < t->sinkcount; k++)
            if (sinks[t->sinks[k]].received == 0)
                reached = 0;
        if (reached)
            return 0;
    }
    return 1;
}

// Totals per target, size and mode (0: as fast as possible, or the burst,
// or the replies; 1: paced at the reference's rate).
struct floodtotal {
    std::uint64_t sent;
    std::uint64_t errors;
    std::int64_t elapsed;
    double pacedrate;
    std::uint64_t received[2];
    std::uint64_t reordered[2];
    std::uint64_t duplicates[2];
    std::uint64_t scrapes;         // answered with 200, read whole
    std::uint64_t scrapefailures;  // refused, cut short, slow or not 200
};

static floodtotal totals[maxtargets][maxsizes][2];

// Parses "PORT:SINK[+SINK]", the rest of t's text, into t.
static void parsefloodtarget(const char *text, target *t)
{
    const char *next = readendpoint(text, &t->at);
    if (*next != ':')
        usage("flood target must be LABEL=PORT:SINK[+SINK]");
    t->sinkcount = 0;
    do {
        if (t->sinkcount == 2)
            usage("at most two sinks per target");
        endpoint at;
        next = readendpoint(next + 1, &at);
        t->sinks[t->sinkcount++] = sinkindex(at);
    } while (*next == '+');
    if (*next != '\0')
        usage("flood target must be LABEL=PORT:SINK[+SINK]");
}

// One scrape of the metrics endpoint at: GET /metrics, the answer read to
// its end (the endpoint closes the connection after it), within
// scrapelimitms. Returns 1 when it was answered with 200, else 0.
static int scrapeonce(endpoint at, char *answer)
{
    int s = socket(at.family, SOCK_STREAM, 0);
    if (s < 0)
        return 0;
    struct timeval tv;
    tv.tv_sec = scrapelimitms / 1000;
    tv.tv_usec = (scrapelimitms % 1000) * 1000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    struct sockaddr_storage a;
    socklen_t length = loopbackaddress(at, &a);
    static const char request[] =
        "GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    std::int64_t deadline = nowns() + scrapelimitms * 1000000LL;
    size_t got = 0;
    int ended = 0;
    if (connect(s, reinterpret_cast<struct sockaddr *>(&a), length) == 0 &&
        send(s, request, sizeof request - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request - 1)) {
        while (got < scrapebuffer - 1 && nowns() < deadline) {
            ssize_t n = recv(s, answer + got, scrapebuffer - 1 - got, 0);
            if (n <= 0) {
                ended = n == 0;
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    close(s);
    answer[got] = '\0';
    return ended && (strncmp(answer, "HTTP/1.1 200", 12) == 0 ||
                     strncmp(answer, "HTTP/1.0 200", 12) == 0);
}

// The scraper of one flood: its thread scrapes at every scrapeintervalms,
// the first at once, until stopping is set; only the thread writes the
// counts, which are read after it is joined.
struct scraper {
    endpoint at;
    std::atomic<int> stopping;
    std::uint64_t answered;
    std::uint64_t failed;
    std::thread thread;
};

// The scraper's thread.
static void scrapethread(scraper *s)
{
    static char answer[scrapebuffer];
    std::int64_t next = nowns();
    while (!s->stopping) {
        if (scrapeonce(s->at, answer))
            s->answered++;
        else
            s->failed++;
        next += scrapeintervalms * 1000000LL;
        while (!s->stopping && nowns() < next)
            usleep(1000);
    }
}

// Starts scraping t's metrics endpoint, if it has one, into *s.
static void startscraping(const target *t, scraper *s)
{
    s->at = t->scrape;
    s->stopping = 0;
    s->answered = 0;
    s->failed = 0;
    if (t->scrape.port != 0)
        s->thread = std::thread(scrapethread, s);
}

// Stops the scraper s, if it runs, and adds its counts to total.
static void stopscraping(scraper *s, floodtotal *total)
{
    if (!s->thread.joinable())
        return;
    s->stopping = 1;
    s->thread.join();
    total->scrapes += s->answered;
    total->scrapefailures += s->failed;
}

// One flood of target t as told by how, counted into total; returns the
// rate delivered to its first sink in datagrams per second. A target with
// a metrics endpoint is scraped while it is flooded.
static double floodonce(const sending *how, const target *t, std::uint32_t run,
                        floodtotal *total)
{
    startcounting(t->sinks, t->sinkcount, run);
    std::int64_t elapsed = 0;
    static scraper scraping;
    startscraping(t, &scraping);
    total->sent += flood(how, run, &elapsed, &total->errors);
    stopscraping(&scraping, total);
    total->elapsed += elapsed;
    waitdrained(t->sinks, t->sinkcount);
    for (int k = 0; k < t->sinkcount; k++) {
        const sink *q = &sinks[t->sinks[k]];
        total->received[k] += q->received;
        total->reordered[k] += q->reordered;
        total->duplicates[k] += q->duplicates;
    }
    return elapsed > 0 ? sinks[t->sinks[0]].received * 1e9 / elapsed : 0;
}

// Continues the relay behind t for its turn and lets it settle.
static void beginturn(const target *t)
{
    setrunning(t, 1);
    if (t->pidcount != 0)
        usleep(resumesettlems * 1000);
}

// Prints the totals of every target, size and mode that sent anything.
static void printtotals(const target *targets, int targetcount, const int *sizes,
                        int sizecount, const char *mode)
{
    for (int z = 0; z < sizecount; z++)
        for (int t = 0; t < targetcount; t++)
            for (int m = 0; m < 2; m++) {
                const floodtotal *f = &totals[t][z][m];
                if (f->sent == 0)
                    continue;
                for (int k = 0; k < targets[t].sinkcount; k++) {
                    double rate = f->elapsed > 0 ? f->received[k] * 1e9 / f->elapsed : 0;
                    double sendrate = f->elapsed > 0 ? f->sent * 1e9 / f->elapsed : 0;
                    double loss = 100.0 * (1.0 - static_cast<double>(f->received[k]) /
                                                     static_cast<double>(f->sent));
                    printf("flood label=%s mode=%s dest=%d size=%d sent=%llu "
                           "received=%llu loss_pct=%.3f reordered=%llu duplicates=%llu "
                           "errors=%llu send_rate=%.0f rate=%.0f paced_at=%.0f "
                           "scrapes=%llu scrapefailures=%llu\n",
                           targets[t].label, m == 0 ? mode : "paced", k + 1, sizes[z],
                           static_cast<unsigned long long>(f->sent),
                           static_cast<unsigned long long>(f->received[k]), loss,
                           static_cast<unsigned long long>(f->reordered[k]),
                           static_cast<unsigned long long>(f->duplicates[k]),
                           static_cast<unsigned long long>(f->errors), sendrate, rate,
                           f->pacedrate, static_cast<unsigned long long>(f->scrapes),
                           static_cast<unsigned long long>(f->scrapefailures));
                }
            }
}

// Starts the sink threads, or joins them (start 0).
static void sinkthreads(int start)
{
    static std::thread threads[maxsinks];
    if (start) {
        for (int i = 0; i < sinkcount; i++)
            threads[i] = std::thread(sinkthread, &sinks[i]);
        return;
    }
    stopping = 1;
    for (int i = 0; i < sinkcount; i++)
        threads[i].join();
}

// Parses the flood targets of argv[first...] into targets and opens their
// client sockets; returns the count of targets.
static int openfloodtargets(int argc, char **argv, int first, target *targets, int *sockets)
{
    int targetcount = argc - first;
    if (targetcount < 1 || targetcount > maxtargets)
        usage("one to 32 targets");
    for (int t = 0; t < targetcount; t++) {
        splittarget(argv[first + t], &targets[t]);
        parsefloodtarget(targets[t].rest, &targets[t]);
        sockets[t] = opensocketat({targets[t].at.family, 0}, pingtimeoutms, 0);
        connectendpoint(sockets[t], targets[t].at);
    }
    return targetcount;
}

// Starts the sinks and probes every target; returns 0, or 1 when one does
// not deliver. Leaves every relay stopped.
static int startfloods(const target *targets, const int *sockets, int targetcount)
{
    sinkthreads(1);
    for (int t = 0; t < targetcount; t++)
        if (probe(sockets[t], &targets[t]) != 0) {
            fprintf(stderr, "dgload: target %s does not deliver\n", targets[t].label);
            return 1;
        }
    runonly(targets, targetcount, -1);
    return 0;
}

// Continues every relay and stops the sinks.
static void endfloods(const target *targets, int targetcount)
{
    for (int t = 0; t < targetcount; t++)
        setrunning(&targets[t], 1);
    sinkthreads(0);
}

// The rounds of the flood and burst modes over the targets of argv[first...]:
// per round and size, the reference (the first target) first, then the
// others, forwards and backwards in turn, each sent to as *base says; with
// paced, each other target once more at the rate the reference delivered in
// the same round. Prints the totals under mode; returns the exit status.
static int floodrounds(int argc, char **argv, int first, const int *sizes, int sizecount,
                       int rounds, const sending *base, int paced, const char *mode)
{
    target targets[maxtargets];
    int sockets[maxtargets];
    int targetcount = openfloodtargets(argc, argv, first, targets, sockets);
    int status = startfloods(targets, sockets, targetcount);
    std::uint32_t run = proberun;
    for (int r = 0; r < rounds && status == 0; r++)
        for (int z = 0; z < sizecount; z++) {
            double reference = 0;
            for (int k = 0; k < targetcount; k++) {
                int t = k == 0 || r % 2 == 0 ? k : targetcount - k;
                if (z >= targets[t].sizelimit)
                    continue;
                sending how = *base;
                how.socket = sockets[t];
                how.size = sizes[z];
                beginturn(&targets[t]);
                double rate = floodonce(&how, &targets[t], ++run, &totals[t][z][0]);
                if (k == 0)
                    reference = rate;
                else if (paced) {
                    totals[t][z][1].pacedrate += reference / rounds;
                    how.rate = reference;
                    floodonce(&how, &targets[t], ++run, &totals[t][z][1]);
                }
                setrunning(&targets[t], 0);
            }
        }
    endfloods(targets, targetcount);
    if (status == 0)
        printtotals(targets, targetcount, sizes, sizecount, mode);
    return status;
}

// flood mode: interleaved one-way floods, each as fast as the client sends,
// one datagram per send or (--gso N) N.
static int runflood(int argc, char **argv)
{
    int gso = 0;
    if (argc > 3 && strcmp(argv[2], "--gso") == 0) {
        gso = static_cast<int>(parsenumber(argv[3], 2, maxgso));
        argc -= 2;
        argv += 2;
    }
    if (argc < 7)
        usage("flood takes [--gso N] SECONDS ROUNDS PACED SIZES LABEL=PORT:SINK...");
    double seconds = parseseconds(argv[2]);
    int rounds = static_cast<int>(parsenumber(argv[3], 1, 20));
    int paced = static_cast<int>(parsenumber(argv[4], 0, 1));
    int sizes[maxsizes];
    int sizecount = parsesizes(argv[5], sizes);
    sending base = {-1, nullptr, 0, 0, seconds, 0, maxflooded, gso};
    return floodrounds(argc, argv, 6, sizes, sizecount, rounds, &base, paced,
                       gso ? "gso" : "max");
}

// burst mode: per round and target, a fixed count of datagrams at a fixed
// rate, the targets interleaved.
static int runburst(int argc, char **argv)
{
    if (argc < 7)
        usage("burst takes COUNT RATE ROUNDS SIZES LABEL=PORT:SINK...");
    long count = parsenumber(argv[2], 1, maxflooded);
    long rate = parsenumber(argv[3], 1, 10000000);
    int rounds = static_cast<int>(parsenumber(argv[4], 1, 20));
    int sizes[maxsizes];
    int sizecount = parsesizes(argv[5], sizes);
    // Time enough for the whole count, and a second more.
    double seconds = static_cast<double>(count) / static_cast<double>(rate) + 1;
    if (seconds > 11)
        usage("COUNT / RATE must be at most 10 seconds");
    sending base = {-1, nullptr, 0, 0, seconds, static_cast<double>(rate),
                    static_cast<std::uint64_t>(count), 0};
    return floodrounds(argc, argv, 6, sizes, sizecount, rounds, &base, 0, "burst");
}

// The primaries of the replies mode: a socket bound to each primary's
// endpoint.
static endpoint primaryat[maxprimaries];
static int primarysockets[maxprimaries];
static int primarycount;

// Finds or opens the primary on at; returns its index.
static int primaryindex(endpoint at)
{
    for (int i = 0; i < primarycount; i++)
        if (primaryat[i].port == at.port && primaryat[i].family == at.family)
            return i;
    if (primarycount == maxprimaries)
        usage("too many primaries");
    primaryat[primarycount] = at;
    primarysockets[primarycount] = opensocketat(at, probeintervalms, 0);
    return primarycount++;
}

// Sends the client datagram of run from socket s (connected to t) until t's
// primary receives it, and stores where it came from in *from (its length
// in *fromlength). Returns 0, or 1 when it never came.
static int findsender(int s, const target *t, std::uint32_t run, struct sockaddr_storage *from,
                      socklen_t *fromlength)
{
    static unsigned char buffer[maxpayload + 1];
    int primary = primarysockets[t->primary];
    for (int i = 0; i < probecount; i++) {
        putstamp(buffer, magic, run, 0);
        send(s, buffer, stampsize, 0);
        // Reads what came within the interval, stale datagrams included.
        for (;;) {
            *fromlength = sizeof *from;
            ssize_t n = recvfrom(primary, buffer, sizeof buffer, 0,
                                 reinterpret_cast<struct sockaddr *>(from), fromlength);
            if (n < 0)
                break;
            std::uint32_t gotrun;
            std::uint64_t gotseq;
            if (getstamp(buffer, static_cast<int>(n), magic, &gotrun, &gotseq) &&
                gotrun == run && gotseq == 0)
                return 0;
        }
    }
    return 1;
}

// replies mode: interleaved floods from the primary back to the client.
static int runreplies(int argc, char **argv)
{
    if (argc < 6)
        usage("replies takes SECONDS ROUNDS SIZES LABEL=PORT:PRIMARY...");
    double seconds = parseseconds(argv[2]);
    int rounds = static_cast<int>(parsenumber(argv[3], 1, 20));
    int sizes[maxsizes];
    int sizecount = parsesizes(argv[4], sizes);
    int targetcount = argc - 5;
    if (targetcount < 1 || targetcount > maxtargets)
        usage("one to 32 targets");
    target targets[maxtargets];
    int sockets[maxtargets];
    for (int t = 0; t < targetcount; t++) {
        target *g = &targets[t];
        splittarget(argv[5 + t], g);
        const char *next = readendpoint(g->rest, &g->at);
        endpoint primary;
        if (*next != ':' || *readendpoint(next + 1, &primary) != '\0')
            usage("replies target must be LABEL=PORT:PRIMARY");
        g->primary = primaryindex(primary);
        // The client's socket is the sink: the replies come back to it.
        sockets[t] = opensocketat({g->at.family, 0}, sinkpollms, 0);
        connectendpoint(sockets[t], g->at);
        g->sinkcount = 1;
        g->sinks[0] = addsink(sockets[t], {g->at.family, 0});
    }
    sinkthreads(1);
    runonly(targets, targetcount, -1);
    int status = 0;
    std::uint32_t run = proberun;
    for (int r = 0; r < rounds && status == 0; r++)
        for (int z = 0; z < sizecount && status == 0; z++)
            for (int k = 0; k < targetcount && status == 0; k++) {
                int t = r % 2 == 0 ? k : targetcount - 1 - k;
                if (z >= targets[t].sizelimit)
                    continue;
                beginturn(&targets[t]);
                struct sockaddr_storage relay;
                socklen_t relaylength = 0;
                if (findsender(sockets[t], &targets[t], ++run, &relay, &relaylength) != 0) {
                    fprintf(stderr, "dgload: target %s does not deliver\n",
                            targets[t].label);
                    status = 1;
                    break;
                }
                sending how = {primarysockets[targets[t].primary], &relay, relaylength,
                               sizes[z], seconds, 0, maxflooded, 0};
                floodonce(&how, &targets[t], run, &totals[t][z][0]);
                setrunning(&targets[t], 0);
            }
    endfloods(targets, targetcount);
    if (status == 0)
        printtotals(targets, targetcount, sizes, sizecount, "reply");
    return status;
}

// Round trips counted by their length in ns: exact below exactbins, then
// binsperdouble bins per doubling, so every bin is at most 0.2 % wide.
struct histogram {
    std::uint64_t bins[histogrambins];
    std::uint64_t count;
};

// The bin of a round trip of ns nanoseconds.
static int binof(std::int64_t ns)
{
    if (ns < exactbins)
        return ns < 0 ? 0 : static_cast<int>(ns);
    std::uint64_t v = static_cast<std::uint64_t>(ns);
    // v >> shift lies in [binsperdouble, 2 * binsperdouble).
    int shift = 63 - __builtin_clzll(v) - binbits;
    int bin = exactbins + (shift - 1) * binsperdouble +
              static_cast<int>((v >> shift) - binsperdouble);
    return std::min(bin, histogrambins - 1);
}

// The middle of bin, in microseconds.
static double binmiddleus(int bin)
{
    if (bin < exactbins)
        return (bin + 0.5) / 1000.0;
    int shift = (bin - exactbins) / binsperdouble + 1;
    double low = static_cast<double>((bin - exactbins) % binsperdouble + binsperdouble) *
                 static_cast<double>(1ull << shift);
    return (low + static_cast<double>(1ull << shift) / 2) / 1000.0;
}

// The value below which the given fraction of h's round trips lie, in
// microseconds (0 when it has none).
static double histogramquantile(const histogram *h, double fraction)
{
    if (h->count == 0)
        return 0;
    std::uint64_t rank =
        static_cast<std::uint64_t>(fraction * static_cast<double>(h->count - 1) + 0.5);
    std::uint64_t below = 0;
    for (int b = 0; b < histogrambins; b++) {
        below += h->bins[b];
        if (below > rank)
            return binmiddleus(b);
    }
    return binmiddleus(histogrambins - 1);
}

// One client of the clients mode: its socket, connected to the target, and
// its outstanding request.
struct client {
    int socket;
    std::uint64_t seq;
    std::int64_t sentns;
};

// The work of one client thread in one run: its clients, the counted span
// of the monotonic clock, and what it saw in that span.
struct clientwork {
    client *clients;
    int count;
    int size;
    int spin;  // never sleep: look at the sockets again at once
    std::uint32_t run;
    std::int64_t fromns;
    std::int64_t untilns;
    std::uint64_t answers;
    std::uint64_t lost;
    std::uint64_t stale;
    histogram *times;
};

static client clienttable[maxclienttargets][maxclients];
static histogram workertimes[maxworkers];
static histogram clienttimes[maxclienttargets][maxsizes];

// Sends client c's next request of w's run, from buffer.
static void sendrequest(const clientwork *w, client *c, unsigned char *buffer)
{
    c->seq++;
    putstamp(buffer, magic, w->run, c->seq);
    c->sentns = nowns();
    // A refused send counts as lost when its answer is overdue.
    send(c->socket, buffer, static_cast<size_t>(w->size), 0);
}

// Reads everything pending on client c; an answer to its outstanding
// request is counted (inside w's span) and the next request sent.
static void readanswers(clientwork *w, client *c, unsigned char *buffer, unsigned char *answer)
{
    for (;;) {
        ssize_t n = recv(c->socket, answer, maxpayload, MSG_DONTWAIT);
        if (n < 0)
            return;
        std::int64_t now = nowns();
        std::uint32_t run;
        std::uint64_t seq;
        if (n != w->size || !getstamp(answer, static_cast<int>(n), magic, &run, &seq) ||
            run != w->run || seq != c->seq) {
            if (now >= w->fromns)
                w->stale++;
            continue;
        }
        if (now >= w->fromns && now < w->untilns) {
            w->answers++;
            w->times->bins[binof(now - c->sentns)]++;
            w->times->count++;
        }
        sendrequest(w, c, buffer);
    }
}

// A client thread: runs w's clients in closed loops until w's span ends. A
// request unanswered for pingtimeoutms counts as lost and is sent again,
// so one lost datagram does not silence its client for the rest of the run.
static void clientthread(clientwork *w)
{
    static thread_local unsigned char buffer[maxpayload];
    static thread_local unsigned char answer[maxpayload];
    fillpayload(buffer, w->size);
    int set = epoll_create1(0);
    if (set < 0) {
        perror("dgload: epoll_create1");
        exit(1);
    }
    for (int i = 0; i < w->count; i++) {
        client *c = &w->clients[i];
        // What a stopped relay still delivered of an earlier run.
        while (recv(c->socket, answer, maxpayload, MSG_DONTWAIT) >= 0) {
        }
        struct epoll_event e;
        memset(&e, 0, sizeof e);
        e.events = EPOLLIN;
        e.data.u32 = static_cast<std::uint32_t>(i);
        if (epoll_ctl(set, EPOLL_CTL_ADD, c->socket, &e) != 0) {
            perror("dgload: epoll_ctl");
            exit(1);
        }
    }
    for (int i = 0; i < w->count; i++)
        sendrequest(w, &w->clients[i], buffer);
    struct epoll_event ready[clientevents];
    std::int64_t looked = nowns();
    for (std::int64_t now = looked; now < w->untilns; now = nowns()) {
        int n = epoll_wait(set, ready, clientevents, w->spin ? 0 : clientpollms);
        for (int k = 0; k < n; k++)
            readanswers(w, &w->clients[ready[k].data.u32], buffer, answer);
        now = nowns();
        if (now - looked < clientpollms * 1000000LL)
            continue;
        looked = now;
        for (int i = 0; i < w->count; i++) {
            client *c = &w->clients[i];
            if (now - c->sentns > pingtimeoutms * 1000000LL) {
                if (now >= w->fromns)
                    w->lost++;
                sendrequest(w, c, buffer);
            }
        }
    }
    close(set);
}

// Totals of one target and client count over the rounds.
struct clienttotal {
    std::uint64_t answers;
    std::uint64_t lost;
    std::uint64_t stale;
    std::int64_t spanns;
};

static clienttotal clienttotals[maxclienttargets][maxsizes];

// One run of count clients of target t, in threads client threads (which
// spin, with spin 1): a warm-up, then seconds counted into total and times.
static void clientrun(int t, int count, int threads, int spin, int size, double seconds,
                      std::uint32_t run, clienttotal *total, histogram *times)
{
    clientwork work[maxworkers];
    std::thread running[maxworkers];
    int workers = std::min(count, threads);
    std::int64_t from = nowns() + clientwarmupms * 1000000LL;
    std::int64_t until = from + static_cast<std::int64_t>(seconds * 1e9);
    for (int i = 0; i < workers; i++) {
        int first = count * i / workers;
        clientwork *w = &work[i];
        memset(w, 0, sizeof *w);
        w->clients = &clienttable[t][first];
        w->count = count * (i + 1) / workers - first;
        w->size = size;
        w->spin = spin;
        w->run = run;
        w->fromns = from;
        w->untilns = until;
        memset(&workertimes[i], 0, sizeof workertimes[i]);
        w->times = &workertimes[i];
        running[i] = std::thread(clientthread, w);
    }
    for (int i = 0; i < workers; i++) {
        running[i].join();
        total->answers += work[i].answers;
        total->lost += work[i].lost;
        total->stale += work[i].stale;
        for (int b = 0; b < histogrambins; b++)
            times->bins[b] += workertimes[i].bins[b];
        times->count += workertimes[i].count;
    }
    total->spanns += until - from;
}

// Raises the limit of open descriptors to the hard limit, for the many
// client sockets.
static void raisedescriptors(void)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// clients mode: interleaved runs of many clients in closed loops.
static int runclients(int argc, char **argv)
{
    int threads = defaultworkers;
    int spin = 0;
    for (;;) {
        if (argc > 3 && strcmp(argv[2], "--threads") == 0) {
            threads = static_cast<int>(parsenumber(argv[3], 1, maxworkers));
            argc -= 2;
            argv += 2;
        } else if (argc > 2 && strcmp(argv[2], "--spin") == 0) {
            spin = 1;
            argc--;
            argv++;
        } else {
            break;
        }
    }
    if (argc < 7)
        usage("clients takes [--threads N] [--spin] SECONDS ROUNDS SIZE COUNTS LABEL=PORT...");
    double seconds = parseseconds(argv[2]);
    int rounds = static_cast<int>(parsenumber(argv[3], 1, 20));
    int size = static_cast<int>(parsenumber(argv[4], stampsize, maxpayload));
    int counts[maxsizes];
    int countcount = parselist(argv[5], counts, 1, maxclients);
    int targetcount = argc - 6;
    if (targetcount > maxclienttargets)
        usage("too many targets");
    raisedescriptors();
    target targets[maxclienttargets];
    static unsigned char buffer[maxpayload];
    fillpayload(buffer, size);
    for (int t = 0; t < targetcount; t++) {
        splittarget(argv[6 + t], &targets[t]);
        targets[t].at = parseendpoint(targets[t].rest);
        int most = 0;
        for (int z = 0; z < countcount && z < targets[t].sizelimit; z++)
            most = std::max(most, counts[z]);
        for (int i = 0; i < most; i++) {
            clienttable[t][i].socket = opensocketat({targets[t].at.family, 0}, pingtimeoutms, 0);
            connectendpoint(clienttable[t][i].socket, targets[t].at);
        }
        // One answered request before any run: the target is there.
        int answered = 0;
        int dummy = 0;
        for (int i = 0; i < warmupmisses && !answered; i++)
            answered = roundtrip(clienttable[t][0].socket, buffer, size, proberun,
                                 static_cast<std::uint64_t>(i), &dummy) >= 0;
        if (!answered) {
            fprintf(stderr, "dgload: target %s does not answer\n", targets[t].label);
            return 1;
        }
    }
    runonly(targets, targetcount, -1);
    std::uint32_t run = proberun;
    for (int r = 0; r < rounds; r++)
        for (int z = 0; z < countcount; z++)
            for (int k = 0; k < targetcount; k++) {
                int t = r % 2 == 0 ? k : targetcount - 1 - k;
                if (z >= targets[t].sizelimit)
                    continue;
                beginturn(&targets[t]);
                clientrun(t, counts[z], threads, spin, size, seconds, ++run,
                          &clienttotals[t][z], &clienttimes[t][z]);
                setrunning(&targets[t], 0);
            }
    for (int t = 0; t < targetcount; t++)
        setrunning(&targets[t], 1);
    for (int z = 0; z < countcount; z++)
        for (int t = 0; t < targetcount; t++) {
            const clienttotal *c = &clienttotals[t][z];
            const histogram *h = &clienttimes[t][z];
            if (c->spanns == 0)
                continue;
            printf("clients label=%s clients=%d size=%d answers=%llu lost=%llu stale=%llu "
                   "rate=%.0f p50_us=%.2f p99_us=%.2f p999_us=%.2f\n",
                   targets[t].label, counts[z], size,
                   static_cast<unsigned long long>(c->answers),
                   static_cast<unsigned long long>(c->lost),
                   static_cast<unsigned long long>(c->stale),
                   static_cast<double>(c->answers) * 1e9 / static_cast<double>(c->spanns),
                   histogramquantile(h, 0.5), histogramquantile(h, 0.99),
                   histogramquantile(h, 0.999));
        }
    return 0;
}

// Runs the mode named by the first argument; exits 2 on a usage error.
int main(int argc, char **argv)
{
    starttool("dgload", usagetext);
    if (argc < 2)
        usage("no mode");
    if (strcmp(argv[1], "ports") == 0)
        return runports(argc, argv);
    if (strcmp(argv[1], "echo") == 0)
        return runserver(argc, argv, 1);
    if (strcmp(argv[1], "drain") == 0)
        return runserver(argc, argv, 0);
    if (strcmp(argv[1], "ping") == 0)
        return runping(argc, argv);
    if (strcmp(argv[1], "flood") == 0)
        return runflood(argc, argv);
    if (strcmp(argv[1], "burst") == 0)
        return runburst(argc, argv);
    if (strcmp(argv[1], "replies") == 0)
        return runreplies(argc, argv);
    if (strcmp(argv[1], "clients") == 0)
        return runclients(argc, argv);
    usage("unknown mode");
}
