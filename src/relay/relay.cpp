// The client relay: forwards client datagrams to the primary (and the
// secondary), and the primary's replies to the latest client address.
#include "relay.h"

#include "../settings/settings.h"

// Process-wide state of the relay.
sockethandle primarysock = invalidsocket;
sockethandle secondarysock = invalidsocket;

// One batch of datagrams and their lengths, reused in both directions: the
// client's batch is passed on whole before the primary's replies are read.
static char batch[maxbatch][databuffersize];
static int batchlengths[maxbatch];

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
        consoleprint("Primary destination is this relay's own port.\n");
        return 1;
    }
    if (settings.nosecondary == 0 &&
        isrelayitself(settings.secondaryaddr, settings.secondaryport)) {
        consoleprint("Secondary destination is this relay's own port.\n");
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

// Ends the relay after a failed receive or reply: the system's text of the
// error goes into the phase's message.
static int failwith(const char *format)
{
    formatsocketerror(errortext, errortextsize);
    consoleprint(format, errortext);
    releaserelay();
    return 1;
}

// Records a batch of count received datagrams, when the spy file is on, in
// the order they came.
static void recordbatch(int count)
{
    if (settings.usespyfile)
        for (int i = 0; i < count; i++)
            writespydata(batch[i], batchlengths[i]);
}

// Passes a batch of count client datagrams on to the primary, then to the
// secondary. The primary is tolerated as a destination that is never read
// when replies are off. Returns 0, or 1 after a failed send.
static int forwardbatch(int count, int primaryunread)
{
    int sent = 0;
    int failed = primaryunread
                     ? senddataunreadmany(primarysock, batch[0], databuffersize,
                                          batchlengths, count, &sent)
                     : senddatamany(primarysock, batch[0], databuffersize,
                                    batchlengths, count, &sent);
    if (failed) {
        // The datagrams the primary got before the failure go to the
        // secondary too, as one by one they would have.
        if (settings.nosecondary == 0 && sent > 0)
            senddataunreadmany(secondarysock, batch[0], databuffersize,
                               batchlengths, sent, &sent);
        return 1;
    }
    // A failed send to the secondary comes after the primary had the whole
    // batch; one by one, the datagrams after the failing one would have
    // stayed unread instead.
    if (settings.nosecondary == 0 &&
        senddataunreadmany(secondarysock, batch[0], databuffersize,
                           batchlengths, count, &sent) != 0)
        return 1;
    return 0;
}

// The loop with replies: each pass takes what is pending from the client,
// a batch at most, and passes it on, then what is pending from the
// primary, a batch at most, and sends it to the source of the latest client
// datagram; so neither side can starve the other. With a limit of 0 a
// phase only takes datagrams already pending, without a wait. Otherwise it
// waits, unless the last wait found its socket readable: a socket stays so
// until it is read, so in steady traffic one wait serves a whole pass; and
// for spinpasses passes after one that relayed something, it looks without
// waiting, so that a reply that comes soon is taken without a wake-up.
// Returns 1 after the teardown.
static int relayreplies(sockethandle client, waitset *set)
{
    int quietpasses = spinpasses;
    set->ready[0] = 0;
    set->ready[1] = 0;
    peeraddress sender;
    sender.length = peeraddresssize;

    for (;;) {
        int polling = settings.timeoutms == 0 || quietpasses < spinpasses;
        if (quietpasses < spinpasses)
            quietpasses++;
        // Client phase.
        if (!polling && !set->ready[0] &&
            waitforreadable(set, settings.timeoutms) != 0) {
            releaserelay();
            return 1;
        }
        int count = nothingpending;
        if (polling || set->ready[0]) {
            set->ready[0] = 0;
            count = socktryrecvmany(client, batch[0], databuffersize,
                                    batchlengths, maxbatch, &sender);
        }
        if (count != nothingpending) {
            quietpasses = 0;
            polling = 1;
            // An empty datagram is relayed like any other.
            if (count < 0)
                return failwith("recvfrom() failed : %s.\n");
            recordbatch(count);
            if (forwardbatch(count, 0) != 0) {
                releaserelay();
                return 1;
            }
        }

        // Reply phase.
        if (!polling && !set->ready[1] &&
            waitforreadable(set, settings.timeoutms) != 0) {
            releaserelay();
            return 1;
        }
        if (!polling && !set->ready[1])
            continue;
        set->ready[1] = 0;
        count = socktryrecvmany(primarysock, batch[0], databuffersize,
                                batchlengths, maxbatch, nullptr);
        if (count == nothingpending)
            continue;
        quietpasses = 0;
        if (count < 0)
            return failwith("recv() failed : %s.\n");
        recordbatch(count);
        int sent = 0;
        if (senddatatomany(client, batch[0], databuffersize, batchlengths,
                           count, &sender, &sent) != 0)
            return failwith("sendto() failed : %s.\n");
    }
}

// The loop without replies: takes the client's pending datagrams a batch at
// a time and sends the batch to the primary, then to the secondary; waits
// only when nothing is pending (never with a limit of 0). Returns 1 after
// the teardown.
static int relayoneway(sockethandle client, waitset *set)
{
    for (;;) {
        int count = socktryrecvmany(client, batch[0], databuffersize,
                                    batchlengths, maxbatch, nullptr);
        if (count == nothingpending) {
            if (settings.timeoutms != 0 &&
                waitforreadable(set, settings.timeoutms) != 0) {
                releaserelay();
                return 1;
            }
            continue;
        }
        if (count < 0)
            return failwith("recvfrom() failed : %s.\n");
        recordbatch(count);
        if (forwardbatch(count, 1) != 0) {
            releaserelay();
            return 1;
        }
    }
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
    sockignorerefusals(client);
    if (settings.nosecondary == 0)
        sockignorerefusals(secondarysock);
    if (!replies)
        sockignorerefusals(primarysock);
    // Room for a burst of datagrams, each way, while the relay is not
    // running, so that a short stall does not drop them. Best effort too.
    socksetreceivebuffer(client, receivebufferbytes);
    if (replies)
        socksetreceivebuffer(primarysock, receivebufferbytes);

    // Both phases wait on both sockets, so a datagram on either side is
    // seen at once even while the other side is quiet. Without replies the
    // primary is never read, and a destination that is never read must not
    // end the relay by refusing datagrams.
    waitset set;
    set.count = replies ? 2 : 1;
    set.sockets[0] = client;
    set.sockets[1] = primarysock;
    return replies ? relayreplies(client, &set) : relayoneway(client, &set);
}
