// The capture's writer: a thread of its own that formats and writes the
// files, so that the relay only copies each batch into the queue before it
// sends the batch on, and goes on while the writer works (the file system's
// work, a few bytes of file for each byte relayed, would otherwise halve
// the relay's rate). A request to end the process waits until the writer
// has written every batch the relay had sent on. Where the thread cannot
// start, the relay writes the files itself, before it sends each batch on.
#include "captureparts.h"

#include "../counters/counters.h"
#include "../system/system.h"

#include <atomic>
#include <cstring>

// A datagram in the queue: this header, then its bytes, the whole padded
// to queuealign; a header of length wrapped (or too little room for one)
// sends the reader back to the queue's start.
struct queuedheader {
    int length;
    pcapends ends;
    long long receivedns;
};
enum {
    capturequeuebytes = 4 << 20,  // the queue: two batches of the largest
                                  // datagrams, and thousands of small ones
    queuealign = 8,
    queuedheadersize = static_cast<int>(sizeof(queuedheader)),
    wrapped = -1,
};
// How long the writer keeps looking at the queue after it has written
// what it took, before it sleeps: in steady traffic it never sleeps, so
// the relay never pays for waking it (a system call per batch).
const long long writerspinns = 200000;
static_assert(queuedheadersize % queuealign == 0 &&
                  capturequeuebytes % queuealign == 0,
              "queued records stay aligned");
static_assert(queuedheadersize + maxdatagramsize + queuealign <= capturequeuebytes / 2,
              "the queue holds the largest datagram");

// Process-wide state of the writer: the queue between the relay (which
// alone writes queuewrite, queuehead and queueclosing) and the writer (which
// alone writes queuetail); the positions count bytes from the start and
// only grow. Each side sleeps on a count of wake-ups of its own (wakewait)
// with its asleep flag set, and looks once more after setting it, so a
// change the other side made before it looked at the flag is never missed.
// - queuewrite: where the relay's next datagram goes; queuehead: the end
//   of what the writer may take; queuetail: the end of what it has written;
//   knowntail: queuetail as the relay last saw it.
// - writing: the writer runs; queueclosing: it is to end once the queue is
//   empty; terminating: a request to end the process came.
alignas(queuealign) static unsigned char queue[capturequeuebytes];
static long long queuewrite;
static std::atomic<long long> queuehead(0);
static std::atomic<long long> queuetail(0);
static long long knowntail;
static std::atomic<int> writerasleep(0);
static std::atomic<int> relayasleep(0);
static int writing;
static std::atomic<int> queueclosing(0);
static std::atomic<int> terminating(0);

// Records one datagram in both files: writespydata, then writepcapdata.
static void capturedatagram(const char *data, int length, const pcapends *ends,
                            long long receivedns)
{
    writespydata(data, length);
    writepcapdata(data, length, ends, receivedns);
}

// The bytes a queued datagram of length bytes takes.
static long long queuedsize(int length)
{
    return queuedheadersize + (length + queuealign - 1) / queuealign * queuealign;
}

// A request to end the process: the relay sends nothing on from now on,
// and the writer ends the process once the queue is written. Called in a
// signal handler: it only sets a flag and wakes the writer.
static void onterminationrequest(void)
{
    terminating.store(1);
    wakepost(writerwakeups);
}

// Waits until the process ends, for the relay once a request to end it
// came: what the relay has not handed to the writer is never sent on.
[[noreturn]] static void stopforend(void)
{
    for (;;)
        wakewait(relaywakeups);
}

// Hands the writer what the relay queued and wakes it if it sleeps; after
// a request to end the process, waits for the end instead. The look for
// the request comes after the hand-over: either the writer takes the batch
// before it ends the process, or the relay never sends it on.
static void queuepublish(void)
{
    queuehead.store(queuewrite);
    if (terminating.load())
        stopforend();
    if (writerasleep.load())
        wakepost(writerwakeups);
}

// Room for need bytes at queuewrite, waiting for the writer while the queue
// is full (counted once as a wait of the relay's). Returns where they go.
static unsigned char *queuereserve(long long need)
{
    long long tillend = capturequeuebytes - queuewrite % capturequeuebytes;
    long long skip = tillend < need ? tillend : 0;
    int waited = 0;
    while (queuewrite + skip + need - knowntail > capturequeuebytes) {
        knowntail = queuetail.load();
        if (queuewrite + skip + need - knowntail <= capturequeuebytes)
            break;
        if (!waited)
            countadd(counts.writerwaits, 1);
        waited = 1;
        queuepublish();
        relayasleep.store(1);
        if (queuewrite + skip + need - queuetail.load() > capturequeuebytes)
            wakewait(relaywakeups);
        relayasleep.store(0);
    }
    if (skip > 0) {
        if (skip >= queuedheadersize) {
            queuedheader end;
            memset(&end, 0, sizeof end);
            end.length = wrapped;
            memcpy(queue + queuewrite % capturequeuebytes, &end, sizeof end);
        }
        queuewrite += skip;
    }
    unsigned char *at = queue + queuewrite % capturequeuebytes;
    queuewrite += need;
    return at;
}

// Copies one datagram into the queue.
static void queuedatagram(const char *data, int length, const pcapends *ends,
                          long long receivedns)
{
    unsigned char *at = queuereserve(queuedsize(length));
    queuedheader h;
    h.length = length;
    h.ends = *ends;
    h.receivedns = receivedns;
    memcpy(at, &h, sizeof h);
    memcpy(at + queuedheadersize, data, static_cast<size_t>(length));
}

// Formats and writes the queued datagrams from position from to end.
static void writequeued(long long from, long long end)
{
    while (from < end) {
        long long tillend = capturequeuebytes - from % capturequeuebytes;
        if (tillend < queuedheadersize) {
            from += tillend;
            continue;
        }
        const unsigned char *at = queue + from % capturequeuebytes;
        queuedheader h;
        memcpy(&h, at, sizeof h);
        if (h.length == wrapped) {
            from += tillend;
            continue;
        }
        capturedatagram(reinterpret_cast<const char *>(at + queuedheadersize),
                        h.length, &h.ends, h.receivedns);
        from += queuedsize(h.length);
    }
    flushcapture();
}

// Whether the writer has anything to do: the queue holds more than tail,
// or it is to end.
static int writerdue(long long tail)
{
    return queuehead.load() != tail || terminating.load() || queueclosing.load();
}

// The writer: writes what the relay hands over until the queue is closed
// and empty; after a request to end the process, ends it once the queue is
// written.
static void writermain(void)
{
    taketermination(onterminationrequest);
    long long tail = queuetail.load();
    for (;;) {
        // The request is looked at before the end of the queue: every
        // batch handed over before the relay saw the request is written.
        int ending = terminating.load();
        long long end = queuehead.load();
        if (end != tail) {
            writequeued(tail, end);
            tail = end;
            queuetail.store(tail);
            if (relayasleep.load())
                wakepost(relaywakeups);
            continue;
        }
        if (ending)
            endfortermination();
        // The relay hands its last batch over before it closes the queue,
        // so once the close is seen, a look at the queue's end sees that
        // batch too: it may have come after the look above.
        if (queueclosing.load()) {
            if (queuehead.load() != tail)
                continue;
            return;
        }
        // Looks for more for a while, then sleeps.
        long long until = clockmonotonicns() + writerspinns;
        while (!writerdue(tail) && clockmonotonicns() < until) {
        }
        writerasleep.store(1);
        if (!writerdue(tail))
            wakewait(writerwakeups);
        writerasleep.store(0);
    }
}

void startwriter(void)
{
    queuewrite = knowntail = 0;
    queuehead.store(0);
    queuetail.store(0);
    queueclosing.store(0);
    writerasleep.store(0);
    relayasleep.store(0);
    if (wakeopen() != 0)
        return;
    holdtermination();
    writing = threadstart(capturethread, writermain) == 0;
    if (!writing) {
        releasetermination();
        wakeclose();
    }
}

void stopwriter(void)
{
    if (!writing)
        return;
    queueclosing.store(1);
    wakepost(writerwakeups);
    threadjoin(capturethread);
    writing = 0;
    wakeclose();
    releasetermination();
}

void capturebatch(const char *buffers, int size, const int *lengths, int count,
                  const datagramorigin *origins, const pcapends *ends,
                  captureside side)
{
    if (spyfile < 0)
        return;
    for (int i = 0; i < count; i++) {
        pcapends e = *ends;
        long long receivedns = 0;
        if (origins != nullptr) {
            if (side == fromclients) {
                sockaddressparts(&origins[i].source, &e.sourceaddress,
                                 &e.sourceport);
                // The address the client sent to, where the system told
                // it (else the local socket's own). On a dual-stack socket
                // the record then shows an IPv4 client's datagram with the
                // IPv4 address it went to.
                if (origins[i].destination.family != familynone)
                    e.destinationaddress = origins[i].destination;
            }
            receivedns = origins[i].receivedns;
        }
        // The time the relay took it, where the system did not tell.
        if (receivedns == 0)
            receivedns = clocknowns();
        const char *data = buffers + static_cast<long long>(i) * size;
        if (writing)
            queuedatagram(data, lengths[i], &e, receivedns);
        else
            capturedatagram(data, lengths[i], &e, receivedns);
    }
    if (writing)
        queuepublish();
    else
        flushcapture();
}
