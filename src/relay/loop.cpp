// What the one-client relay and the relay with sessions share: the batch,
// its record, the pace of looking and waiting, the failure lines; and the
// endpoints both open and close, and the driver's local socket.
#include "loop.h"
#include "relay.h"

#include "../messages/messages.h"
#include "../settings/settings.h"
#include "../system/system.h"

#include <cstring>

// Process-wide state of the relays: see loop.h.
char batch[maxbatch][maxdatagramsize];
int batchlengths[maxbatch];
datagramorigin batchorigins[maxbatch];
sockethandle secondarysock = invalidsocket;
peeraddress secondarypeer;
peeraddress primarypeer;
sendtarget toprimary;
sendtarget tosecondary;
pcapends localend;

enum {
    endpointlimitms = 10000,  // send and receive limit of every endpoint
};

void startpace(pace *p, int looking)
{
    p->lasttraffic = -spinwindowns;
    p->relayedbefore = 0;
    p->looking = looking;
}

void beginpass(pace *p, long long now)
{
    if (settings.timeoutms == 0) {
        p->looking = 1;
        return;
    }
    if (p->relayedbefore) {
        p->lasttraffic = now;
        p->relayedbefore = 0;
    }
    p->looking = now - p->lasttraffic < spinwindowns;
}

void relayed(pace *p)
{
    p->relayedbefore = 1;
    p->looking = 1;
}

void recordbatch(int first, int count, const datagramorigin *origins,
                 const pcapends *ends, captureside side)
{
    if (!settings.usespyfile)
        return;
    capturebatch(batch[first], maxdatagramsize, batchlengths + first, count,
                 origins, ends, side);
}

int opensecondary(void)
{
    secondarypeer.length = 0;
    tosecondary = {&secondarypeer, 0, nullptr, answerspassed};
    if (settings.nosecondary != 0)
        return 0;
    if (openendpoint(&secondarysock, settings.secondaryaddr, settings.secondaryport,
                     attachconnect, 0) != 0)
        return 1;
    if (sockdetach(secondarysock, &secondarypeer) != 0)
        secondarypeer.length = 0;
    return 0;
}

void closesecondary(void)
{
    if (secondarysock != invalidsocket)
        closeendpoint(secondarysock, 1);
    secondarysock = invalidsocket;
}

void findlocalend(sockethandle client)
{
    memset(&localend, 0, sizeof localend);
    peeraddress name;
    if (settings.usespyfile && socklocalname(client, &name) == 0)
        sockaddressparts(&name, &localend.destinationaddress, &localend.destinationport);
}

int reportfailure(const char *format)
{
    formatsocketerror(errortext, errortextsize);
    consoleprint(format, errortext);
    return 1;
}

int reportsend(int result, const char *failed, const char *timedout)
{
    if (result == resultfailure)
        consoleline(failed);
    else if (result == resulttimedout)
        consoleline(timedout);
    return result;
}

// Sets up the local socket s for either relay, before it is bound: the
// offload probes run first; then every datagram tells the local address it
// was sent to (where a reply must come from) and, when times is set, for
// the capture, its arrival time; the platform's report of refusals drawn
// by earlier datagrams is turned off, the receive buffer made room for a
// burst, and trains taken where the system hands them over. Best effort: a
// step that fails leaves the socket as it was.
static void setuplocal(sockethandle s, int times)
{
    sockprobeoffload();
    socktelllocal(s);
    if (times)
        socktelltimes(s);
    sockignorerefusals(s);
    socksetreceivebuffer(s, receivebufferbytes);
    sockreceivetrains(s);
}

int openendpoint(sockethandle *out, const char *address, const char *port,
                 attachkind how, int flags)
{
    if (socklibstartup() != 0) {
        consoleline(msgwsastartupfailed);
        return 1;
    }
    *out = sockopen();
    if (*out == invalidsocket) {
        consoleline(msgsocketfailed);
        socklibcleanup();
        return 1;
    }
    const char *failed = nullptr;
    if (socksettimeout(*out, sendlimit, endpointlimitms) != 0 ||
        socksettimeout(*out, receivelimit, endpointlimitms) != 0) {
        consoleline(msgsetsockoptfailed);
        failed = msgsetsockettimeoutsfailed;
    } else if ((flags & endpointshared) && socksetreuseport(*out) != 0) {
        failed = msgsetsockoptfailed;
    } else {
        if (flags & endpointlocal)
            setuplocal(*out, flags & endpointtimes);
        if (sockattach(*out, address, port, how) != 0)
            failed = how == attachconnect ? msgconnectfailed : msgbindfailed;
    }
    if (failed == nullptr)
        return 0;
    // Closed without a shutdown, the start-up given back, both silently;
    // the handle is no one's any more, so no teardown closes it again.
    consoleline(failed);
    sockclose(*out);
    socklibcleanup();
    *out = invalidsocket;
    return 1;
}

int closeendpoint(sockethandle s, int giveback)
{
    if (sockshutdown(s) != 0)
        consoleline(msgshutdownfailed);
    if (sockclose(s) != 0) {
        consoleline(msgclosesocketfailed);
        return 1;
    }
    return giveback && socklibcleanup() != 0 ? 1 : 0;
}
