// Endpoints, sends and release with their console lines, the error text,
// the own-address check and the server driver, over the socket primitives.
#include "net.h"

#include "../messages/messages.h"
#include "../settings/settings.h"
#include "../system/system.h"

#include <cstring>

// Process-wide state of the socket layer.
// sharedport: the driver's port may be bound by other processes too.
// servertimes: the driver's socket tells each datagram's arrival time.
char errortext[errortextsize];
static int sharedport;
static int servertimes;

enum {
    endpointlimitms = 10000,  // send/receive limit of the relay's endpoints
    driverwaitms = 10000,     // the driver's wait step, and its socket limits
};

static const char nosystemtext[] = "FormatMessage failed. ";

unsigned short portnumber(const char *text)
{
    int value = 0;
    parseint32(text, &value);
    return static_cast<unsigned short>(static_cast<unsigned int>(value) & 0xffffu);
}

void splitwaitlimit(int limitms, long *seconds, long *microseconds)
{
    *seconds = limitms / 1000;
    *microseconds = static_cast<long>(limitms % 1000) * 1000;
}

int setsockettimeouts(sockethandle s, int limitms)
{
    if (socksettimeout(s, sendlimit, limitms) != 0 ||
        socksettimeout(s, receivelimit, limitms) != 0) {
        consoleline(msgsetsockoptfailed);
        return 1;
    }
    return 0;
}

// The shared steps of initudpserver and initudpclient. On failure the
// socket is closed without a shutdown and the library start-up given back,
// both silently.
static int initudpendpoint(sockethandle *out, const char *address,
                           const char *port, int limitms, attachkind how,
                           int shared)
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
    if (setsockettimeouts(*out, limitms) != 0) {
        consoleline(msgsetsockettimeoutsfailed);
        sockclose(*out);
        socklibcleanup();
        return 1;
    }
    if (shared && socksetreuseport(*out) != 0) {
        consoleline(msgsetsockoptfailed);
        sockclose(*out);
        socklibcleanup();
        return 1;
    }
    if (sockattach(*out, address, port, how) != 0) {
        consoleline(how == attachconnect ? msgconnectfailed : msgbindfailed);
        sockclose(*out);
        socklibcleanup();
        return 1;
    }
    return 0;
}

int initudpserver(sockethandle *out, const char *address, const char *port,
                  int limitms)
{
    return initudpendpoint(out, address, port, limitms, attachbind, 0);
}

int initudpclient(sockethandle *out, const char *address, const char *port)
{
    return initudpendpoint(out, address, port, endpointlimitms, attachconnect,
                           0);
}

int waitforclient(sockethandle s, sockethandle *clientout, int limitms)
{
    *clientout = invalidsocket;
    waitset set;
    set.count = 1;
    set.sockets[0] = s;
    // Here a limit of 0 means no limit at all.
    if (waitforreadable(&set, limitms == 0 ? -1 : limitms) != 0) {
        consoleline(msgselectfailed);
        return 1;
    }
    if (!set.ready[0]) {
        consoleline(msgselecttimedout);
        return resulttimedout;
    }
    consoleline(msgaccepted);
    *clientout = s;
    return 0;
}

// The send loop of one datagram (to address, null: the connected peer),
// for the batch loop when a send meets the network's answer. A datagram
// socket sends all or nothing, so the loop runs once unless the platform
// reports a partial send; a length of 0 sends one empty datagram. Prints
// failed or timedout. Returns 0, 1 or 2.
static int sendall(sockethandle s, const char *data, int length,
                   const peeraddress *to, answerkind answers,
                   const char *failed, const char *timedout)
{
    int sent = 0;
    do {
        int n = to ? socksendto(s, data + sent, length - sent, to)
                   : socksend(s, data + sent, length - sent);
        // The network's answer to an earlier datagram is reported by the
        // next send, which then has not sent its own datagram, and is
        // cleared by the report: send it again. An error that comes back on
        // every try is this send's own.
        for (int tries = 1; n < 0 && answers == answerspassed &&
                            lasterrorisnetworkanswer() && tries < answertries;
             tries++)
            n = to ? socksendto(s, data + sent, length - sent, to)
                   : socksend(s, data + sent, length - sent);
        if (n < 0) {
            consoleline(failed);
            return resultfailure;
        }
        if (n == 0 && length > 0) {
            consoleline(timedout);
            return resulttimedout;
        }
        sent += n;
    } while (sent < length);
    return resultsuccess;
}

// The batch loop of senddatamany, senddatatomany and senddataeach (each
// not null: datagram i to each[i], to and from unused); failed and
// timedout are its lines.
static int sendbatch(sockethandle s, const char *buffers, int size,
                     const int *lengths, int count, const peeraddress *to,
                     std::uint32_t from, const datagramorigin *const *each,
                     answerkind answers, const char *failed,
                     const char *timedout, int *sent)
{
    *sent = 0;
    while (*sent < count) {
        const char *next = buffers + static_cast<size_t>(*sent) * size;
        int n = each != nullptr
                    ? socksendeach(s, next, size, lengths + *sent, count - *sent,
                                   each + *sent)
                    : socksendmany(s, next, size, lengths + *sent,
                                   count - *sent, to, from);
        if (n < 0) {
            // The network's answer to an earlier datagram: this one then
            // goes alone, sent through such answers. Any other failure ends the
            // sending. (A failure after the first datagram of a call is not
            // reported by that call: the next call starts with the datagram
            // and meets it.)
            if (answers == answersfail || !lasterrorisnetworkanswer()) {
                consoleline(failed);
                return resultfailure;
            }
            // (Never with each: senddataeach's answers fail the send.)
            int result = sendall(s, next, lengths[*sent], to, answerspassed,
                                 failed, timedout);
            if (result != resultsuccess)
                return result;
            n = 1;
        }
        *sent += n;
    }
    return resultsuccess;
}

int senddatamany(sockethandle s, const char *buffers, int size,
                 const int *lengths, int count, const peeraddress *peer,
                 answerkind answers, int *sent)
{
    const peeraddress *to = peer != nullptr && peer->length > 0 ? peer : nullptr;
    return sendbatch(s, buffers, size, lengths, count, to, 0, nullptr, answers,
                     msgsendfailed, msgsendtimedout, sent);
}

int senddatatomany(sockethandle s, const char *buffers, int size,
                   const int *lengths, int count, const peeraddress *address,
                   std::uint32_t from, int *sent)
{
    return sendbatch(s, buffers, size, lengths, count, address, from, nullptr,
                     answersfail, msgsendtofailed, msgsendtotimedout, sent);
}

int senddataeach(sockethandle s, const char *buffers, int size,
                 const int *lengths, int count, const datagramorigin *const *to,
                 int *sent)
{
    return sendbatch(s, buffers, size, lengths, count, nullptr, 0, to,
                     answersfail, msgsendtofailed, msgsendtotimedout, sent);
}

int closeclientsocket(sockethandle s)
{
    if (sockshutdown(s) != 0)
        consoleline(msgshutdownfailed);
    if (sockclose(s) != 0) {
        consoleline(msgclosesocketfailed);
        return 1;
    }
    return 0;
}

int releaseudpserver(sockethandle s)
{
    if (closeclientsocket(s) != 0)
        return 1;
    return socklibcleanup() != 0 ? 1 : 0;
}

int releaseudpclient(sockethandle s)
{
    return releaseudpserver(s);
}

char *formatsocketerror(char *buffer, int size)
{
    if (size <= 0)
        return buffer;
    memset(buffer, 0, static_cast<size_t>(size));
    if (!lasterrortext(buffer, size)) {
        memset(buffer, 0, static_cast<size_t>(size));
        strncpy(buffer, nosystemtext, static_cast<size_t>(size) - 1);
    }
    return buffer;
}

int isownaddress(const char *address)
{
    // Network order in memory whatever the host's order: the first byte is
    // the first number of the dotted form. All ones is both the broadcast
    // address and what a text that is no address converts to: neither is
    // this host, and connecting to either fails on its own.
    std::uint32_t a = ipv4address(address);
    unsigned char first = reinterpret_cast<const unsigned char *>(&a)[0];
    if (a == ~static_cast<std::uint32_t>(0))
        return 0;
    if (a == 0 || first == 127 || (first >= 224 && first < 240))
        return 1;
    return ishostaddress(a);
}

void setsharedport(int shared)
{
    sharedport = shared;
}

void setservertimes(int times)
{
    servertimes = times;
}

int runudpserver(const char *port, clienthandler handler, void *userdata)
{
    sockethandle bound = invalidsocket;
    sockethandle client = invalidsocket;
    if (initudpendpoint(&bound, "0.0.0.0", port, driverwaitms, attachbind,
                        sharedport) != 0)
        return 1;
    // Before the first datagram arrives, so that it too carries the local
    // address it was sent to (where a reply must come from) and, for the
    // capture, its arrival time. Best effort, as the relay's own options.
    socktelllocal(bound);
    if (servertimes)
        socktelltimes(bound);
    for (;;) {
        int waited = waitforclient(bound, &client, driverwaitms);
        if (waited == resulttimedout)
            continue;
        if (waited == resultfailure) {
            releaseudpserver(bound);
            return 1;
        }
        break;
    }
    // The handler returns only once the relay has ended on a failure.
    handler(client, userdata);
    consoleline(msgclienterror);
    // The client socket is the bound socket itself: once it is closed there
    // is nothing left to serve. The library start-up stays taken.
    if (closeclientsocket(client) != 0) {
        releaseudpserver(bound);
        return 1;
    }
    return 1;
}
