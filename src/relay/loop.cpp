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
std::uint64_t answeredby[counterpeers][netanswerclasses];

// The kinds of the network's answers are counted as net/ tells them.
static_assert(static_cast<int>(netrefused) == answerrefused &&
                  static_cast<int>(netunreachable) == answerunreachable &&
                  static_cast<int>(nettoobig) == answertoobig &&
                  static_cast<int>(netother) == answerother &&
                  static_cast<int>(netanswerclasses) == answerclasses,
              "net/'s kinds of answers are the counters' kinds");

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

int receivebatch(sockethandle s, int first, int count, datagramorigin *origins,
                 counterpeer peer, dropsocket which, std::uint32_t *drops,
                 std::uint64_t *bytes)
{
    std::uint32_t told = drops != nullptr ? *drops : 0;
    int n = socktryrecvmany(s, batch[first], maxdatagramsize, batchlengths + first, count,
                            origins, drops != nullptr ? &told : nullptr);
    // The system's count is of all the socket's drops so far: only what
    // it grew by since it was told last is new.
    if (drops != nullptr && told != *drops)
        countdrops(counts.dropped[which], drops, told);
    if (n > 0) {
        *bytes = countbytes(batchlengths + first, n);
        countadd(counts.datagramsreceived[peer], static_cast<std::uint64_t>(n));
        countadd(counts.bytesreceived[peer], *bytes);
    } else if (n == -1) {
        // Only a failed receive has an error of its own: nothingpending
        // leaves the error of an earlier call (a probe's, a send's) behind.
        int kind = lasterroranswerclass();
        if (kind >= 0)
            countadd(counts.networkanswers[peer][kind], 1);
    }
    return n;
}

int sendbatch(sockethandle s, int first, int count, const sendtarget *to,
              counterpeer peer, std::uint64_t bytes, int *sent)
{
    int result = socksendall(s, batch[first], maxdatagramsize, batchlengths + first, count,
                             to, sent);
    if (*sent > 0) {
        if (*sent < count || bytes == unknownbytes)
            bytes = countbytes(batchlengths + first, *sent);
        countadd(counts.datagramssent[peer], static_cast<std::uint64_t>(*sent));
        countadd(counts.bytessent[peer], bytes);
    }
    if (result != resultsuccess)
        countadd(counts.sendfailures[peer], 1);
    // Answers are rare: most sends find none to take.
    std::uint64_t *met = answeredby[peer];
    if ((met[0] | met[1] | met[2] | met[3]) != 0)
        for (int k = 0; k < netanswerclasses; k++) {
            countadd(counts.networkanswers[peer][k], met[k]);
            met[k] = 0;
        }
    return result;
}

int opensecondary(void)
{
    secondarypeer.length = 0;
    tosecondary = {&secondarypeer, nullptr, nullptr, answerspassed, answeredby[peersecondary]};
    if (settings.nosecondary != 0)
        return 0;
    if (openendpoint(&secondarysock, &secondarydest, attachconnect, 0) != 0)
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
// burst, the system's count of its drops told with its datagrams (for the
// counters), and trains taken where the system hands them over. Best
// effort: a step that fails leaves the socket as it was.
static void setuplocal(sockethandle s, int times)
{
    sockprobeoffload();
    socktelllocal(s);
    if (times)
        socktelltimes(s);
    sockignorerefusals(s);
    socksetreceivebuffer(s, receivebufferbytes);
    socktelldrops(s);
    sockreceivetrains(s);
}

// Whether the socket address a is the IPv6 any-address, where a bound
// socket serves both families.
static int isipv6any(const peeraddress *a)
{
    static const unsigned char zeros[16] = {0};
    ipaddress address;
    unsigned short port;
    return sockaddressparts(a, &address, &port) == 0 && address.family == familyv6 &&
           memcmp(address.bytes, zeros, sizeof zeros) == 0;
}

// Opens a socket on the address a as openendpoint does, printing the lines
// of the step that failed when loud is set, and closing it again (silently)
// then. Returns 0 or 1.
static int openon(sockethandle *out, const peeraddress *a, attachkind how, int flags,
                  int loud)
{
    ipaddress address;
    unsigned short port;
    int family = sockaddressparts(a, &address, &port) == 0 ? address.family
                                                            : static_cast<int>(familyv4);
    *out = sockopen(family);
    if (*out == invalidsocket) {
        if (loud)
            consoleline(msgsocketfailed);
        return 1;
    }
    const char *failed = nullptr;
    if (socksettimeout(*out, sendlimit, endpointlimitms) != 0 ||
        socksettimeout(*out, receivelimit, endpointlimitms) != 0) {
        if (loud)
            consoleline(msgsetsockoptfailed);
        failed = msgsetsockettimeoutsfailed;
    } else if (((flags & endpointshared) && socksetreuseport(*out) != 0) ||
               (how == attachbind && isipv6any(a) && socksetdualstack(*out) != 0)) {
        failed = msgsetsockoptfailed;
    } else {
        if (flags & endpointlocal)
            setuplocal(*out, flags & endpointtimes);
        if (sockattach(*out, a, how) != 0)
            failed = how == attachconnect ? msgconnectfailed : msgbindfailed;
    }
    if (failed == nullptr)
        return 0;
    // Closed without a shutdown, silently; the handle is no one's any
    // more, so no teardown closes it again.
    if (loud)
        consoleline(failed);
    sockclose(*out);
    *out = invalidsocket;
    return 1;
}

int openendpoint(sockethandle *out, const destination *to, attachkind how, int flags)
{
    if (socklibstartup() != 0) {
        consoleline(msgwsastartupfailed);
        return 1;
    }
    // A name's addresses in the resolver's order: the first that takes
    // the socket is the endpoint's, and only the last one's failure is
    // told.
    for (int i = 0; i < to->count; i++)
        if (openon(out, &to->addresses[i], how, flags, i == to->count - 1) == 0)
            return 0;
    *out = invalidsocket;
    socklibcleanup();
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
