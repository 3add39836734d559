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
#include "../relay/relay.h"
#include "../settings/settings.h"
#include "../system/system.h"

#include <cstring>

enum {
    clienttag = 0,             // the local socket's tag in the event set
    addresstextsize = 16,      // "255.255.255.255"
    reasonsize = errortextsize + 32,  // why a session ended
    nsperms = 1000000,         // the sessions' times are in ms
};

sessionoptions sessionsettings = {defaultidleseconds, defaultmaxsessions};

// Process-wide state of the session relay, from its set-up to its teardown
// (the sessions themselves are the table's: see table.h).
// secondary, secondarypeer: the one socket to the secondary, never read,
// and the address its sends name (length 0: none, it stays connected).
// primarypeer: the same for the sessions' sockets when the primary is never
// read (noreply): they are detached, so that no network answer ends them.
// localend: the local port and address of the client's datagrams in the
// pcap file.
// batch, lengths, origins: one batch either way, as in the relay: the
// client's datagrams, or the replies gathered from the sessions.
// replyto, replyof: for each gathered reply, its client (the session's
// own record of it) and its session; gathered: how many there are.
// wakes: the wake-ups served so far; clientreadwake: the one that last
// read the local socket.
static sockethandle secondary = invalidsocket;
static peeraddress secondarypeer;
static peeraddress primarypeer;
static pcapends localend;
static char batch[maxbatch][maxdatagramsize];
static int lengths[maxbatch];
static datagramorigin origins[maxbatch];
static const datagramorigin *replyto[maxbatch];
static int replyof[maxbatch];
static int gathered;
static unsigned int wakes;
static unsigned int clientreadwake;

int sessionbytes(void)
{
    // A session and its share of the slots, of which there are two to four
    // for each.
    return static_cast<int>(sizeof(session) + 4 * sizeof(int));
}

// The dotted-decimal text of an address in network order.
static void addresstext(std::uint32_t address, char *text)
{
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&address);
    snprintf(text, addresstextsize, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// Ends session s, printing why.
static void closesession(int s, const char *reason)
{
    session *e = &table[s];
    char address[addresstextsize];
    addresstext(e->address, address);
    consoleprint(msgsessionclosed, address, e->port, e->fromclient, e->toclient,
                 reason);
    if (settings.noreply == 0)
        eventsetremove(e->sock);
    sockclose(e->sock);
    e->sock = invalidsocket;
    dropsession(s);
}

// Prints why the session of the client at address:port could not open,
// with the system's text of the error. Returns nosession.
static int notopened(std::uint32_t address, unsigned short port)
{
    char text[addresstextsize];
    addresstext(address, text);
    formatsocketerror(errortext, errortextsize);
    consoleprint(msgsessionnotopened, text, port, errortext);
    return nosession;
}

// Opens a session for the client of origin o: a socket connected to the
// primary, read from then on when replies are on. Returns the session, or
// nosession after printing why.
static int opensession(const datagramorigin *o, std::uint32_t address,
                       unsigned short port, long long now)
{
    if (opencount >= capacity)
        closesession(evictable(), "the table was full");
    // Before the session's socket opens: the probe takes a descriptor for a
    // moment, and the sessions must never hold more than the table does.
    int answerable = sockcananswer(&o->source);
    sockethandle sock = sockopen();
    if (sock == invalidsocket)
        return notopened(address, port);
    if (sockattach(sock, settings.primaryaddr, settings.primaryport,
                   attachconnect) != 0) {
        notopened(address, port);
        sockclose(sock);
        return nosession;
    }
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
    addresstext(address, text);
    consoleprint(msgsessionopened, text, port);
    return s;
}

// Ends session s after its call failed, with the system's text of the
// error in the reason.
static void sessionfailed(int s, const char *call)
{
    char reason[reasonsize];
    formatsocketerror(errortext, errortextsize);
    snprintf(reason, sizeof reason, "%s failed : %s", call, errortext);
    closesession(s, reason);
}

// Sends the count datagrams of the batch from first on to session s's
// primary. A failure ends the session only. Returns 0.
static int sendrun(int s, int first, int count)
{
    for (int sent = 0; sent < count;) {
        int n = socksendmany(table[s].sock, batch[first + sent], maxdatagramsize,
                             lengths + first + sent, count - sent,
                             primarypeer.length > 0 ? &primarypeer : nullptr, 0);
        if (n < 0) {
            sessionfailed(s, "send()");
            return 0;
        }
        sent += n;
    }
    table[s].fromclient += count;
    return 0;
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

// Records count datagrams of the batch from first on as received, with
// their ends: those of the client's datagrams from origins (replies null:
// the client's batch), else replies; before the datagrams are sent on, as
// capturebatch wants.
static void recordbatch(int first, int count, const pcapends *replies)
{
    if (!settings.usespyfile)
        return;
    capturebatch(batch[first], maxdatagramsize, lengths + first, count,
                 origins + first, replies != nullptr ? replies : &localend,
                 replies != nullptr ? fromprimary : fromclients);
}

// The client phase: a batch from the local socket, each run of one client's
// datagrams to its session (opened as the run begins, so that a session
// closed to make room is never one the batch still sends to), then the
// whole batch to the secondary. Returns 0, or 1 when the relay is to end.
static int clientbatch(sockethandle client, long long now)
{
    int count = socktryrecvmany(client, batch[0], maxdatagramsize, lengths,
                                readroom(clientreadwake, maxbatch), origins);
    clientreadwake = wakes;
    if (count == nothingpending)
        return 0;
    if (count < 0) {
        formatsocketerror(errortext, errortextsize);
        consoleprint(msgrecvfromfailed, errortext);
        return 1;
    }
    recordbatch(0, count, nullptr);
    for (int i = 0; i < count;) {
        std::uint32_t address = 0;
        unsigned short port = 0;
        sockaddressparts(&origins[i].source, &address, &port);
        int s = findsession(address, port);
        if (s == nosession)
            s = opensession(&origins[i], address, port, now);
        // The run: the datagrams after it from the same client.
        int run = 1;
        while (i + run < count) {
            std::uint32_t a = 0;
            unsigned short p = 0;
            sockaddressparts(&origins[i + run].source, &a, &p);
            if (a != address || p != port)
                break;
            run++;
        }
        if (s != nosession) {
            touchsession(s, now);
            // Replies go from the local address the client sent to last.
            table[s].client = origins[i + run - 1];
            sendrun(s, i, run);
        }
        i += run;
    }
    int sent = 0;
    if (settings.nosecondary == 0 &&
        senddatamany(secondary, batch[0], maxdatagramsize, lengths, count,
                     &secondarypeer, answerspassed, &sent) != 0)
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
    int failed = senddataeach(client, batch[0], maxdatagramsize, lengths,
                              gathered, replyto, &sent) != 0;
    for (int i = 0; i < sent; i++)
        table[replyof[i]].toclient++;
    gathered = 0;
    if (failed) {
        formatsocketerror(errortext, errortextsize);
        consoleprint(msgsendtofailedtext, errortext);
        return 1;
    }
    return 0;
}

// The reply phase of session s: its pending replies, received behind those
// gathered so far (sent first when no room is left), gathered for its
// client, unless the client cannot be answered. A failed receive ends the
// session; a failed send on the local socket ends the relay. Returns 0, or
// 1 when the relay is to end.
static int gatherreplies(int s, sockethandle client, long long now)
{
    if (table[s].sock == invalidsocket)
        return 0;
    if (gathered == maxbatch && sendgathered(client) != 0)
        return 1;
    int count = socktryrecvmany(table[s].sock, batch[gathered], maxdatagramsize,
                                lengths + gathered,
                                readroom(table[s].readwake, maxbatch - gathered),
                                settings.usespyfile ? origins + gathered : nullptr);
    table[s].readwake = wakes;
    if (count == nothingpending)
        return 0;
    if (count < 0) {
        sessionfailed(s, "recv()");
        return 0;
    }
    recordbatch(gathered, count, &table[s].replyends);
    touchsession(s, now);
    if (!table[s].answerable) {
        // Not gathered: the next session's replies take their room (their
        // records are taken already).
        return 0;
    }
    for (int i = gathered; i < gathered + count; i++) {
        replyto[i] = &table[s].client;
        replyof[i] = s;
    }
    gathered += count;
    return 0;
}

// Ends the sessions idle for idleseconds or more. Returns the ms until the
// next one would end, or -1 when none is open.
static long long expire(long long now)
{
    long long idlems = static_cast<long long>(sessionsettings.idleseconds) * 1000;
    while (oldest != nosession && now - table[oldest].lastms >= idlems)
        closesession(oldest, "idle");
    return oldest == nosession ? -1 : table[oldest].lastms + idlems - now;
}

// How long the next wait may last: timeoutms, but never past the next
// session's end; no wait at all within the spin window after traffic (as
// the one-client relay keeps looking then), so that an answer that comes
// soon costs no wake-ups.
static int waitlimit(long long untilexpiry, long long sincetrafficns)
{
    if (settings.timeoutms == 0 || sincetrafficns < spinwindowns)
        return 0;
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
    if (limit > 0 && count > limit - sparedescriptors) {
        count = limit - sparedescriptors > 1 ? limit - sparedescriptors : 1;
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
        closesession(oldest, "the relay ended");
    eventsetclose();
    tableclose();
    if (secondary != invalidsocket)
        releaseudpclient(secondary);
    secondary = invalidsocket;
    if (settings.usespyfile)
        closespyfile();
}

// Set-up: the capture, the secondary, the tables and the event set. A
// failure undoes what it had opened. Returns 0 or 1.
static int setup(sockethandle client)
{
    if (settings.usespyfile && openspyfile() != 0)
        return 1;
    secondarypeer.length = 0;
    primarypeer.length = 0;
    if (settings.nosecondary == 0) {
        if (initudpclient(&secondary, settings.secondaryaddr,
                          settings.secondaryport) != 0) {
            teardown();
            return 1;
        }
        if (sockdetach(secondary, &secondarypeer) != 0)
            secondarypeer.length = 0;
    }
    // Trains from the clients (see relayclient), asked for before the
    // socket joins the event set, which then sees their staged datagrams.
    sockreceivetrains(client);
    if (maketables() != 0 || eventsetopen(capacity + 1) != 0 ||
        eventsetadd(client, clienttag) != 0) {
        formatsocketerror(errortext, errortextsize);
        consoleprint(msgsessionsetupfailed, errortext);
        teardown();
        return 1;
    }
    sockignorerefusals(client);
    socktelllocal(client);
    socksetreceivebuffer(client, receivebufferbytes);
    memset(&localend, 0, sizeof localend);
    if (settings.usespyfile) {
        socktelltimes(client);
        peeraddress name;
        if (socklocalname(client, &name) == 0)
            sockaddressparts(&name, &localend.destinationaddress,
                             &localend.destinationport);
    }
    return 0;
}

// One wake-up's ready sockets, by their tags: the client's batch first, so
// that a session it closes to make room is not read after, then every
// ready session's replies, gathered and sent together. Returns 0, or 1
// when the relay is to end.
static int serveready(const int *tags, int count, sockethandle client,
                      long long now)
{
    wakes++;
    for (int i = 0; i < count; i++)
        if (tags[i] == clienttag && clientbatch(client, now) != 0)
            return 1;
    for (int i = 0; i < count; i++)
        if (tags[i] != clienttag && gatherreplies(tags[i] - 1, client, now) != 0)
            return 1;
    return sendgathered(client);
}

int relaysessions(sockethandle client, void *userdata)
{
    (void)userdata;
    if (setup(client) != 0)
        return 1;
    int tags[maxeventtags];
    // The spin window counts from the end of the last serving, which is
    // the next loop's clock read: a serving of many full batches can take
    // longer than the window itself.
    long long lasttrafficns = -spinwindowns;
    int servedbefore = 0;
    gathered = 0;
    for (int ended = 0; !ended;) {
        // One clock read per wake-up, and none after a wait that cannot
        // have slept: the ms of the sessions' times come from it too.
        long long nowns = clockmonotonicns();
        if (servedbefore) {
            lasttrafficns = nowns;
            servedbefore = 0;
        }
        int limit = waitlimit(expire(nowns / nsperms), nowns - lasttrafficns);
        int n = eventsetwait(tags, maxeventtags, limit);
        if (n < 0) {
            consoleline(msgselectfailed);
            break;
        }
        if (n == 0)
            continue;
        if (limit != 0)
            nowns = clockmonotonicns();
        servedbefore = 1;
        ended = serveready(tags, n, client, nowns / nsperms);
    }
    teardown();
    return 1;
}
