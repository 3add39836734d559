// The capture: every datagram the relay receives, in order of reception, in
// the spy file as raw bytes or as hex text, and in the pcap file as a
// record with its time and addresses. Each datagram is formatted whole in
// memory and written in one piece, so the files only ever hold whole
// datagrams; each goes at its file's end as it is, so a truncation from
// outside (logrotate's copytruncate) leaves no gap.
//
// The files are written by a thread of their own, the writer: the relay
// copies each batch into the queue before it sends the batch on, and goes
// on while the writer formats and writes (the file system's work, a few
// bytes of file for each byte relayed, would otherwise halve the relay's
// rate). A request to end the process waits until the writer has written
// every batch the relay had sent on. Where the thread cannot start, the
// relay writes the files itself, before it sends each batch on.
#include "capture.h"

#include "../messages/messages.h"
#include "../settings/settings.h"
#include "../system/system.h"

#include <atomic>
#include <cstring>
#include <ctime>

// Process-wide state of the capture.
int spyfile = -1;
int pcapfile = -1;
// timestamp: the text timestampstr returns.
// spycutat, pcapcutat: where a datagram began whose failed write may have
// left part of it behind in that file, which could not be cut off yet; -1
// when nothing is left.
static char timestamp[timestampsize];
static long long spycutat = -1;
static long long pcapcutat = -1;

// Records formatted for one file but not written yet: a batch of them goes
// out in one write (the system's work per write, not per byte, is what a
// capture costs the relay), and the batch is written before the relay sends
// it on. ends[i] is where record i ends in bytes.
struct pendingrecords {
    char bytes[capturebatchbytes];
    int used;
    int count;
    int ends[maxbatch];
};
// spypending, pcappending: the records of each file not written yet.
static pendingrecords spypending;
static pendingrecords pcappending;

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

// The queue between the relay (which alone writes queuewrite, queuehead
// and queueclosing) and the writer (which alone writes queuetail); the
// positions count bytes from the start and only grow. Each side sleeps on
// a count of wake-ups of its own (wakewait) with its asleep flag set, and
// looks once more after setting it, so a change the other side made before
// it looked at the flag is never missed.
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

static void startwriter(void);

enum {
    pcapmagic = 0xa1b23c4d,  // the pcap format with nanosecond times
    pcapversionmajor = 2,
    pcapversionminor = 4,
    pcapsnapshot = ipv4headersize + udpheadersize + maxdatagramsize,
    pcaplinkipv4 = 228,      // records are raw IPv4 packets
    ipv4timetolive = 64,
    protocoludp = 17,
};

// The name used when the local time cannot be had.
static const char notimename[] = "notime";
static constexpr char hexdigits[] = "0123456789abcdef";

const char *timestampstr(void)
{
    time_t now = time(nullptr);
    struct tm *local = localtime(&now);
    if (local == nullptr)
        return nullptr;
    // No locale is ever set, so the names are the classic English ones.
    if (strftime(timestamp, sizeof timestamp, "%a_%b_%d_%Hh%Mmin%Ssec_%Y",
                 local) == 0)
        return nullptr;
    return timestamp;
}

// Creates the pcap file beside the spy file spyname ("....txt"), with its
// header. Returns its descriptor; -1 with *exists set when the name was
// taken, or -1 when it cannot be made.
static int openpcapfile(const char *spyname, int *exists)
{
    char name[spynamesize];
    size_t stem = strlen(spyname) - 4;
    snprintf(name, sizeof name, "%.*s.pcap", static_cast<int>(stem), spyname);
    int file = createnewfile(name, exists);
    if (file < 0)
        return -1;
    unsigned char header[pcapheadersize];
    formatpcapheader(header);
    long long start = 0;
    if (fileappend(file, reinterpret_cast<const char *>(header), sizeof header,
                   &start) != 0) {
        fileclose(file);
        fileremove(name);
        return -1;
    }
    return file;
}

int openspyfile(void)
{
    const char *stamp = timestampstr();
    if (stamp == nullptr)
        stamp = notimename;
    char name[spynamesize];
    // A file that already has the name (a run that started in the same
    // second, or anything else) is never emptied or written through: take
    // the first free of spy_<time>.txt, spy_<time>_2.txt, ..., whose pcap
    // name is free too.
    for (int attempt = 1; attempt <= spynametries; attempt++) {
        if (attempt == 1)
            snprintf(name, sizeof name, "spy_%s.txt", stamp);
        else
            snprintf(name, sizeof name, "spy_%s_%d.txt", stamp, attempt);
        int exists = 0;
        spyfile = createnewfile(name, &exists);
        if (spyfile < 0 && exists)
            continue;
        if (spyfile < 0)
            break;
        spycutat = -1;
        pcapcutat = -1;
        pcapfile = openpcapfile(name, &exists);
        if (pcapfile >= 0) {
            startwriter();
            return 0;
        }
        if (!exists) {
            // The text capture goes on without it.
            consoleline(msgpcapcreatefailed);
            startwriter();
            return 0;
        }
        // The pair of names is taken: the empty spy file made for it goes.
        fileclose(spyfile);
        fileremove(name);
        spyfile = -1;
    }
    consoleline(msgspycreatefailed);
    return 1;
}

// The hex form of every byte value: two digits and a space, and a fourth
// byte so that each is stored with one 4-byte copy.
struct hextable {
    char forms[256][4];
};
static constexpr hextable makehextable(void)
{
    hextable t{};
    for (int b = 0; b < 256; b++) {
        t.forms[b][0] = hexdigits[b >> 4];
        t.forms[b][1] = hexdigits[b & 0x0f];
        t.forms[b][2] = ' ';
    }
    return t;
}
static constexpr hextable hexforms = makehextable();

int formatspydata(const char *data, int length, int raw, char *record)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data);
    char *out = record;
    if (raw) {
        // The file is binary on every platform; a line feed is stored as
        // carriage return and line feed, the same bytes everywhere. The
        // bytes between line feeds go in one copy.
        const char *at = data;
        const char *end = data + length;
        while (at < end) {
            const void *found = memchr(at, '\n', static_cast<size_t>(end - at));
            const char *stop = found != nullptr ? static_cast<const char *>(found) : end;
            memcpy(out, at, static_cast<size_t>(stop - at));
            out += stop - at;
            at = stop;
            if (at < end) {
                *out++ = '\r';
                *out++ = '\n';
                at++;
            }
        }
    } else if (length > 0) {
        // Each byte's form is copied with its fourth byte, which the next
        // form overwrites; the last one's three characters only, so the
        // record holds exactly 3 a byte.
        for (int i = 0; i < length - 1; i++, out += 3)
            memcpy(out, hexforms.forms[bytes[i]], 4);
        memcpy(out, hexforms.forms[bytes[length - 1]], 3);
        out += 3;
    }
    return static_cast<int>(out - record);
}

// Appends one record to a capture file whole, or prints the failure line and
// leaves it out: what a failed write left behind is cut off, at once or,
// when that fails, before the next record (*cutat keeps where).
static void appendwhole(int file, long long *cutat, const char *record,
                        int length)
{
    if (*cutat >= 0 && filecut(file, *cutat) == 0)
        *cutat = -1;
    long long start = -1;
    if (*cutat < 0) {
        if (fileappend(file, record, length, &start) == 0)
            return;
        // Disk full, size limit or I/O error: the datagram is left out whole.
        if (start >= 0 && filecut(file, start) != 0)
            *cutat = start;
    }
    consoleline(msgspywritefailed);
}

// Writes the pending records of a file: all in one write, or, when that
// fails, cut back and each one alone, whole or left out with its line.
static void flushrecords(int file, long long *cutat, pendingrecords *p)
{
    if (p->count == 0)
        return;
    if (*cutat >= 0 && filecut(file, *cutat) == 0)
        *cutat = -1;
    long long start = -1;
    if (*cutat < 0 && fileappend(file, p->bytes, p->used, &start) == 0) {
        p->used = 0;
        p->count = 0;
        return;
    }
    if (*cutat < 0 && start >= 0 && filecut(file, start) != 0)
        *cutat = start;
    for (int i = 0, begin = 0; i < p->count; begin = p->ends[i], i++)
        appendwhole(file, cutat, p->bytes + begin, p->ends[i] - begin);
    p->used = 0;
    p->count = 0;
}

// The largest record of either file fits a batch.
static_assert(spyrecordsize <= capturebatchbytes &&
                  pcaprecordsize <= capturebatchbytes,
              "a capture record must fit the batch of records");

// Room for a record of up to room bytes at the end of a file's pending
// records, writing them first where it is missing. Returns where the
// record goes.
static char *makeroom(int file, long long *cutat, pendingrecords *p, int room)
{
    if (p->count == maxbatch || p->used + room > capturebatchbytes)
        flushrecords(file, cutat, p);
    return p->bytes + p->used;
}

// Takes the record of length bytes just formatted at the end of p.
static void addrecord(pendingrecords *p, int length)
{
    p->used += length;
    p->ends[p->count++] = p->used;
}

void writespydata(const char *data, int length)
{
    if (length > maxdatagramsize)
        length = maxdatagramsize;
    int room = (settings.rawspyfile ? 2 : 3) * length;
    char *at = makeroom(spyfile, &spycutat, &spypending, room);
    addrecord(&spypending, formatspydata(data, length, settings.rawspyfile, at));
}

// Stores value in 2 bytes, most significant first (network order).
static void put16(unsigned char *at, unsigned int value)
{
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value);
}

// Stores a 32-bit value in the host's byte order, as the pcap headers are.
static void puthost32(unsigned char *at, std::uint32_t value)
{
    memcpy(at, &value, sizeof value);
}

void formatpcapheader(unsigned char *header)
{
    puthost32(header, pcapmagic);
    std::uint16_t versions[2] = {pcapversionmajor, pcapversionminor};
    memcpy(header + 4, versions, sizeof versions);
    puthost32(header + 8, 0);   // the times are UTC
    puthost32(header + 12, 0);  // their accuracy is not told
    puthost32(header + 16, pcapsnapshot);
    puthost32(header + 20, pcaplinkipv4);
}

int formatpcaprecord(const char *data, int length, const pcapends *ends,
                     long long receivedns, unsigned char *record)
{
    if (length > maxdatagramsize)
        length = maxdatagramsize;
    int packet = ipv4headersize + udpheadersize + length;
    puthost32(record, static_cast<std::uint32_t>(receivedns / 1000000000LL));
    puthost32(record + 4, static_cast<std::uint32_t>(receivedns % 1000000000LL));
    puthost32(record + 8, static_cast<std::uint32_t>(packet));
    puthost32(record + 12, static_cast<std::uint32_t>(packet));
    unsigned char *ip = record + pcaprecordheadersize;
    memset(ip, 0, ipv4headersize);
    ip[0] = 0x45;  // version 4, a header of five 32-bit words
    put16(ip + 2, static_cast<unsigned int>(packet));
    ip[8] = ipv4timetolive;
    ip[9] = protocoludp;
    // The addresses are in network order already, as in the header.
    memcpy(ip + 12, &ends->sourceaddress, 4);
    memcpy(ip + 16, &ends->destinationaddress, 4);
    std::uint32_t sum = 0;
    for (int i = 0; i < ipv4headersize; i += 2)
        sum += static_cast<std::uint32_t>(ip[i] << 8 | ip[i + 1]);
    while (sum > 0xffffu)
        sum = (sum & 0xffffu) + (sum >> 16);
    put16(ip + 10, ~sum & 0xffffu);
    unsigned char *udp = ip + ipv4headersize;
    put16(udp, ends->sourceport);
    put16(udp + 2, ends->destinationport);
    put16(udp + 4, static_cast<unsigned int>(udpheadersize + length));
    put16(udp + 6, 0);  // no checksum, as IPv4 allows
    memcpy(udp + udpheadersize, data, static_cast<size_t>(length));
    return pcaprecordheadersize + packet;
}

void writepcapdata(const char *data, int length, const pcapends *ends,
                   long long receivedns)
{
    if (pcapfile < 0)
        return;
    if (receivedns == 0)
        receivedns = clocknowns();
    int room = pcaprecordheadersize + ipv4headersize + udpheadersize + length;
    unsigned char *at = reinterpret_cast<unsigned char *>(
        makeroom(pcapfile, &pcapcutat, &pcappending, room));
    addrecord(&pcappending, formatpcaprecord(data, length, ends, receivedns, at));
}

void flushcapture(void)
{
    if (spyfile >= 0)
        flushrecords(spyfile, &spycutat, &spypending);
    if (pcapfile < 0)
        return;
    // A file truncated from outside (logrotate's copytruncate) is a pcap
    // file again only with its header first.
    if (pcappending.count > 0 && pcapcutat < 0 && filesize(pcapfile) == 0) {
        unsigned char header[pcapheadersize];
        formatpcapheader(header);
        long long start = -1;
        if (fileappend(pcapfile, reinterpret_cast<const char *>(header),
                       sizeof header, &start) != 0 &&
            start >= 0)
            filecut(pcapfile, start);
    }
    flushrecords(pcapfile, &pcapcutat, &pcappending);
}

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
// is full. Returns where they go.
static unsigned char *queuereserve(long long need)
{
    long long tillend = capturequeuebytes - queuewrite % capturequeuebytes;
    long long skip = tillend < need ? tillend : 0;
    while (queuewrite + skip + need - knowntail > capturequeuebytes) {
        knowntail = queuetail.load();
        if (queuewrite + skip + need - knowntail <= capturequeuebytes)
            break;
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
        if (queueclosing.load())
            return;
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

// Starts the writer for the files just opened; the relay writes them
// itself where it cannot start.
static void startwriter(void)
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
    writing = threadstart(writermain) == 0;
    if (!writing) {
        releasetermination();
        wakeclose();
    }
}

// Waits until the writer has written the queue, and ends it.
static void stopwriter(void)
{
    if (!writing)
        return;
    queueclosing.store(1);
    wakepost(writerwakeups);
    threadjoin();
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
                if (origins[i].destination != 0)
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

void closespyfile(void)
{
    stopwriter();
    flushcapture();
    if (spyfile >= 0)
        fileclose(spyfile);
    if (pcapfile >= 0)
        fileclose(pcapfile);
    spyfile = -1;
    pcapfile = -1;
    spycutat = -1;
    pcapcutat = -1;
}
