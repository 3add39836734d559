// The relay with a session per client.
//
// relaysessions sets up (the capture, the secondary, the tables), then
// waits on the local socket and every session's socket at once. A batch
// from the local socket goes, run by run of datagrams of one client, to
// that client's session (opened on its first datagram), and whole to the
// secondary. The replies on every session's socket that one wait finds
// ready are gathered into one batch, each with its client, and sent on the
// local socket together: one send for many sessions.
// Sessions are kept in a list by their last datagram, so that the idle ones
// end from its head and nothing is scanned per datagram.
#include "sessions.h"
#include "table.h"

#include "../capture/capture.h"
#include "../messages/messages.h"
#include "../relay/loop.h"
#include "../relay/relay.h"
#include "../settings/settings.h"
#include "../system/system.h"

#include <cstring>

enum {
    clienttag = 0,             // the local socket's tag in the event set
    endreasonsize = errortextsize + 32,  // why a session ended
    nsperms = 1000000,         // the sessions' times are in ms
};

sessionoptions sessionsettings = {defaultidleseconds, defaultmaxsessions, 0};

// Process-wide state of the session relay, from its set-up to its teardown
// (the sessions themselves are the table's: see table.h).
// The secondary and its peer, the sends' targets and localend are the
// relays' (loop.h); primarypeer is the address the sessions' sockets name
// when the primary is never read (noreply): they are detached, so that no
// network answer ends them. The batch (loop.h) holds the client's
// datagrams, or the replies gathered from the sessions.
// togathered: where the gathered replies go.
// replyto, replyof: for each gathered reply, its client (the session's
// own record of it) and its session; gathered: how many there are.
// wakes: the wake-ups served so far; clientreadwake: the one that last
// read the local socket.
// localdrops: the count of drops the local socket told last (each
// session's socket keeps its own in the table).
static sendtarget togathered;
static const datagramorigin *replyto[maxbatch];
static int replyof[maxbatch];
static int gathered;
static unsigned int wakes;
static unsigned int clientreadwake;
static std::uint32_t localdrops;

// Why a session closed that the counters leave out: the relay ended.
const int closeuncounted = closereasons;

// Ends session s, printing why (reason), and counts it closed for why (a
// closereason, or closeuncounted).
static void closesession(int s, const char *reason, int why)
{
    session *e = &table[s];
    char address[addresstextsize];
    sockaddresstext(&e->address, address, addresstextsize);
    consoleprint(msgsessionclosed, address, e->port, e->fromclient, e->toclient,
                 reason);
    if (settings.noreply == 0)
        eventsetremove(e->sock);
    sockclose(e->sock);
    e->sock = invalidsocket;
    dropsession(s);
    countsub(counts.sessionsopen, 1);
    if (why != closeuncounted)
        countadd(counts.sessionsclosed[why], 1);
}

// Prints why the session of the client at address:port could not open,
// with the system's text of the error. Returns nosession.
static int notopened(const ipaddress *address, unsigned short port)
{
    char text[addresstextsize];
    sockaddresstext(address, text, addresstextsize);
    formatsocketerror(errortext, errortextsize);
    consoleprint(msgsessionnotopened, text, port, errortext);
    return nosession;
}

// A socket connected to the first of the primary's addresses that takes
// it, or invalidsocket after printing why the last one did not, for the
// client at address:port.
static sockethandle connectprimary(const ipaddress *address, unsigned short port)
{
    for (int i = 0; i < primarydest.count; i++) {
        const int last = i == primarydest.count - 1;
        ipaddress to;
        unsigned short toport;
        sockaddressparts(&primarydest.addresses[i], &to, &toport);
        sockethandle sock = sockopen(to.family);
        // A socket that is read tells its drops, from its first datagram on.
        if (sock != invalidsocket && settings.noreply == 0)
            socktelldrops(sock);
        if (sock != invalidsocket &&
            sockattach(sock, &primarydest.addresses[i], attachconnect) == 0)
            return sock;
        if (last)
            notopened(address, port);
        if (sock != invalidsocket)
            sockclose(sock);
    }
    return invalidsocket;
}

// Opens a session for the client of origin o: a socket connected to the
// primary, read from then on when replies are on. Returns the session, or
// nosession after printing why.
static int opensession(const datagramorigin *o, const ipaddress *address,
                       unsigned short port, long long now)
{
    if (opencount >= capacity)
        closesession(evictable(), "the table was full", closedevicted);
    // Before the session's socket opens: the probe takes a descriptor for a
    // moment, and the sessions must never hold more than the table does.
    int answerable = sockcananswer(&o->source);
    sockethandle sock = connectprimary(address, port);
    if (sock == invalidsocket)
        return nosession;
    int s = nextfree();
    if (settings.noreply != 0 && sockdetach(sock, &primarypeer) != 0)
        primarypeer.length = 0;
    if (settings.noreply == 0 && eventsetadd(sock, s + 1) != 0) {
        notopened(address, port);
        sockclose(sock);
        return nosession;
    }
    session *e = &table[takesession(address, port, now)];
    e->sock = sock;
    e->client = *o;
    e->answerable = answerable;
    if (settings.usespyfile) {
        peeraddress name;
        if (sockpeername(sock, &name) == 0)
            sockaddressparts(&name, &e->replyends.sourceaddress,
                             &e->replyends.sourceport);
        if (socklocalname(sock, &name) == 0)
            sockaddressparts(&name, &e->replyends.destinationaddress,
                             &e->replyends.destinationport);
        if (settings.noreply == 0)
            socktelltimes(sock);
    }
    char text[addresstextsize];
    sockaddresstext(address, text, addresstextsize);
    consoleprint(msgsessionopened, text, port);
    countadd(counts.sessionsopened, 1);
    countadd(counts.sessionsopen, 1);
    return s;
}

// Ends session s after its call failed, with the system's text of the
// error in the reason.
static void sessionfailed(int s, const char *call)
{
    char reason[endreasonsize];
    formatsocketerror(errortext, errortextsize);
    snprintf(reason, sizeof reason, "%s failed : %s", call, errortext);
    closesession(s, reason, closedfailed);
}

// How many of room datagrams to ask a socket for that wake-up lastread
// read last: all the room when that was the wake-up just before (a socket
// ready wake-up after wake-up may hold many), else one, which a single
// receive takes without the search for a second one that a client with one
// request out at a time never has. More that wait keep the socket ready,
// and the next wake-up takes them all.
static int readroom(unsigned int lastread, int room)
{
    return lastread + 1 == wakes ? room : 1;
}

// The client phase: a batch from the local socket, each run of one client's
// datagrams to its session (opened as the run begins, so that a session
// closed to make room is never one the batch still sends to; a failed send
// ends the session only), then the whole batch to the secondary. Returns
// 0, or 1 when the relay is to end.
static int clientbatch(sockethandle client, long long now)
{
    std::uint64_t bytes = 0;
    int count = receivebatch(client, 0, readroom(clientreadwake, maxbatch), batchorigins,
                             peerclient, droplocal, &localdrops, &bytes);
    clientreadwake = wakes;
    if (count == nothingpending)
        return 0;
    if (count < 0)
        return reportfailure(msgrecvfromfailed);
    recordbatch(0, count, batchorigins, &localend, fromclients);
    for (int i = 0; i < count;) {
        ipaddress address;
        unsigned short port = 0;
        sockaddressparts(&batchorigins[i].source, &address, &port);
        int s = findsession(&address, port);
        if (s == nosession)
            s = opensession(&batchorigins[i], &address, port, now);
        // The run: the datagrams after it from the same client.
        int run = 1;
        while (i + run < count) {
            ipaddress a;
            unsigned short p = 0;
            sockaddressparts(&batchorigins[i + run].source, &a, &p);
            if (p != port || !sameaddress(&a, &address))
                break;
            run++;
        }
        int sent = 0;
        if (s != nosession) {
            touchsession(s, now);
            // Replies go from the local address the client sent to last.
            table[s].client = batchorigins[i + run - 1];
            // What a client no reply can reach sends is relayed all the
            // same, and counted.
            if (!table[s].answerable && settings.noreply == 0)
                countadd(counts.unanswerable, static_cast<std::uint64_t>(run));
            if (sendbatch(table[s].sock, i, run, &toprimary, peerprimary,
                          run == count ? bytes : unknownbytes, &sent) != resultsuccess)
                sessionfailed(s, "send()");
            else
                table[s].fromclient += run;
        }
        i += run;
    }
    int sent = 0;
    if (settings.nosecondary == 0 &&
        reportsend(sendbatch(secondarysock, 0, count, &tosecondary, peersecondary, bytes,
                             &sent),
                   msgsendfailed, msgsendtimedout) != resultsuccess)
        return 1;
    return 0;
}

// Sends the gathered replies to their clients on the local socket (their
// records were taken as they were received); each session counts those of
// its own that went out. A failed send ends the relay. Returns 0, or 1
// when the relay is to end; either way nothing is gathered any more.
static int sendgathered(sockethandle client)
{
    if (gathered == 0)
        return 0;
    int sent = 0;
    int result = sendbatch(client, 0, gathered, &togathered, peerclient, unknownbytes, &sent);
    for (int i = 0; i < sent; i++)
        table[replyof[i]].toclient++;
    gathered = 0;
    if (reportsend(result, msgsendtofailed, msgsendtotimedout) != resultsuccess)
        return reportfailure(msgsendtofailedtext);
    return 0;
}

// The reply phase of session s: its pending replies, received behind those
// gathered so far (the caller sends those first when no room is left),
// gathered for its client, unless the client cannot be answered. A failed
// receive ends the session.
static void gatherreplies(int s, long long now)
{
    std::uint64_t bytes = 0;
    int count = receivebatch(table[s].sock, gathered,
                             readroom(table[s].readwake, maxbatch - gathered),
                             settings.usespyfile ? batchorigins + gathered : nullptr,
                             peerprimary, dropprimary, &table[s].drops, &bytes);
    table[s].readwake = wakes;
    if (count == nothingpending)
        return;
    if (count < 0) {
        sessionfailed(s, "recv()");
        return;
    }
    recordbatch(gathered, count, batchorigins + gathered, &table[s].replyends,
                fromprimary);
    touchsession(s, now);
    // Not gathered when the client cannot be answered: the next session's
    // replies take their room (their records are taken already).
    if (!table[s].answerable) {
        countadd(counts.repliesdropped, static_cast<std::uint64_t>(count));
        return;
    }
    for (int i = gathered; i < gathered + count; i++) {
        replyto[i] = &table[s].client;
        replyof[i] = s;
    }
    gathered += count;
}

// Ends the sessions idle for idleseconds or more. Returns the ms until the
// next one would end, or -1 when none is open.
static long long expire(long long now)
{
    long long idlems = static_cast<long long>(sessionsettings.idleseconds) * 1000;
    while (oldest != nosession && now - table[oldest].lastms >= idlems)
        closesession(oldest, "idle", closedidle);
    return oldest == nosession ? -1 : table[oldest].lastms + idlems - now;
}

// How long the next wait of a pass that does not look may last:
// timeoutms, but never past the next session's end.
static int waitlimit(long long untilexpiry)
{
    if (untilexpiry < 0)
        return settings.timeoutms;
    if (settings.timeoutms < 0 || untilexpiry < settings.timeoutms)
        return static_cast<int>(untilexpiry);
    return settings.timeoutms;
}

// The table, for maxsessions sessions bounded by the descriptor limit, with
// a seed of this run's own for its hash. Returns 0, or 1 when the memory
// cannot be had.
static int maketables(void)
{
    int count = sessionsettings.maxsessions;
    int limit = raisedescriptorlimit();
    int spare = sparedescriptors + sessionsettings.otherdescriptors;
    if (limit > 0 && count > limit - spare) {
        count = limit - spare > 1 ? limit - spare : 1;
        consoleprint(msgsessionlimit, count);
    }
    unsigned char seed[tableseedsize];
    systemrandom(seed, tableseedsize);
    return tableopen(count, seed);
}
// Closes every session and everything the set-up opened.
static void teardown(void)
{
    while (oldest != nosession)
        closesession(oldest, "the relay ended", closeuncounted);
    eventsetclose();
    tableclose();
    closesecondary();
    if (settings.usespyfile)
        closespyfile();
}

// Set-up: the capture, the secondary, the tables and the event set (which
// the local socket joins with its trains, asked for by setuplocal, so that
// the set sees their staged datagrams). A failure undoes what it had
// opened. Returns 0 or 1.
static int setup(sockethandle client)
{
    if (settings.usespyfile && openspyfile(anyipv6()) != 0)
        return 1;
    if (opensecondary() != 0) {
        teardown();
        return 1;
    }
    primarypeer.length = 0;
    toprimary = {&primarypeer, nullptr, nullptr, answersfail, answeredby[peerprimary]};
    togathered = {nullptr, nullptr, replyto, answersfail, answeredby[peerclient]};
    localdrops = 0;
    if (maketables() != 0 || eventsetopen(capacity + 1) != 0 ||
        eventsetadd(client, clienttag) != 0) {
        reportfailure(msgsessionsetupfailed);
        teardown();
        return 1;
    }
    findlocalend(client);
    return 0;
}

int relaysessions(sockethandle client)
{
    if (setup(client) != 0)
        return 1;
    int tags[maxeventtags];
    // No wait at all within the spin window after traffic (as the
    // one-client relay keeps looking then), so that an answer that comes
    // soon costs no wake-ups; the window counts from the end of the last
    // serving, which is the next pass's clock read.
    pace p;
    startpace(&p, 0);
    gathered = 0;
    for (;;) {
        countpass();
        // One clock read per wake-up, and none after a wait that cannot
        // have slept: the ms of the sessions' times come from it too.
        long long nowns = clockmonotonicns();
        beginpass(&p, nowns);
        long long untilexpiry = expire(nowns / nsperms);
        int limit = p.looking ? 0 : waitlimit(untilexpiry);
        // A wait that may block shows in the counters' beat.
        if (limit != 0)
            countwait(1);
        int n = eventsetwait(tags, maxeventtags, limit);
        if (limit != 0)
            countwait(0);
        if (n < 0) {
            consoleline(msgselectfailed);
            break;
        }
        if (n == 0)
            continue;
        if (limit != 0)
            nowns = clockmonotonicns();
        relayed(&p);
        // The ready sockets, by their tags: the client's batch first, so
        // that a session it closes to make room is not read after, then
        // every ready session's replies, gathered and sent together (those
        // gathered so far first when a batch is full).
        long long now = nowns / nsperms;
        wakes++;
        int ended = 0;
        for (int i = 0; i < n && !ended; i++)
            ended = tags[i] == clienttag && clientbatch(client, now) != 0;
        for (int i = 0; i < n && !ended; i++) {
            int s = tags[i] - 1;
            if (tags[i] == clienttag || table[s].sock == invalidsocket)
                continue;
            ended = gathered == maxbatch && sendgathered(client) != 0;
            if (!ended)
                gatherreplies(s, now);
        }
        if (ended || sendgathered(client) != 0)
            break;
    }
    teardown();
    return 1;
}
