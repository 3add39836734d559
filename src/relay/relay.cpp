// The client relay: forwards client datagrams to the primary (and the
// secondary), and the primary's replies to the latest client address.
#include "relay.h"

#include "../settings/settings.h"

#include <cstring>

// Process-wide state of the relay.
sockethandle primarysock = invalidsocket;
sockethandle secondarysock = invalidsocket;

// One buffer for both directions, one datagram at a time.
static char buffer[databuffersize];

void releaserelay(void)
{
    if (settings.nosecondary == 0)
        releaseudpclient(secondarysock);
    releaseudpclient(primarysock);
    if (settings.usespyfile)
        closespyfile();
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
    printf(format, errortext);
    releaserelay();
    return 1;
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
    // The primary is read only when replies are relayed; a destination that
    // is never read must not end the relay by refusing datagrams.
    int (*sendprimary)(sockethandle, const char *, int) =
        replies ? senddata : senddataunread;

    // Both phases wait on both sockets, so a datagram on either side is
    // seen at once even while the other side is quiet. A socket that the
    // last wait found readable stays so until it is read, so its phase
    // need not wait again: in steady traffic one wait serves a whole pass.
    waitset set;
    set.count = replies ? 2 : 1;
    set.sockets[0] = client;
    set.sockets[1] = primarysock;
    set.ready[0] = 0;
    set.ready[1] = 0;

    peeraddress sender;
    sender.length = peeraddresssize;

    for (;;) {
        // Client phase.
        if (!set.ready[0] && waitforreadable(&set, settings.timeoutms) != 0) {
            releaserelay();
            return 1;
        }
        if (set.ready[0]) {
            set.ready[0] = 0;
            memset(buffer, 0, sizeof buffer);
            sender.length = peeraddresssize;
            int length = sockrecvfrom(client, buffer, databuffersize, &sender);
            // An empty datagram is relayed like any other.
            if (length < 0)
                return failwith("recvfrom() failed : %s.\n");
            if (settings.usespyfile)
                writespydata(buffer, length);
            if (sendprimary(primarysock, buffer, length) != 0) {
                releaserelay();
                return 1;
            }
            if (settings.nosecondary == 0 &&
                senddataunread(secondarysock, buffer, length) != 0) {
                releaserelay();
                return 1;
            }
        }

        // Reply phase.
        if (!replies)
            continue;
        if (!set.ready[1] && waitforreadable(&set, settings.timeoutms) != 0) {
            releaserelay();
            return 1;
        }
        if (!set.ready[1])
            continue;
        set.ready[1] = 0;
        memset(buffer, 0, sizeof buffer);
        int length = sockrecv(primarysock, buffer, databuffersize);
        if (length < 0)
            return failwith("recv() failed : %s.\n");
        if (settings.usespyfile)
            writespydata(buffer, length);
        if (senddatato(client, buffer, length, &sender) != 0)
            return failwith("sendto() failed : %s.\n");
    }
}
