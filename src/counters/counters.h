// What the relay did, counted: datagrams and bytes each way, failed sends,
// the network's answers, what the system dropped before the relay read it,
// the sessions, the capture; and the relay loop's beat, which tells a
// stalled loop from one that waits for traffic.
//
// The relay's thread alone adds to a counter (the capture's writer alone
// to the capture's bytes), a batch at a time, with plain relaxed stores:
// no locked instruction on the relay's way. Any thread may read them at
// any time (the metrics endpoint, the statistics line, the service's
// status); a reader sees each counter whole, never torn, and never going
// back.
//
// countersprometheus writes them in the Prometheus text format (0.0.4),
// countersline as the one console line of --stats.
#ifndef DGRELAY_COUNTERS_COUNTERS_H
#define DGRELAY_COUNTERS_COUNTERS_H

#include <atomic>
#include <cstdint>

// Where a datagram was sent or came from, as the counters' labels name it.
enum counterpeer { peerclient = 0, peerprimary = 1, peersecondary = 2, counterpeers = 3 };

// The kinds of the network's answers to a datagram sent earlier.
enum answerclass {
    answerrefused = 0,      // port unreachable: nobody listens there
    answerunreachable = 1,  // host or network unreachable, or prohibited
    answertoobig = 2,       // larger than the path carries
    answerother = 3,        // any other answer (a parameter problem, ...)
    answerclasses = 4,
};

// The sockets the system may drop datagrams on before the relay reads
// them: the local one (the clients'), and the primary's (one, or each
// session's).
enum dropsocket { droplocal = 0, dropprimary = 1, dropsockets = 2 };

// Why a session was closed.
enum closereason { closedidle = 0, closedevicted = 1, closedfailed = 2, closereasons = 3 };

// The capture's two files.
enum capturefile { capturespy = 0, capturepcap = 1, capturefiles = 2 };

// Every counter, one slot each (for a reader, a table of names and labels
// walks them in this order).
struct counterset {
    std::atomic<std::uint64_t> datagramsreceived[counterpeers];  // peerclient, peerprimary
    std::atomic<std::uint64_t> bytesreceived[counterpeers];
    std::atomic<std::uint64_t> datagramssent[counterpeers];  // each of the three
    std::atomic<std::uint64_t> bytessent[counterpeers];
    std::atomic<std::uint64_t> sendfailures[counterpeers];
    std::atomic<std::uint64_t> networkanswers[counterpeers][answerclasses];
    std::atomic<std::uint64_t> dropped[dropsockets];
    std::atomic<std::uint64_t> unanswerable;    // client datagrams relayed from a
                                                // source no reply can go to
    std::atomic<std::uint64_t> repliesdropped;  // primary's replies with no client
                                                // to send them to
    std::atomic<std::uint64_t> sessionsopen;    // a gauge
    std::atomic<std::uint64_t> sessionsopened;
    std::atomic<std::uint64_t> sessionsclosed[closereasons];
    std::atomic<std::uint64_t> capturebytes[capturefiles];
    std::atomic<std::uint64_t> writerwaits;  // times the relay waited for room
                                             // in the capture's queue
};

// Process-wide state of the counters.
// counts: the run's counters, all zero at start.
// starttimens: when the run started (ns since 1970, UTC), set by
// countersstart.
// loopbeat: grows by one for each pass of the relay's loop, and at each
// end of a wait; loopwaiting: 1 while the loop (or the driver before it)
// waits for traffic, where it may rightly stay as long as no datagram
// comes.
extern counterset counts;
extern long long starttimens;
extern std::atomic<std::uint64_t> loopbeat;
extern std::atomic<int> loopwaiting;

// Adds n to counter c. For the one thread that writes c.
inline void countadd(std::atomic<std::uint64_t> &c, std::uint64_t n)
{
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Takes n from the gauge c (never below 0). For the one thread that writes c.
inline void countsub(std::atomic<std::uint64_t> &c, std::uint64_t n)
{
    std::uint64_t was = c.load(std::memory_order_relaxed);
    c.store(was > n ? was - n : 0, std::memory_order_relaxed);
}

// Adds to the drops counter c what a socket's count of drops grew by: the
// system keeps one count of all the socket's drops so far (32 bits, which
// wrap), so only the difference between told, what it tells now, and
// *last, what it told before, is new; keeps told as *last. Unsigned 32-bit
// arithmetic makes the difference right across a wrap too. For the one
// thread that writes c.
inline void countdrops(std::atomic<std::uint64_t> &c, std::uint32_t *last, std::uint32_t told)
{
    countadd(c, static_cast<std::uint32_t>(told - *last));
    *last = told;
}

// The sum of count lengths.
inline std::uint64_t countbytes(const int *lengths, int count)
{
    std::uint64_t sum = 0;
    for (int i = 0; i < count; i++)
        sum += static_cast<std::uint64_t>(lengths[i]);
    return sum;
}

// A pass of the relay's loop begins.
inline void countpass(void)
{
    countadd(loopbeat, 1);
}

// The loop begins (waiting 1) or ends (waiting 0) a wait for traffic.
inline void countwait(int waiting)
{
    loopwaiting.store(waiting, std::memory_order_relaxed);
    if (!waiting)
        countadd(loopbeat, 1);
}

// Starts the run's counters: all zero, the start time now.
void countersstart(void);

// Reads counter c.
inline std::uint64_t countread(const std::atomic<std::uint64_t> &c)
{
    return c.load(std::memory_order_relaxed);
}

// Writes every counter into text (size bytes) in the Prometheus text
// format, version 0.0.4: each name with its HELP and TYPE lines, then its
// samples. Returns the length written, or -1 when size is too small (the
// text is then cut, but terminated).
int countersprometheus(char *text, int size);

// Writes the main counters as one console line, ending in a newline, into
// text (size bytes; room: counterslinesize). Returns its length, or -1
// when size is too small (text is then empty, when it has a byte).
enum { counterslinesize = 512 };
int countersline(char *text, int size);

#endif
