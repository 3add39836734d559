// The counters, and their two texts: the Prometheus exposition and the
// statistics line.
#include "counters.h"

#include "../system/system.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#ifndef DGRELAY_VERSION
#define DGRELAY_VERSION "unknown"
#endif

// Process-wide state of the counters: see counters.h.
counterset counts;
long long starttimens;
std::atomic<std::uint64_t> loopbeat(0);
std::atomic<int> loopwaiting(0);

enum {
    nspersecond = 1000000000,
    nspermillisecond = 1000000,
};

// The labels' texts, in the enums' order.
static const char *const peernames[counterpeers] = {"client", "primary", "secondary"};
static const char *const answernames[answerclasses] = {"refused", "unreachable", "too_big",
                                                       "other"};
static const char *const dropnames[dropsockets] = {"local", "primary"};
static const char *const closenames[closereasons] = {"idle", "evicted", "failed"};
static const char *const filenames[capturefiles] = {"spy", "pcap"};

// The order the sent counters' samples come in: to the primary, the
// secondary, the client, the way a datagram goes.
static const int sentorder[counterpeers] = {peerprimary, peersecondary, peerclient};

// Sets every counter of s to 0.
static void clearset(counterset *s)
{
    for (int p = 0; p < counterpeers; p++) {
        s->datagramsreceived[p].store(0);
        s->bytesreceived[p].store(0);
        s->datagramssent[p].store(0);
        s->bytessent[p].store(0);
        s->sendfailures[p].store(0);
        for (auto &a : s->networkanswers[p])
            a.store(0);
    }
    for (auto &d : s->dropped)
        d.store(0);
    s->unanswerable.store(0);
    s->repliesdropped.store(0);
    s->sessionsopen.store(0);
    s->sessionsopened.store(0);
    for (auto &c : s->sessionsclosed)
        c.store(0);
    for (auto &c : s->capturebytes)
        c.store(0);
    s->writerwaits.store(0);
}

void countersstart(void)
{
    clearset(&counts);
    loopbeat.store(0);
    loopwaiting.store(0);
    starttimens = clocknowns();
}

// A text being written: where it is, how much room is left, and whether
// something did not fit.
struct textout {
    char *at;
    int left;
    int cut;
};

// Appends to o as printf does; marks o cut when it does not fit.
static void put(textout *o, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
static void put(textout *o, const char *format, ...)  // NOLINT(cert-dcl50-cpp)
{
    if (o->cut)
        return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(o->at, static_cast<size_t>(o->left), format, args);
    va_end(args);
    if (n < 0 || n >= o->left) {
        o->cut = 1;
        return;
    }
    o->at += n;
    o->left -= n;
}

// The HELP and TYPE lines of the metric name.
static void head(textout *o, const char *name, const char *type, const char *help)
{
    put(o, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// One sample of name with one label (label null: none).
static void sample(textout *o, const char *name, const char *label, const char *value,
                   std::uint64_t n)
{
    if (label == nullptr)
        put(o, "%s %llu\n", name, static_cast<unsigned long long>(n));
    else
        put(o, "%s{%s=\"%s\"} %llu\n", name, label, value,
            static_cast<unsigned long long>(n));
}

// A counter by peer: its samples for the peers of order (count of them).
static void bypeer(textout *o, const char *name, const char *help, const char *label,
                   const std::atomic<std::uint64_t> *values, const int *order, int count)
{
    head(o, name, "counter", help);
    for (int i = 0; i < count; i++)
        sample(o, name, label, peernames[order[i]], countread(values[order[i]]));
}

int countersprometheus(char *text, int size)
{
    if (size <= 0)
        return -1;
    textout o = {text, size, 0};
    text[0] = '\0';
    static const int receivedorder[] = {peerclient, peerprimary};
    bypeer(&o, "dgrelay_datagrams_received_total", "Datagrams received, by where they came from.",
           "from", counts.datagramsreceived, receivedorder, 2);
    bypeer(&o, "dgrelay_bytes_received_total", "Bytes of the datagrams received, by where they came from.",
           "from", counts.bytesreceived, receivedorder, 2);
    bypeer(&o, "dgrelay_datagrams_sent_total", "Datagrams sent, by where they went.", "to",
           counts.datagramssent, sentorder, counterpeers);
    bypeer(&o, "dgrelay_bytes_sent_total", "Bytes of the datagrams sent, by where they went.",
           "to", counts.bytessent, sentorder, counterpeers);
    bypeer(&o, "dgrelay_send_failures_total", "Sends that failed or that the system refused, by where they were to go.",
           "to", counts.sendfailures, sentorder, counterpeers);
    head(&o, "dgrelay_network_answers_total", "counter",
         "Answers of the network to datagrams sent earlier (ICMP errors), by destination and kind.");
    for (int p : sentorder)
        for (int k = 0; k < answerclasses; k++)
            put(&o, "dgrelay_network_answers_total{to=\"%s\",kind=\"%s\"} %llu\n", peernames[p],
                answernames[k], static_cast<unsigned long long>(countread(counts.networkanswers[p][k])));
    head(&o, "dgrelay_datagrams_dropped_total", "counter",
         "Datagrams the system dropped on a socket before the relay read them.");
    for (int d = 0; d < dropsockets; d++)
        sample(&o, "dgrelay_datagrams_dropped_total", "socket", dropnames[d],
               countread(counts.dropped[d]));
    head(&o, "dgrelay_datagrams_unanswerable_total", "counter",
         "Client datagrams relayed from a source no reply can be sent to.");
    sample(&o, "dgrelay_datagrams_unanswerable_total", nullptr, nullptr,
           countread(counts.unanswerable));
    head(&o, "dgrelay_replies_dropped_total", "counter",
         "Replies of the primary that had no client to go to.");
    sample(&o, "dgrelay_replies_dropped_total", nullptr, nullptr, countread(counts.repliesdropped));
    head(&o, "dgrelay_sessions_open", "gauge", "Sessions open now.");
    sample(&o, "dgrelay_sessions_open", nullptr, nullptr, countread(counts.sessionsopen));
    head(&o, "dgrelay_sessions_opened_total", "counter", "Sessions opened.");
    sample(&o, "dgrelay_sessions_opened_total", nullptr, nullptr, countread(counts.sessionsopened));
    head(&o, "dgrelay_sessions_closed_total", "counter", "Sessions closed, by why.");
    for (int r = 0; r < closereasons; r++)
        sample(&o, "dgrelay_sessions_closed_total", "reason", closenames[r],
               countread(counts.sessionsclosed[r]));
    head(&o, "dgrelay_capture_bytes_written_total", "counter", "Bytes written to the capture's files.");
    for (int f = 0; f < capturefiles; f++)
        sample(&o, "dgrelay_capture_bytes_written_total", "file", filenames[f],
               countread(counts.capturebytes[f]));
    head(&o, "dgrelay_capture_waits_total", "counter",
         "Times the relay waited for the capture's writer to make room.");
    sample(&o, "dgrelay_capture_waits_total", nullptr, nullptr, countread(counts.writerwaits));
    head(&o, "dgrelay_start_time_seconds", "gauge", "When the relay started, in seconds since 1970 (UTC).");
    put(&o, "dgrelay_start_time_seconds %lld.%03lld\n", starttimens / nspersecond,
        starttimens % nspersecond / nspermillisecond);
    head(&o, "dgrelay_build_info", "gauge", "The relay's version, as a label; the value is always 1.");
    put(&o, "dgrelay_build_info{version=\"%s\"} 1\n", DGRELAY_VERSION);
    if (o.cut) {
        text[size - 1] = '\0';
        return -1;
    }
    return size - o.left;
}

int countersline(char *text, int size)
{
    if (size <= 0)
        return -1;
    std::uint64_t failures = 0, answers = 0;
    const std::uint64_t dropped =
        countread(counts.dropped[droplocal]) + countread(counts.dropped[dropprimary]);
    for (int p = 0; p < counterpeers; p++) {
        failures += countread(counts.sendfailures[p]);
        for (int k = 0; k < answerclasses; k++)
            answers += countread(counts.networkanswers[p][k]);
    }
    int n = snprintf(text, static_cast<size_t>(size),
                     "Counters: from client %llu (%llu bytes), to primary %llu, to secondary %llu, "
                     "from primary %llu, to client %llu; failed sends %llu, network answers %llu, "
                     "dropped %llu; sessions open %llu.\n",
                     static_cast<unsigned long long>(countread(counts.datagramsreceived[peerclient])),
                     static_cast<unsigned long long>(countread(counts.bytesreceived[peerclient])),
                     static_cast<unsigned long long>(countread(counts.datagramssent[peerprimary])),
                     static_cast<unsigned long long>(countread(counts.datagramssent[peersecondary])),
                     static_cast<unsigned long long>(countread(counts.datagramsreceived[peerprimary])),
                     static_cast<unsigned long long>(countread(counts.datagramssent[peerclient])),
                     static_cast<unsigned long long>(failures),
                     static_cast<unsigned long long>(answers),
                     static_cast<unsigned long long>(dropped),
                     static_cast<unsigned long long>(countread(counts.sessionsopen)));
    // A cut line lacks its end: no caller may print it as the line.
    if (n < 0 || n >= size) {
        text[0] = '\0';
        return -1;
    }
    return n;
}
