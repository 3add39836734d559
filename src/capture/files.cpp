// The capture's files: the spy file and the pcap file named after the local
// time, created without ever reusing a name, and the records appended to
// them. Each datagram is formatted whole in memory and written in one
// piece, so the files only ever hold whole datagrams; each goes at its
// file's end as it is, so a truncation from outside (logrotate's
// copytruncate) leaves no gap.
#include "captureparts.h"

#include "../counters/counters.h"
#include "../messages/messages.h"
#include "../settings/settings.h"
#include "../system/system.h"

#include <cstdio>
#include <cstring>
#include <ctime>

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

// Process-wide state of the files.
// spyfile, pcapfile: the files' descriptors (see capture.h). What is
// written to them is counted in counts.capturebytes, by one thread at a
// time: the writer, or the relay before the writer starts, after it has
// ended, or where it could not start.
// timestamp: the text timestampstr returns.
// spycutat, pcapcutat: where a datagram began whose failed write may have
// left part of it behind in that file, which could not be cut off yet; -1
// when nothing is left.
// spypending, pcappending: the records of each file not written yet.
// pcaprecords: what the pcap file's records are, from its creation on.
int spyfile = -1;
int pcapfile = -1;
static pcaplink pcaprecords = pcaprawipv4;
static char timestamp[timestampsize];
static long long spycutat = -1;
static long long pcapcutat = -1;
static pendingrecords spypending;
static pendingrecords pcappending;

// The name used when the local time cannot be had.
static const char notimename[] = "notime";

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
    formatpcapheader(header, pcaprecords);
    long long start = 0;
    if (fileappend(file, reinterpret_cast<const char *>(header), sizeof header,
                   &start) != 0) {
        fileclose(file);
        fileremove(name);
        return -1;
    }
    countadd(counts.capturebytes[capturepcap], sizeof header);
    return file;
}

int openspyfile(int anyipv6)
{
    // A run of IPv4 endpoints only writes raw IPv4 records, as it always
    // did; one with an IPv6 endpoint raw IP records of either family.
    pcaprecords = anyipv6 ? pcaprawip : pcaprawipv4;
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

// Appends one record to a capture file whole, or prints the failure line and
// leaves it out: what a failed write left behind is cut off, at once or,
// when that fails, before the next record (*cutat keeps where). What is
// written is counted in *written.
static void appendwhole(int file, long long *cutat, const char *record,
                        int length, std::atomic<std::uint64_t> *written)
{
    if (*cutat >= 0 && filecut(file, *cutat) == 0)
        *cutat = -1;
    long long start = -1;
    if (*cutat < 0) {
        if (fileappend(file, record, length, &start) == 0) {
            countadd(*written, static_cast<std::uint64_t>(length));
            return;
        }
        // Disk full, size limit or I/O error: the datagram is left out whole.
        if (start >= 0 && filecut(file, start) != 0)
            *cutat = start;
    }
    consoleline(msgspywritefailed);
}

// Writes the pending records of a file: all in one write, or, when that
// fails, cut back and each one alone, whole or left out with its line.
// What is written is counted in *written.
static void flushrecords(int file, long long *cutat, pendingrecords *p,
                         std::atomic<std::uint64_t> *written)
{
    if (p->count == 0)
        return;
    if (*cutat >= 0 && filecut(file, *cutat) == 0)
        *cutat = -1;
    long long start = -1;
    if (*cutat < 0 && fileappend(file, p->bytes, p->used, &start) == 0) {
        countadd(*written, static_cast<std::uint64_t>(p->used));
        p->used = 0;
        p->count = 0;
        return;
    }
    if (*cutat < 0 && start >= 0 && filecut(file, start) != 0)
        *cutat = start;
    for (int i = 0, begin = 0; i < p->count; begin = p->ends[i], i++)
        appendwhole(file, cutat, p->bytes + begin, p->ends[i] - begin, written);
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
static char *makeroom(int file, long long *cutat, pendingrecords *p, int room,
                      std::atomic<std::uint64_t> *written)
{
    if (p->count == maxbatch || p->used + room > capturebatchbytes)
        flushrecords(file, cutat, p, written);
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
    char *at = makeroom(spyfile, &spycutat, &spypending, room,
                        &counts.capturebytes[capturespy]);
    addrecord(&spypending, formatspydata(data, length, settings.rawspyfile, at));
}

void writepcapdata(const char *data, int length, const pcapends *ends,
                   long long receivedns)
{
    if (pcapfile < 0)
        return;
    int family = pcaprecordfamily(ends);
    // A file of raw IPv4 records cannot hold an IPv6 one: it is left out.
    if (family == familyv6 && pcaprecords == pcaprawipv4)
        return;
    if (receivedns == 0)
        receivedns = clocknowns();
    int room = pcaprecordheadersize + udpheadersize + length +
               (family == familyv4 ? ipv4headersize : ipv6headersize);
    unsigned char *at = reinterpret_cast<unsigned char *>(
        makeroom(pcapfile, &pcapcutat, &pcappending, room, &counts.capturebytes[capturepcap]));
    addrecord(&pcappending, formatpcaprecord(data, length, ends, receivedns, at));
}

void flushcapture(void)
{
    if (spyfile >= 0)
        flushrecords(spyfile, &spycutat, &spypending, &counts.capturebytes[capturespy]);
    if (pcapfile < 0)
        return;
    // A file truncated from outside (logrotate's copytruncate) is a pcap
    // file again only with its header first.
    if (pcappending.count > 0 && pcapcutat < 0 && filesize(pcapfile) == 0) {
        unsigned char header[pcapheadersize];
        formatpcapheader(header, pcaprecords);
        long long start = -1;
        if (fileappend(pcapfile, reinterpret_cast<const char *>(header),
                       sizeof header, &start) == 0)
            countadd(counts.capturebytes[capturepcap], sizeof header);
        else if (start >= 0)
            filecut(pcapfile, start);
    }
    flushrecords(pcapfile, &pcapcutat, &pcappending, &counts.capturebytes[capturepcap]);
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
