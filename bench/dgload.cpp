// dgload: the load tool of the benchmarks. One binary, four modes:
//   dgload ports COUNT
//       prints COUNT distinct free UDP ports, one a line.
//   dgload echo PORT LIFETIME_S
//       echo server on 127.0.0.1:PORT; exits after LIFETIME_S seconds.
//   dgload ping COUNT ROUNDS WARMUP SIZES LABEL=PORT[@PID]...
//       ping-pong client: per round, per size, per target, COUNT round trips
//       one after the other; prints the median and 99th percentile.
//   dgload flood SECONDS ROUNDS PACED SIZES LABEL=PORT:SINK[+SINK][@PID]...
//       one-way flood; counting sinks run inside the tool. The first target
//       is the reference; with PACED 1 every other target is flooded once
//       more at the rate the reference delivered in the same round.
// A target's @PID names the relay process behind it (one the caller
// started): it is stopped (SIGSTOP) while other targets are measured, so a
// relay that polls cannot take cores from them on a small machine, and is
// continued (SIGCONT) for its own turn and at the end.
// Every payload starts with a header (magic, run number, sequence number),
// so the receivers count loss, reordering, duplicates and stale datagrams.
// All traffic goes to 127.0.0.1; every loop is bounded in count and time.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

enum {
    maxpayload = 2048,        // the largest datagram the relay carries
    minpayload = 16,          // room for the header
    headersize = 16,          // magic, run number, sequence number
    maxtargets = 8,           // targets of one ping or flood run
    maxsizes = 4,             // payload sizes of one run
    maxsinks = 2 * maxtargets,  // sinks of one flood run
    sinkbatch = 64,           // datagrams taken by one recvmmsg
    maxsamples = 1 << 20,     // round trips kept per target and size
    maxflooded = 1 << 24,     // datagrams sent per flood, also bitmap bits
    maxports = 64,            // ports printed by the ports mode
    pingtimeoutms = 200,      // a round trip slower than this counts as lost
    sinkpollms = 10,          // how often an idle sink looks at its orders
    drainquietms = 60,        // a sink this long quiet has drained
    draintimeoutms = 1000,    // the longest wait for a sink to drain
    probeintervalms = 10,     // interval of the reachability probes
    probecount = 300,         // probes before a target counts as unreachable
    warmupmisses = 25,        // lost warm-up round trips before giving up
    resumepings = 20,         // uncounted round trips after a continue
    resumesettlems = 5,       // pause after a continue before a flood
    sockbufferbytes = 4 << 20,  // receive buffer asked for by tool sockets
};

const std::uint32_t magic = 0x44474c42u;  // "DGLB"
const std::uint32_t proberun = 1;         // run number of the probes

// Nanoseconds of the monotonic clock.
static std::int64_t nowns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Prints a message and the usage, then exits with status 2.
static void usage(const char *message)
{
    fprintf(stderr,
            "dgload: %s\n"
            "usage: dgload ports COUNT\n"
            "       dgload echo PORT LIFETIME_S\n"
            "       dgload ping COUNT ROUNDS WARMUP SIZES LABEL=PORT[@PID]...\n"
            "       dgload flood SECONDS ROUNDS PACED SIZES "
            "LABEL=PORT:SINK[+SINK][@PID]...\n",
            message);
    exit(2);
}

// Parses a decimal number in [low, high] or exits through usage.
static long parsenumber(const char *text, long low, long high)
{
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high)
        usage("bad number");
    return value;
}

// Parses "64,2048" into sizes[]; returns the count or exits through usage.
static int parsesizes(const char *text, int *sizes)
{
    char copy[64];
    if (strlen(text) >= sizeof copy)
        usage("size list too long");
    strcpy(copy, text);
    int count = 0;
    for (char *item = strtok(copy, ","); item != nullptr; item = strtok(nullptr, ",")) {
        if (count == maxsizes)
            usage("too many sizes");
        sizes[count++] = static_cast<int>(parsenumber(item, minpayload, maxpayload));
    }
    if (count == 0)
        usage("no size");
    return count;
}

// The IPv4 loopback address with the given port.
static struct sockaddr_in loopback(int port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A UDP socket with large buffers and a receive limit of limitms, bound to
// 127.0.0.1:port (port 0: any). Exits with status 1 on failure.
static int opensocket(int port, int limitms)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        perror("dgload: socket");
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
        fprintf(stderr, "dgload: bind to port %d: %s\n", port, strerror(errno));
        exit(1);
    }
    return s;
}

// Connects s to 127.0.0.1:port. Exits with status 1 on failure.
static void connectto(int s, int port)
{
    struct sockaddr_in a = loopback(port);
    if (connect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        perror("dgload: connect");
        exit(1);
    }
}

// Writes the header into the first headersize bytes of buffer.
static void putheader(char *buffer, std::uint32_t run, std::uint64_t seq)
{
    memcpy(buffer, &magic, 4);
    memcpy(buffer + 4, &run, 4);
    memcpy(buffer + 8, &seq, 8);
}

// Reads the header of a datagram of length bytes; returns 0 if it has none.
static int getheader(const char *buffer, int length, std::uint32_t *run,
                     std::uint64_t *seq)
{
    std::uint32_t m;
    if (length < headersize)
        return 0;
    memcpy(&m, buffer, 4);
    if (m != magic)
        return 0;
    memcpy(run, buffer + 4, 4);
    memcpy(seq, buffer + 8, 8);
    return 1;
}

// Fills a payload of size bytes with a fixed pattern after the header room.
static void fillpayload(char *buffer, int size)
{
    for (int i = headersize; i < size; i++)
        buffer[i] = static_cast<char>('a' + i % 26);
}

// ports mode: holds count sockets bound on all interfaces at once, so the
// ports differ, and prints their ports.
static int runports(int argc, char **argv)
{
    if (argc != 3)
        usage("ports takes COUNT");
    int count = static_cast<int>(parsenumber(argv[2], 1, maxports));
    int sockets[maxports];
    for (int i = 0; i < count; i++) {
        sockets[i] = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof a;
        if (sockets[i] < 0 ||
            bind(sockets[i], reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(sockets[i], reinterpret_cast<struct sockaddr *>(&a), &length) != 0) {
            perror("dgload: ports");
            return 1;
        }
        printf("%d\n", ntohs(a.sin_port));
    }
    for (int i = 0; i < count; i++)
        close(sockets[i]);
    return 0;
}

// echo mode: sends every datagram back to its source until lifetime ends.
static int runecho(int argc, char **argv)
{
    if (argc != 4)
        usage("echo takes PORT LIFETIME_S");
    int port = static_cast<int>(parsenumber(argv[2], 1, 65535));
    std::int64_t lifetime = parsenumber(argv[3], 1, 3600) * 1000000000LL;
    int s = opensocket(port, 500);
    static char buffer[maxpayload + 1];
    std::int64_t start = nowns();
    while (nowns() - start < lifetime) {
        struct sockaddr_in from;
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(s, buffer, sizeof buffer, 0,
                             reinterpret_cast<struct sockaddr *>(&from), &length);
        if (n < 0)
            continue;
        sendto(s, buffer, static_cast<size_t>(n), 0,
               reinterpret_cast<struct sockaddr *>(&from), length);
    }
    close(s);
    return 0;
}

enum {
    labelsize = 32,   // a target's label
    targettext = 64,  // a target's text after its label
};

// A target: a label, the port datagrams go to and the relay process behind
// it (0: none); flood targets also name the sinks that must receive them.
struct target {
    char label[labelsize];
    char rest[targettext];
    int port;
    int pid;
    int sinkcount;
    int sinks[2];  // indexes into the sink table
};

// Splits "LABEL=REST[@PID]" into t's label, rest and pid; exits on error.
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
    t->pid = 0;
    char *at = strchr(t->rest, '@');
    if (at != nullptr) {
        *at = '\0';
        t->pid = static_cast<int>(parsenumber(at + 1, 2, 1 << 30));
    }
}

// Stops (running 0) or continues (running 1) the relay behind t, if any.
static void setrunning(const target *t, int running)
{
    if (t->pid != 0)
        kill(t->pid, running ? SIGCONT : SIGSTOP);
}

// Continues the relay of target keep and stops every other one (keep -1:
// stops them all).
static void runonly(const target *targets, int count, int keep)
{
    for (int t = 0; t < count; t++)
        setrunning(&targets[t], t == keep);
}

// Round-trip samples, in microseconds, per target and size.
static double samples[maxtargets][maxsizes][maxsamples];
static int samplecount[maxtargets][maxsizes];
static int lostcount[maxtargets][maxsizes];
static int stalecount[maxtargets][maxsizes];

// One round trip on the connected socket s; returns its time in ns, or -1
// when no matching reply came within pingtimeoutms. Counts stale replies.
static std::int64_t roundtrip(int s, char *buffer, int size, std::uint32_t run,
                              std::uint64_t seq, int *stale)
{
    static char reply[maxpayload + 1];
    putheader(buffer, run, seq);
    std::int64_t start = nowns();
    if (send(s, buffer, static_cast<size_t>(size), 0) != size)
        return -1;
    for (;;) {
        ssize_t n = recv(s, reply, sizeof reply, 0);
        if (n < 0)
            return -1;  // timed out, or a refusal from a port not yet bound
        std::uint32_t gotrun;
        std::uint64_t gotseq;
        if (n == size && getheader(reply, static_cast<int>(n), &gotrun, &gotseq) &&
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
    if (targetcount > maxtargets)
        usage("too many targets");
    target targets[maxtargets];
    int sockets[maxtargets];
    for (int t = 0; t < targetcount; t++) {
        splittarget(argv[6 + t], &targets[t]);
        targets[t].port = static_cast<int>(parsenumber(targets[t].rest, 1, 65535));
        sockets[t] = opensocket(0, pingtimeoutms);
        connectto(sockets[t], targets[t].port);
    }
    static char buffer[maxpayload];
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
            std::sort(s, s + n);
            printf("ping label=%s size=%d n=%d lost=%d stale=%d median_us=%.2f "
                   "p99_us=%.2f\n",
                   targets[t].label, sizes[z], n, lostcount[t][z], stalecount[t][z],
                   quantile(s, n, 0.5), quantile(s, n, 0.99));
        }
    return 0;
}

// A counting sink: a socket and a thread that counts the datagrams of the
// run it is told to count. Only its thread writes the counters.
struct sink {
    int port;
    int socket;
    std::atomic<std::uint32_t> wanted;    // run to count next, set by main
    std::atomic<std::uint32_t> counting;  // run counted now, set by the sink
    std::atomic<std::uint64_t> received;
    std::atomic<std::uint64_t> reordered;
    std::atomic<std::uint64_t> duplicates;
    std::atomic<std::uint64_t> stale;
    std::atomic<std::int64_t> lastns;
    std::uint64_t highest;
    unsigned char seen[maxflooded / 8];
};

static sink sinks[maxsinks];
static int sinkcount;
static std::atomic<int> stopping;

// Clears the counters of k for a new run and starts counting it.
static void resetsink(sink *k, std::uint32_t run)
{
    memset(k->seen, 0, sizeof k->seen);
    k->received = 0;
    k->reordered = 0;
    k->duplicates = 0;
    k->stale = 0;
    k->highest = 0;
    k->lastns = nowns();
    k->counting = run;
}

// Counts one datagram of length bytes in k.
static void countdatagram(sink *k, const char *data, int length, std::int64_t now)
{
    std::uint32_t run;
    std::uint64_t seq;
    if (!getheader(data, length, &run, &seq) || run != k->counting || seq == 0 ||
        seq > maxflooded) {
        k->stale++;
        return;
    }
    unsigned char bit = static_cast<unsigned char>(1u << (seq % 8));
    if (k->seen[seq / 8 % sizeof k->seen] & bit) {
        k->duplicates++;
        return;
    }
    k->seen[seq / 8 % sizeof k->seen] |= bit;
    if (seq < k->highest)
        k->reordered++;
    else
        k->highest = seq;
    k->received++;
    k->lastns = now;
}

// The sink thread: receives in batches until the tool stops.
static void sinkthread(sink *k)
{
    static thread_local char buffers[sinkbatch][maxpayload];
    struct mmsghdr messages[sinkbatch];
    struct iovec vectors[sinkbatch];
    while (!stopping) {
        std::uint32_t wanted = k->wanted;
        if (wanted != k->counting)
            resetsink(k, wanted);
        for (int i = 0; i < sinkbatch; i++) {
            vectors[i].iov_base = buffers[i];
            vectors[i].iov_len = maxpayload;
            memset(&messages[i], 0, sizeof messages[i]);
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(k->socket, messages, sinkbatch, MSG_WAITFORONE, nullptr);
        if (n <= 0)
            continue;
        std::int64_t now = nowns();
        for (int i = 0; i < n; i++)
            countdatagram(k, buffers[i], static_cast<int>(messages[i].msg_len), now);
    }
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

// Sends size-byte datagrams of run on s for seconds, as fast as possible
// (rate 0) or paced at rate datagrams per second. Returns the count sent and
// stores the time taken in *elapsed (ns) and send errors in *errors.
static std::uint64_t flood(int s, int size, std::uint32_t run, double seconds,
                           double rate, std::int64_t *elapsed, std::uint64_t *errors)
{
    static char buffer[maxpayload];
    fillpayload(buffer, size);
    std::int64_t start = nowns();
    std::int64_t end = start + static_cast<std::int64_t>(seconds * 1e9);
    std::uint64_t sent = 0;
    std::int64_t now = start;
    while (now < end && sent < maxflooded) {
        if (rate > 0) {
            std::int64_t due = start + static_cast<std::int64_t>(sent * 1e9 / rate);
            while (now < due && now < end)
                now = nowns();
            if (now >= end)
                break;
        }
        putheader(buffer, run, sent + 1);
        if (send(s, buffer, static_cast<size_t>(size), 0) == size)
            sent++;
        else
            (*errors)++;
        if (rate > 0 || (sent & 63) == 0)
            now = nowns();
    }
    *elapsed = nowns() - start;
    return sent;
}

// Probes target t until each of its sinks has seen a datagram; 0 or 1.
static int probe(int s, const target *t)
{
    startcounting(t->sinks, t->sinkcount, proberun);
    static char buffer[maxpayload];
    for (int i = 1; i <= probecount; i++) {
        putheader(buffer, proberun, static_cast<std::uint64_t>(i));
        send(s, buffer, minpayload, 0);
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

// Flood totals per target, size and mode (0: as fast as possible, 1: paced).
struct floodtotal {
    std::uint64_t sent;
    std::uint64_t errors;
    std::int64_t elapsed;
    double pacedrate;
    std::uint64_t received[2];
    std::uint64_t reordered[2];
    std::uint64_t duplicates[2];
};

static floodtotal totals[maxtargets][maxsizes][2];

// Finds or adds the sink on port; returns its index.
static int sinkindex(int port)
{
    for (int i = 0; i < sinkcount; i++)
        if (sinks[i].port == port)
            return i;
    if (sinkcount == maxsinks)
        usage("too many sinks");
    sinks[sinkcount].port = port;
    sinks[sinkcount].socket = opensocket(port, sinkpollms);
    return sinkcount++;
}

// Parses "PORT:SINK[+SINK]", the rest of t's text, into t.
static void parsefloodtarget(const char *text, target *t)
{
    char copy[targettext];
    strcpy(copy, text);
    char *colon = strchr(copy, ':');
    if (colon == nullptr)
        usage("flood target must be LABEL=PORT:SINK[+SINK]");
    *colon = '\0';
    t->port = static_cast<int>(parsenumber(copy, 1, 65535));
    t->sinkcount = 0;
    for (char *item = strtok(colon + 1, "+"); item != nullptr; item = strtok(nullptr, "+")) {
        if (t->sinkcount == 2)
            usage("at most two sinks per target");
        t->sinks[t->sinkcount++] = sinkindex(static_cast<int>(parsenumber(item, 1, 65535)));
    }
    if (t->sinkcount == 0)
        usage("no sink");
}

// One flood of target t, counted into total; returns the rate delivered to
// its first sink in datagrams per second.
static double floodonce(int s, const target *t, int size, double seconds,
                        double rate, std::uint32_t run, floodtotal *total)
{
    startcounting(t->sinks, t->sinkcount, run);
    setrunning(t, 1);
    if (t->pid != 0)
        usleep(resumesettlems * 1000);
    std::int64_t elapsed = 0;
    total->sent += flood(s, size, run, seconds, rate, &elapsed, &total->errors);
    total->elapsed += elapsed;
    waitdrained(t->sinks, t->sinkcount);
    setrunning(t, 0);
    for (int k = 0; k < t->sinkcount; k++) {
        const sink *q = &sinks[t->sinks[k]];
        total->received[k] += q->received;
        total->reordered[k] += q->reordered;
        total->duplicates[k] += q->duplicates;
    }
    return elapsed > 0 ? sinks[t->sinks[0]].received * 1e9 / elapsed : 0;
}

// flood mode: interleaved one-way floods over all targets and sizes.
static int runflood(int argc, char **argv)
{
    if (argc < 7)
        usage("flood takes SECONDS ROUNDS PACED SIZES LABEL=PORT:SINK...");
    double seconds = atof(argv[2]);
    if (!(seconds > 0 && seconds <= 10))
        usage("SECONDS must be in (0, 10]");
    int rounds = static_cast<int>(parsenumber(argv[3], 1, 20));
    int paced = static_cast<int>(parsenumber(argv[4], 0, 1));
    int sizes[maxsizes];
    int sizecount = parsesizes(argv[5], sizes);
    int targetcount = argc - 6;
    if (targetcount > maxtargets)
        usage("too many targets");
    target targets[maxtargets];
    int sockets[maxtargets];
    for (int t = 0; t < targetcount; t++) {
        splittarget(argv[6 + t], &targets[t]);
        parsefloodtarget(targets[t].rest, &targets[t]);
        sockets[t] = opensocket(0, pingtimeoutms);
        connectto(sockets[t], targets[t].port);
    }
    std::thread threads[maxsinks];
    for (int i = 0; i < sinkcount; i++)
        threads[i] = std::thread(sinkthread, &sinks[i]);
    int status = 0;
    for (int t = 0; t < targetcount && status == 0; t++)
        if (probe(sockets[t], &targets[t]) != 0) {
            fprintf(stderr, "dgload: target %s does not deliver\n", targets[t].label);
            status = 1;
        }
    runonly(targets, targetcount, -1);
    std::uint32_t run = proberun;
    for (int r = 0; r < rounds && status == 0; r++)
        for (int z = 0; z < sizecount; z++) {
            // The reference first: its rate paces the others in this round.
            double reference = floodonce(sockets[0], &targets[0], sizes[z], seconds,
                                         0, ++run, &totals[0][z][0]);
            for (int k = 1; k < targetcount; k++) {
                int t = r % 2 == 0 ? k : targetcount - k;
                floodonce(sockets[t], &targets[t], sizes[z], seconds, 0, ++run,
                          &totals[t][z][0]);
                if (paced) {
                    totals[t][z][1].pacedrate += reference / rounds;
                    floodonce(sockets[t], &targets[t], sizes[z], seconds, reference,
                              ++run, &totals[t][z][1]);
                }
            }
        }
    for (int t = 0; t < targetcount; t++)
        setrunning(&targets[t], 1);
    stopping = 1;
    for (int i = 0; i < sinkcount; i++)
        threads[i].join();
    if (status != 0)
        return status;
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
                           "errors=%llu send_rate=%.0f rate=%.0f paced_at=%.0f\n",
                           targets[t].label, m == 0 ? "max" : "paced", k + 1, sizes[z],
                           static_cast<unsigned long long>(f->sent),
                           static_cast<unsigned long long>(f->received[k]), loss,
                           static_cast<unsigned long long>(f->reordered[k]),
                           static_cast<unsigned long long>(f->duplicates[k]),
                           static_cast<unsigned long long>(f->errors), sendrate, rate,
                           f->pacedrate);
                }
            }
    return 0;
}

// Runs the mode named by the first argument; exits 2 on a usage error.
int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2)
        usage("no mode");
    if (strcmp(argv[1], "ports") == 0)
        return runports(argc, argv);
    if (strcmp(argv[1], "echo") == 0)
        return runecho(argc, argv);
    if (strcmp(argv[1], "ping") == 0)
        return runping(argc, argv);
    if (strcmp(argv[1], "flood") == 0)
        return runflood(argc, argv);
    usage("unknown mode");
    return 2;
}
