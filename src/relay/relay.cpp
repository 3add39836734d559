// The client relay: forwards client datagrams to the primary (and the
// secondary), and the primary's replies to the latest client address.
//
// relayclient sets up, then runs passes until one fails, then tears down:
// with replies each pass is a phase of the client's socket and one of the
// primary's, each after a wait when it is due to; without, the client's
// phase alone, with a wait only when nothing was pending. Each phase
// receives a batch, records it and sends it on.
#include "relay.h"
#include "loop.h"

#include "../capture/capture.h"
#include "../messages/messages.h"
#include "../settings/settings.h"
#include "../system/system.h"

#include <cstring>

// Process-wide state of the relay, from its set-up to its teardown (the
// secondary, the sends' targets and localend in loop.h).
// primarysock: connected to the primary destination.
// replyends: the addresses of the primary's replies in the pcap file.
// refused: the latest source of a client datagram found unanswerable (none
// at first), so that its next datagrams are known without a probe.
// localdrops, primarydrops: the count of drops each socket told last.
static sockethandle primarysock = invalidsocket;
static pcapends replyends;
static datagramorigin refused;
static std::uint32_t localdrops;
static std::uint32_t primarydrops;

// The two sockets of a pass, as they stand in the wait set.
enum side { clientside = 0, primaryside = 1 };

// Closes the destinations and the spy file, as settings say which are
// open. Prints only the closing steps' lines.
static void releaserelay(void)
{
    closesecondary();
    closeendpoint(primarysock, 1);
    if (settings.usespyfile)
        closespyfile();
}

// Whether the address is the any-address of its family.
static int isanyaddress(const ipaddress *a)
{
    static const unsigned char zeros[16] = {0};
    return memcmp(a->bytes, zeros, sizeof zeros) == 0;
}

// Whether a datagram sent to the socket address to would reach the local
// port: the same port, and an address of this host that the local socket
// serves. Bound on an any-address it serves every address of the host in
// its family (both families for the IPv6 one, which is dual-stack); bound
// on one address, that address only. A socket connected to the
// any-address sends to the loopback address of its family. A local port
// of 0 is chosen by the system and cannot be told beforehand.
static int reachesrelay(const peeraddress *to)
{
    ipaddress local, address;
    unsigned short localport, port;
    if (localbind.count == 0 ||
        sockaddressparts(&localbind.addresses[0], &local, &localport) != 0 ||
        sockaddressparts(to, &address, &port) != 0 || localport == 0 || port != localport)
        return 0;
    if (isanyaddress(&local))
        return (address.family == local.family || local.family == familyv6) &&
               isownaddress(&address);
    if (isanyaddress(&address)) {
        if (address.family == familyv4)
            address.bytes[0] = 127;
        address.bytes[address.family == familyv4 ? 3 : 15] = 1;
    }
    return sameaddress(&address, &local);
}

// Whether any address of the destination d reaches the local port (a
// name's later address is used when the first cannot be connected to).
static int isrelayitself(const destination *d)
{
    for (int i = 0; i < d->count; i++)
        if (reachesrelay(&d->addresses[i]))
            return 1;
    return 0;
}

int checkdestinations(void)
{
    if (isrelayitself(&primarydest)) {
        consoleline(msgprimaryisrelay);
        return 1;
    }
    if (settings.nosecondary == 0 && isrelayitself(&secondarydest)) {
        consoleline(msgsecondaryisrelay);
        return 1;
    }
    return 0;
}

// The addresses the pcap file gives the two directions: the client's
// datagrams go to the local port, the replies come from the primary to the
// relay's socket to it.
static void findends(sockethandle client)
{
    peeraddress name;
    findlocalend(client);
    memset(&replyends, 0, sizeof replyends);
    if (sockpeername(primarysock, &name) == 0)
        sockaddressparts(&name, &replyends.sourceaddress, &replyends.sourceport);
    if (socklocalname(primarysock, &name) == 0)
        sockaddressparts(&name, &replyends.destinationaddress,
                         &replyends.destinationport);
}

// Set-up: the spy file first, then the primary and the secondary, then
// their options. A failure undoes what the set-up had opened. Returns 0
// or 1.
static int setuprelay(sockethandle client, int replies)
{
    if (settings.usespyfile && openspyfile(anyipv6()) != 0)
        return 1;
    if (openendpoint(&primarysock, &primarydest, attachconnect, 0) != 0) {
        if (settings.usespyfile)
            closespyfile();
        return 1;
    }
    if (opensecondary() != 0) {
        closeendpoint(primarysock, 1);
        if (settings.usespyfile)
            closespyfile();
        return 1;
    }
    // A primary that is never read is detached too (see opensecondary);
    // one that is read fails on the network's answers.
    primarypeer.length = 0;
    if (!replies && sockdetach(primarysock, &primarypeer) != 0)
        primarypeer.length = 0;
    toprimary = {replies ? nullptr : &primarypeer, nullptr, nullptr,
                 replies ? answersfail : answerspassed, answeredby[peerprimary]};
    // The capture wants every reply's arrival time, and the addresses of
    // both ways. The replies get room for a burst while the relay is not
    // running, and come a train at a time where the system can (see
    // setuplocal), all best effort.
    if (settings.usespyfile) {
        if (replies)
            socktelltimes(primarysock);
        findends(client);
    }
    if (replies) {
        socksetreceivebuffer(primarysock, receivebufferbytes);
        socktelldrops(primarysock);
        sockreceivetrains(primarysock);
    }
    memset(&refused, 0, sizeof refused);
    localdrops = primarydrops = 0;
    return 0;
}

// Waits on the set for at most timeoutms, as one that may block: the
// counters' beat shows the loop waiting meanwhile. Returns what
// waitforreadable returns.
static int waitcounted(waitset *set)
{
    countwait(1);
    int result = waitforreadable(set, settings.timeoutms);
    countwait(0);
    return result;
}

// Whether which's socket is to be read in this pass: at once when the pass
// looks or the socket was seen readable already, else after a wait for
// either socket. Returns 1 or 0, or -1 when the wait failed.
static int waitorlook(pace *p, waitset *set, side which)
{
    if (!p->looking && !set->ready[which] && waitcounted(set) != 0)
        return -1;
    int due = p->looking || set->ready[which];
    set->ready[which] = 0;
    return due;
}

// Whether the datagrams of origins a and b came from the same source:
// whether one can be answered is whether the other can.
static inline int samesource(const datagramorigin *a, const datagramorigin *b)
{
    return a->source.length == b->source.length &&
           samebytes(a->source.bytes, b->source.bytes, a->source.length);
}

// Makes the latest of the batch's count origins that can be answered the
// one replies go to, *sender: a datagram from port 0 or from a broadcast
// address is relayed, but nothing can be sent back to it. Returns how many
// of the batch's datagrams cannot be answered. Only a datagram whose
// source differs from the next one's is looked at: one from *sender's
// source can be answered, one from refused's cannot. Only while no sender
// is chosen does a new source cost a probe (sockcananswer); after that its
// address and port alone tell, so that a batch of many sources costs no
// more probes than the choice does, and a broadcast address of the host's
// networks there counts as one that can be answered.
static int choosesender(int count, datagramorigin *sender)
{
    int chosen = -1;
    int unanswerable = 0;
    int answerable = 1;
    for (int i = count - 1; i >= 0; i--) {
        const datagramorigin *o = &batchorigins[i];
        if (i == count - 1 || !samesource(o, &batchorigins[i + 1])) {
            if (samesource(o, sender))
                answerable = 1;
            else if (samesource(o, &refused))
                answerable = 0;
            else if (!(answerable = chosen < 0 ? sockcananswer(&o->source)
                                               : socklooksanswerable(&o->source)))
                refused = *o;
            if (answerable && chosen < 0)
                chosen = i;
        }
        unanswerable += !answerable;
    }
    if (chosen >= 0)
        *sender = batchorigins[chosen];
    return unanswerable;
}

// A phase: the pending datagrams of which's socket, a batch at most, are
// recorded and sent on. The client's go to the primary, then to the
// secondary, which is never read; with replies, the latest of their
// sources that can be answered becomes *sender. The primary's replies go
// to *sender, from the local address it sent to; before any client
// datagram that can be answered there is nobody to send them to, and they
// are dropped. All of it is counted: what came and went, the drops on the
// socket, the datagrams that cannot be answered and the replies dropped.
// Returns how many it took (0: none was pending), or -1 when the relay is
// to end.
static int phase(waitset *set, pace *p, side which, datagramorigin *sender,
                 int replies)
{
    const int fromclient = which == clientside;
    datagramorigin *origins =
        (fromclient && replies) || settings.usespyfile ? batchorigins : nullptr;
    std::uint64_t bytes = 0;
    int count = receivebatch(set->sockets[which], 0, maxbatch, origins,
                             fromclient ? peerclient : peerprimary,
                             fromclient ? droplocal : dropprimary,
                             fromclient ? &localdrops : &primarydrops, &bytes);
    if (count == nothingpending)
        return 0;
    relayed(p);
    // An empty datagram is relayed like any other.
    if (count < 0)
        return -reportfailure(fromclient ? msgrecvfromfailed : msgrecvfailed);
    recordbatch(0, count, origins, fromclient ? &localend : &replyends,
                fromclient ? fromclients : fromprimary);
    int sent = 0;
    if (!fromclient) {
        if (sender->source.length == 0) {
            countadd(counts.repliesdropped, static_cast<std::uint64_t>(count));
            return count;
        }
        sendtarget to = {&sender->source, &sender->local, nullptr, answersfail,
                         answeredby[peerclient]};
        if (reportsend(sendbatch(set->sockets[clientside], 0, count, &to, peerclient, bytes,
                                 &sent),
                       msgsendtofailed, msgsendtotimedout) != resultsuccess)
            return -reportfailure(msgsendtofailedtext);
        return count;
    }
    if (replies)
        countadd(counts.unanswerable,
                 static_cast<std::uint64_t>(choosesender(count, sender)));
    if (reportsend(sendbatch(primarysock, 0, count, &toprimary, peerprimary, bytes, &sent),
                   msgsendfailed, msgsendtimedout) != resultsuccess) {
        // The datagrams the primary got before the failure go to the
        // secondary too, as one by one they would have.
        if (settings.nosecondary == 0 && sent > 0)
            reportsend(sendbatch(secondarysock, 0, sent, &tosecondary, peersecondary,
                                 unknownbytes, &sent),
                       msgsendfailed, msgsendtimedout);
        return -1;
    }
    // A failed send to the secondary comes after the primary had the whole
    // batch; one by one, the datagrams after the failing one would have
    // stayed unread instead.
    if (settings.nosecondary == 0 &&
        reportsend(sendbatch(secondarysock, 0, count, &tosecondary, peersecondary, bytes,
                             &sent),
                   msgsendfailed, msgsendtimedout) != resultsuccess)
        return -1;
    return count;
}

int relayclient(sockethandle client)
{
    const int replies = settings.noreply == 0;
    if (setuprelay(client, replies) != 0)
        return 1;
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
    startpace(&p, !replies);
    // Nobody to answer yet.
    datagramorigin sender;
    memset(&sender, 0, sizeof sender);

    if (replies) {
        for (;;) {
            countpass();
            // With a limit of 0 every pass looks: no clock to read.
            beginpass(&p, settings.timeoutms != 0 ? clockmonotonicns() : 0);
            int due = waitorlook(&p, &set, clientside);
            if (due < 0 || (due && phase(&set, &p, clientside, &sender, replies) < 0))
                break;
            due = waitorlook(&p, &set, primaryside);
            if (due < 0 || (due && phase(&set, &p, primaryside, &sender, replies) < 0))
                break;
        }
    } else {
        // It always looks, and waits only when nothing was pending (never
        // with a limit of 0).
        for (;;) {
            countpass();
            int count = phase(&set, &p, clientside, nullptr, replies);
            if (count < 0 || (count == 0 && settings.timeoutms != 0 && waitcounted(&set) != 0))
                break;
        }
    }
    releaserelay();
    return 1;
}
