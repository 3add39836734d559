// The client relay: forwards client datagrams to the primary (and the
// secondary), and the primary's replies to the latest client address.
//
// relayclient sets up, then runs passes until one fails, then tears down:
// with replies each pass is a client phase and a reply phase; without, a
// one-way phase. Each phase waits if it is due to, receives a batch,
// records it and sends it on.
#include "relay.h"

#include "../capture/capture.h"
#include "../messages/messages.h"
#include "../settings/settings.h"
#include "../system/system.h"

#include <cstring>

// Process-wide state of the relay.
sockethandle primarysock = invalidsocket;
sockethandle secondarysock = invalidsocket;

// One batch of datagrams, their lengths and where the client's came from,
// reused in both directions: the client's batch is passed on whole before
// the primary's replies are read.
// secondarypeer, primarypeer: the address that sends to a destination that
// is never read name (length 0: none, the socket is connected).
static char batch[maxbatch][maxdatagramsize];
static int batchlengths[maxbatch];
static datagramorigin batchorigins[maxbatch];
static peeraddress secondarypeer;
static peeraddress primarypeer;
// replyends: the addresses of the primary's replies in the pcap file.
// localend: the relay's local port and address (the any-address) for the
// client's datagrams in it, where the platform does not tell the address.
static pcapends replyends;
static pcapends localend;

// The two sockets of a pass, as they stand in the wait set.
enum side { clientside = 0, primaryside = 1 };

// When the phases of a pass wait and when they only look. A socket stays
// readable until it is read, so in steady traffic one wait serves a whole
// pass; and for spinwindowns after the last pass that relayed something
// ended, the phases look without waiting, so that a reply that comes soon
// (a primary that answers within that span) is taken without the two
// wake-ups of a sleeping core. The span counts from the end of that pass:
// a pass that carries a full batch of large datagrams can take longer than
// the span itself, and counted from its beginning every such pass would be
// followed by a wait in the middle of a flood. With a limit of 0 they
// always look.
struct pace {
    long long now;          // when this pass began (monotonic ns)
    long long lasttraffic;  // when the last pass that relayed something ended
    int relayedbefore;      // the pass before this one relayed something
    int looking;            // this pass looks without waiting
};

void releaserelay(void)
{
    if (settings.nosecondary == 0)
        releaseudpclient(secondarysock);
    releaseudpclient(primarysock);
    if (settings.usespyfile)
        closespyfile();
}

// Whether the destination at address:port is the local port on an address
// of this host. A local port of 0 is chosen by the system and cannot be
// told beforehand.
static int isrelayitself(const char *address, const char *port)
{
    unsigned short local = portnumber(settings.localport);
    return local != 0 && portnumber(port) == local &&
           isownaddress(address);
}

int checkdestinations(void)
{
    if (isrelayitself(settings.primaryaddr, settings.primaryport)) {
        consoleline(msgprimaryisrelay);
        return 1;
    }
    if (settings.nosecondary == 0 &&
        isrelayitself(settings.secondaryaddr, settings.secondaryport)) {
        consoleline(msgsecondaryisrelay);
        return 1;
    }
    return 0;
}

// Set-up: the spy file first, then the primary and the secondary. A failure
// undoes what the set-up had opened. Returns 0 or 1.
static int setuprelay(void)
{
    if (settings.usespyfile && openspyfile() != 0)
        return 1;
    if (initudpclient(&primarysock, settings.primaryaddr,
                      settings.primaryport) != 0) {
        if (settings.usespyfile)
            closespyfile();
        return 1;
    }
    if (settings.nosecondary == 0 &&
        initudpclient(&secondarysock, settings.secondaryaddr,
                      settings.secondaryport) != 0) {
        releaseudpclient(primarysock);
        if (settings.usespyfile)
            closespyfile();
        return 1;
    }
    return 0;
}

// Prints the phase's failure line with the system's text of the error.
// Returns 1.
static int reportfailure(const char *format)
{
    formatsocketerror(errortext, errortextsize);
    consoleprint(format, errortext);
    return 1;
}

// Records a batch of count datagrams received on which's socket, when the
// capture is on, in the order they came, with where each came from and
// went (origins, as the receive filled them) and when.
static void recordbatch(int count, side which, const datagramorigin *origins)
{
    if (!settings.usespyfile)
        return;
    capturebatch(batch[0], maxdatagramsize, batchlengths, count, origins,
                 which == clientside ? &localend : &replyends,
                 which == clientside ? fromclients : fromprimary);
}

// The addresses the pcap file gives the two directions: the client's
// datagrams go to the local port, the replies come from the primary to the
// relay's socket to it.
static void findends(sockethandle client)
{
    peeraddress name;
    memset(&localend, 0, sizeof localend);
    memset(&replyends, 0, sizeof replyends);
    if (socklocalname(client, &name) == 0)
        sockaddressparts(&name, &localend.destinationaddress,
                         &localend.destinationport);
    if (sockpeername(primarysock, &name) == 0)
        sockaddressparts(&name, &replyends.sourceaddress, &replyends.sourceport);
    if (socklocalname(primarysock, &name) == 0)
        sockaddressparts(&name, &replyends.destinationaddress,
                         &replyends.destinationport);
}

// Sends count datagrams of the batch to a destination: one that is read
// (peer null) on its connected socket, where the network's answers fail
// the send; one that is never read on its detached socket, to peer.
// Returns 0, 1 or 2, with *sent as senddatamany sets it.
static int sendbatch(sockethandle s, const peeraddress *peer, int count,
                     int *sent)
{
    return senddatamany(s, batch[0], maxdatagramsize, batchlengths, count, peer,
                        peer == nullptr ? answersfail : answerspassed, sent);
}

// Passes a batch of count client datagrams on to the primary (peer as
// sendbatch takes it), then to the secondary, which is never read. Returns
// 0, or 1 after a failed send.
static int forwardbatch(int count, const peeraddress *primary)
{
    int sent = 0;
    if (sendbatch(primarysock, primary, count, &sent) != 0) {
        // The datagrams the primary got before the failure go to the
        // secondary too, as one by one they would have.
        if (settings.nosecondary == 0 && sent > 0)
            sendbatch(secondarysock, &secondarypeer, sent, &sent);
        return 1;
    }
    // A failed send to the secondary comes after the primary had the whole
    // batch; one by one, the datagrams after the failing one would have
    // stayed unread instead.
    if (settings.nosecondary == 0 &&
        sendbatch(secondarysock, &secondarypeer, count, &sent) != 0)
        return 1;
    return 0;
}

// Starts a pass: it looks without waiting when the limit is 0 or traffic
// was recent. The beginning of a pass is the end of the one before, so one
// clock read serves both.
static void beginpass(pace *p)
{
    if (settings.timeoutms == 0) {
        p->looking = 1;
        return;
    }
    p->now = clockmonotonicns();
    if (p->relayedbefore) {
        p->lasttraffic = p->now;
        p->relayedbefore = 0;
    }
    p->looking = p->now - p->lasttraffic < spinwindowns;
}

// Marks a pass that relayed something: the rest of it, and the passes of
// the spin window after it, look without waiting.
static void relayed(pace *p)
{
    p->relayedbefore = 1;
    p->looking = 1;
}

// Waits for either socket unless the pass is looking or side's socket was
// already seen readable; then sets *due when side's socket is to be read.
// Returns 0, or 1 when the wait failed.
static int waitorlook(pace *p, waitset *set, side which, int *due)
{
    if (!p->looking && !set->ready[which] &&
        waitforreadable(set, settings.timeoutms) != 0)
        return 1;
    *due = p->looking || set->ready[which];
    set->ready[which] = 0;
    return 0;
}

// The first half of every phase: unless the pass is looking, waits for
// either socket; then takes the pending datagrams of which's socket, a
// batch at most, and records them, where each came from into origins
// unless that is null. Sets *count to how many, 0 when none was pending.
// Returns 0, or 1 when the relay is to end.
static int takebatch(pace *p, waitset *set, side which,
                     datagramorigin *origins, const char *failure, int *count)
{
    *count = 0;
    int due = 0;
    if (waitorlook(p, set, which, &due) != 0)
        return 1;
    if (!due)
        return 0;
    int n = socktryrecvmany(set->sockets[which], batch[0], maxdatagramsize,
                            batchlengths, maxbatch, origins);
    if (n == nothingpending)
        return 0;
    relayed(p);
    // An empty datagram is relayed like any other.
    if (n < 0)
        return reportfailure(failure);
    recordbatch(n, which, origins);
    *count = n;
    return 0;
}

// Makes the latest of the batch's count origins that can be answered the
// one replies go to, *sender: a datagram from port 0 or from a broadcast
// address is relayed, but nothing can be sent back to it.
static void choosesender(int count, datagramorigin *sender)
{
    for (int i = count - 1; i >= 0; i--) {
        if (sameorigin(&batchorigins[i], sender))
            return;
        if (sockcananswer(&batchorigins[i].source)) {
            *sender = batchorigins[i];
            return;
        }
    }
}

// The client phase: the client's pending datagrams to the primary and the
// secondary; the latest source that can be answered becomes *sender.
// Returns 0, or 1 when the relay is to end.
static int clientphase(waitset *set, pace *p, datagramorigin *sender)
{
    int count = 0;
    if (takebatch(p, set, clientside, batchorigins, msgrecvfromfailed,
                  &count) != 0)
        return 1;
    if (count == 0)
        return 0;
    choosesender(count, sender);
    return forwardbatch(count, nullptr);
}

// The reply phase: the primary's pending replies to *sender, from the local
// address it sent to. Before any client datagram that can be answered there
// is nobody to send them to, and they are dropped. Returns 0, or 1 when the
// relay is to end.
static int replyphase(waitset *set, pace *p, const datagramorigin *sender)
{
    int count = 0;
    if (takebatch(p, set, primaryside,
                  settings.usespyfile ? batchorigins : nullptr, msgrecvfailed,
                  &count) != 0)
        return 1;
    int sent = 0;
    if (count > 0 && sender->source.length > 0 &&
        senddatatomany(set->sockets[clientside], batch[0], maxdatagramsize,
                       batchlengths, count, &sender->source, sender->local,
                       &sent) != 0)
        return reportfailure(msgsendtofailedtext);
    return 0;
}

// The phase without replies: the client's pending datagrams to the primary
// and the secondary, neither of which is read. It always looks, and waits
// only when nothing was pending (never with a limit of 0). Returns 0, or 1
// when the relay is to end.
static int onewayphase(waitset *set, pace *p)
{
    int count = 0;
    if (takebatch(p, set, clientside,
                  settings.usespyfile ? batchorigins : nullptr,
                  msgrecvfromfailed, &count) != 0)
        return 1;
    if (count > 0)
        return forwardbatch(count, &primarypeer);
    return settings.timeoutms != 0 &&
           waitforreadable(set, settings.timeoutms) != 0;
}

int relayclient(sockethandle client, void *userdata)
{
    (void)userdata;
    if (setuprelay() != 0)
        return 1;

    const int replies = settings.noreply == 0;
    // Where the platform would report a refusal drawn by a datagram sent
    // earlier on a socket that is never read (or by a reply to a client
    // that has gone away), that report would end the relay for nothing.
    // Best effort: a platform that cannot turn it off keeps it.
    // A destination that is never read is sent to on a detached socket,
    // which no network answer reaches (best effort too: a socket that
    // cannot be detached stays connected, and its sends pass such answers
    // through).
    sockignorerefusals(client);
    secondarypeer.length = 0;
    primarypeer.length = 0;
    if (settings.nosecondary == 0 && sockdetach(secondarysock, &secondarypeer) != 0)
        secondarypeer.length = 0;
    if (!replies && sockdetach(primarysock, &primarypeer) != 0)
        primarypeer.length = 0;
    // Replies come from the local address the client sent to. The capture
    // wants every datagram's arrival time, and the addresses of both ways.
    socktelllocal(client);
    if (settings.usespyfile) {
        socktelltimes(client);
        if (replies)
            socktelltimes(primarysock);
        findends(client);
    }
    // Room for a burst of datagrams, each way, while the relay is not
    // running, so that a short stall does not drop them. Best effort too.
    socksetreceivebuffer(client, receivebufferbytes);
    if (replies)
        socksetreceivebuffer(primarysock, receivebufferbytes);
    // A sender that hands its system runs of datagrams (segmentation
    // offload) is read a run at a time where the system can; the receive
    // still gives single datagrams, and the sends form the runs again.
    sockreceivetrains(client);
    if (replies)
        sockreceivetrains(primarysock);

    // Both phases wait on both sockets, so a datagram on either side is
    // seen at once even while the other side is quiet. Without replies the
    // primary is never read.
    waitset set;
    set.count = replies ? 2 : 1;
    set.sockets[clientside] = client;
    set.sockets[primaryside] = primarysock;
    set.ready[clientside] = 0;
    set.ready[primaryside] = 0;
    pace p;
    p.now = 0;
    p.lasttraffic = -spinwindowns;
    p.relayedbefore = 0;
    p.looking = !replies;
    // Nobody to answer yet.
    datagramorigin sender;
    sender.source.length = 0;
    sender.local = 0;

    if (replies) {
        for (;;) {
            beginpass(&p);
            if (clientphase(&set, &p, &sender) != 0 ||
                replyphase(&set, &p, &sender) != 0)
                break;
        }
    } else {
        while (onewayphase(&set, &p) == 0) {
        }
    }
    releaserelay();
    return 1;
}
