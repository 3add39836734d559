// The metrics endpoint's responder: one thread that waits in one poll on
// the listener, its wake-up and at most maxconnections connections, each
// with a deadline, so that no client (one that sends nothing, a byte at a
// time, a head too big to keep, or reads its response slowly or never) can
// hold the thread or a connection for longer, nor the relay at all. One
// request a connection, answered with Connection: close.
#include "metricsparts.h"

#include "../counters/counters.h"
#include "../messages/messages.h"
#include "../system/system.h"

#include <atomic>
#include <cstdio>

enum {
    connectionlimitms = 5000,  // a connection's whole life, from its accept:
                               // to send its request and read the response
    lingerms = 1000,           // after a response with bytes left unread,
                               // for the peer to close first
    acceptpausems = 100,       // no accept for a while after one failed
                               // (no descriptor left), so that the listener,
                               // still readable, does not keep the thread busy
    acceptbatch = maxconnections,  // connections accepted per wake-up, at most
    metricstextsize = 32768,       // the counters' text, with room to spare
    responsesize = responseheadsize + metricstextsize,
    endpointtextsize = addresstextsize + 8,  // "[address]:port"
    nspermillisecond = 1000000,
};

static_assert(static_cast<int>(maxpollentries) == static_cast<int>(metricsdescriptors),
              "the sessions keep the endpoint's descriptors from their table");

// Where a connection stands.
enum connectionphase {
    phasefree,       // the slot is free
    phasereading,    // its request's head is being read
    phasewriting,    // its response is being written
    phaselingering,  // the response is written and the sending side ended;
                     // waiting for the peer to close first
};

// A connection and what it has read and is to write.
struct connection {
    sockethandle s;
    connectionphase phase;
    long long accepted;  // when, on the monotonic clock (ns)
    long long deadline;  // it is closed then, whatever it does
    int received;        // bytes of request
    int sent;            // bytes of response written
    int responselength;
    int lingers;         // whether it lingers after its response: bytes
                         // may be left unread, and a close with such bytes
                         // resets the connection, which may take the
                         // response from the peer before it reads it
    requestparse parse;
    char request[requestsize];
    char response[responsesize];
};

// Process-wide state of the endpoint.
// listener, wakeup: the listening socket and the responder's wake-up
// (invalidsocket: the endpoint is not open); where: the listener's address
// as text, for the console; librarytaken: a start-up of the socket library
// is held; started: the responder's thread runs; stopping: set for the
// responder to end; connections: the slots of the connections;
// metricstext: the counters' text, written for each scrape;
// acceptpauseuntil: no accept before then (monotonic ns).
static sockethandle listener = invalidsocket;
static sockethandle wakeup = invalidsocket;
static char where[endpointtextsize];
static int librarytaken;
static int started;
static std::atomic<int> stopping(0);
static connection connections[maxconnections];
static char metricstext[metricstextsize];
static long long acceptpauseuntil;

// What the console line says when the responder's thread cannot start.
static const char nothreadtext[] = "its thread did not start";

static long long msns(int ms)
{
    return static_cast<long long>(ms) * nspermillisecond;
}

// Closes c and frees its slot.
static void closeconnection(connection *c)
{
    endpointclose(c->s);
    c->s = invalidsocket;
    c->phase = phasefree;
}

// Once its response is written: closes c, or, when bytes may be left
// unread, ends its sending side and gives the peer a while to close first.
static void finish(connection *c, long long now)
{
    if (!c->lingers && !endpointunread(c->s)) {
        closeconnection(c);
        return;
    }
    endpointshutdown(c->s);
    c->phase = phaselingering;
    long long until = now + msns(lingerms);
    if (until < c->deadline)
        c->deadline = until;
}

// Writes what the system takes of c's response without waiting; the rest
// when c is writable again.
static void writeresponse(connection *c, long long now)
{
    while (c->sent < c->responselength) {
        int n = endpointsend(c->s, c->response + c->sent, c->responselength - c->sent);
        if (n < 0) {
            closeconnection(c);
            return;
        }
        if (n == 0)
            return;
        c->sent += n;
    }
    finish(c, now);
}

// Makes c's response to answer a and starts to write it.
static void respond(connection *c, requestanswer a, long long now)
{
    const char *body = nullptr;
    int bodylength = 0;
    if (a.status == 200 && a.body == bodymetrics) {
        bodylength = countersprometheus(metricstext, static_cast<int>(sizeof metricstext));
        body = metricstext;
        if (bodylength < 0) {
            a.status = 500;
            a.body = bodynone;
        }
    }
    c->responselength = formatresponse(&a, body, bodylength, c->response,
                                       static_cast<int>(sizeof c->response));
    if (c->responselength < 0) {
        closeconnection(c);
        return;
    }
    c->lingers = c->parse.outcome != requestcomplete || a.status == 413 ||
                 c->received > c->parse.headlength;
    c->sent = 0;
    c->phase = phasewriting;
    writeresponse(c, now);
}

// Reads what has come of c's request into the room left for its head, and
// answers it once there is an answer: never more than requestsize bytes
// are read of any request.
static void readrequest(connection *c, long long now)
{
    int n = endpointreceive(c->s, c->request + c->received, requestsize - c->received);
    if (n == receivelater)
        return;
    // Closed (or failed) before its head was whole: nobody to answer.
    if (n <= 0) {
        closeconnection(c);
        return;
    }
    c->received += n;
    parserequest(c->request, c->received, &c->parse);
    requestanswer a = answerrequest(c->request, &c->parse, c->received == requestsize);
    if (a.status != 0)
        respond(c, a, now);
}

// What c's phase waits for.
static int wantof(const connection *c)
{
    switch (c->phase) {
    case phasereading:
        return wantread;
    case phasewriting:
        return wantwrite;
    default:
        return wanthangup;
    }
}

// Goes on with c, which poll found ready as ready says.
static void serve(connection *c, int ready, long long now)
{
    if (c->phase == phasereading && (ready & readyread))
        readrequest(c, now);
    else if (c->phase == phasewriting && (ready & readywrite))
        writeresponse(c, now);
    else if (c->phase == phaselingering && (ready & readyhangup))
        closeconnection(c);
}

// A slot for a new connection: a free one, else the one to close to make
// room: a lingering one (its response is out) or else the oldest. So a
// full table never keeps a new client out; clients that hold connections
// without using them are closed first.
static connection *slotfornew(void)
{
    connection *victim = nullptr;
    for (connection &c : connections) {
        if (c.phase == phasefree)
            return &c;
        int lingering = c.phase == phaselingering;
        int victimlingering = victim != nullptr && victim->phase == phaselingering;
        if (victim == nullptr || (lingering && !victimlingering) ||
            (lingering == victimlingering && c.accepted < victim->accepted))
            victim = &c;
    }
    closeconnection(victim);
    return victim;
}

// Accepts the connections that wait, acceptbatch at most, and reads each
// one's request as far as it has come.
static void acceptconnections(long long now)
{
    for (int k = 0; k < acceptbatch; k++) {
        int failed = 0;
        sockethandle s = endpointaccept(listener, &failed);
        if (s == invalidsocket) {
            if (failed)
                acceptpauseuntil = now + msns(acceptpausems);
            return;
        }
        connection *c = slotfornew();
        c->s = s;
        c->phase = phasereading;
        c->accepted = now;
        c->deadline = now + msns(connectionlimitms);
        c->received = 0;
        c->sent = 0;
        c->responselength = 0;
        c->lingers = 0;
        c->parse = requestparse();
        readrequest(c, now);
    }
}

// The responder's thread: waits for what comes, without a time limit while
// no connection is open, else until the nearest deadline; ends when
// stopping is set (or its wait fails: then the endpoint serves no more, and
// the relay goes on).
static void respondermain(void)
{
    pollentry entries[maxpollentries];
    connection *of[maxpollentries];
    while (!stopping.load()) {
        long long now = clockmonotonicns();
        long long nearest = 0;  // 0: nothing to wake up for
        int count = 0;
        entries[count] = pollentry{wakeup, wantread, 0};
        of[count++] = nullptr;
        int listenat = -1;
        if (now >= acceptpauseuntil) {
            listenat = count;
            entries[count] = pollentry{listener, wantread, 0};
            of[count++] = nullptr;
        } else {
            nearest = acceptpauseuntil;
        }
        for (connection &c : connections) {
            if (c.phase == phasefree)
                continue;
            if (now >= c.deadline) {
                closeconnection(&c);
                continue;
            }
            if (nearest == 0 || c.deadline < nearest)
                nearest = c.deadline;
            entries[count] = pollentry{c.s, wantof(&c), 0};
            of[count++] = &c;
        }
        int limitms = -1;
        if (nearest != 0)
            limitms = static_cast<int>((nearest - now + nspermillisecond - 1) / nspermillisecond);
        if (endpointpoll(entries, count, limitms) < 0)
            return;
        now = clockmonotonicns();
        if (entries[0].ready != 0)
            endpointwakedrain();
        for (int i = 0; i < count; i++)
            if (of[i] != nullptr && entries[i].ready != 0 && of[i]->phase != phasefree)
                serve(of[i], entries[i].ready, now);
        if (listenat >= 0 && entries[listenat].ready != 0)
            acceptconnections(now);
    }
}

// The address of a as text, "127.0.0.1:9100" or "[::1]:9100", into where.
static void setwhere(const peeraddress *a)
{
    ipaddress address;
    unsigned short port = 0;
    char text[addresstextsize];
    if (sockaddressparts(a, &address, &port) != 0) {
        snprintf(where, sizeof where, "?");
        return;
    }
    sockaddresstext(&address, text, static_cast<int>(sizeof text));
    snprintf(where, sizeof where, "%s:%u", text, static_cast<unsigned int>(port));
}

// Closes what metricsopen opened.
static void closeendpoint(void)
{
    if (wakeup != invalidsocket)
        endpointwakeclose();
    if (listener != invalidsocket)
        endpointclose(listener);
    wakeup = listener = invalidsocket;
    if (librarytaken)
        socklibcleanup();
    librarytaken = 0;
}

int metricsopen(const destination *at)
{
    setwhere(&at->addresses[0]);
    if (socklibstartup() != 0) {
        consoleprint(msgmetricsnotopened, where, formatsocketerror(errortext, errortextsize));
        return 1;
    }
    librarytaken = 1;
    listener = endpointlisten(&at->addresses[0]);
    if (listener != invalidsocket)
        wakeup = endpointwakeopen();
    if (wakeup == invalidsocket) {
        consoleprint(msgmetricsnotopened, where, formatsocketerror(errortext, errortextsize));
        closeendpoint();
        return 1;
    }
    return 0;
}

int metricsstart(void)
{
    for (connection &c : connections) {
        c.s = invalidsocket;
        c.phase = phasefree;
    }
    acceptpauseuntil = 0;
    stopping.store(0);
    if (threadstart(metricsthread, respondermain) != 0) {
        consoleprint(msgmetricsnotopened, where, nothreadtext);
        closeendpoint();
        return 1;
    }
    started = 1;
    return 0;
}

void metricsstop(void)
{
    if (listener == invalidsocket)
        return;
    if (started) {
        stopping.store(1);
        endpointwake();
        threadjoin(metricsthread);
        started = 0;
    }
    for (connection &c : connections)
        if (c.phase != phasefree)
            closeconnection(&c);
    closeendpoint();
}
