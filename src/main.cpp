// dgrelay: relays UDP datagrams from one client to a primary destination
// (and a copy to a secondary), and the primary's replies back to the client.
#include "command/command.h"
#include "counters/counters.h"
#include "messages/messages.h"
#include "metrics/metrics.h"
#include "net/net.h"
#include "relay/relay.h"
#include "service/service.h"
#include "sessions/sessions.h"
#include "settings/settings.h"
#include "system/system.h"

enum {
    driverwaitms = 10000,  // the driver's wait step for the first datagram
};

// Waits up to driverwaitms until s is readable: a client's first datagram
// has come. Prints the outcome. Returns 0, 1 or 2 (timed out).
static int waitforclient(sockethandle s)
{
    waitset set;
    set.count = 1;
    set.sockets[0] = s;
    // Rightly waiting for as long as no client comes.
    countwait(1);
    int failed = waitforreadable(&set, driverwaitms) != 0;
    countwait(0);
    if (failed) {
        consoleline(msgselectfailed);
        return resultfailure;
    }
    if (!set.ready[0]) {
        consoleline(msgselecttimedout);
        return resulttimedout;
    }
    consoleline(msgaccepted);
    return resultsuccess;
}

// The single-client server driver: sets a socket up (times: for the
// capture) and binds it to the local port on localbind's address (shared
// with other processes when reuseport is set), tells the service manager
// that the relay is ready and starts the watch thread (the statistics
// line every statsseconds, 0: none), waits in steps for a datagram, runs
// the relay (with sessions when sessions is set) on the bound socket once,
// stops the watch, tells the end, closes. It ends only after a failure
// (its own or the relay's): returns 1.
static int runudpserver(int reuseport, int times, int sessions, int statsseconds)
{
    sockethandle bound = invalidsocket;
    // Set up before the bind, so that a datagram that comes at once carries
    // what the relay asks of every datagram too.
    int flags = endpointlocal | (reuseport ? endpointshared : 0) | (times ? endpointtimes : 0);
    if (openendpoint(&bound, &localbind, attachbind, flags) != 0)
        return 1;
    // Ready only now: a client that the service manager lets in finds the
    // port bound.
    servicebound();
    watchstart(statsseconds);
    for (;;) {
        int waited = waitforclient(bound);
        if (waited == resulttimedout)
            continue;
        if (waited == resultfailure) {
            watchstop();
            serviceended();
            closeendpoint(bound, 1);
            return 1;
        }
        break;
    }
    // The relay returns only once it has ended on a failure.
    if (sessions)
        relaysessions(bound);
    else
        relayclient(bound);
    consoleline(msgclienterror);
    watchstop();
    serviceended();
    // Once the bound socket is closed there is nothing left to serve. The
    // library start-up stays taken, unless the close failed: then it is
    // tried once more, and the start-up given back with it.
    if (closeendpoint(bound, 0) != 0)
        closeendpoint(bound, 1);
    return 1;
}

// The run that line asks for, in the working directory it is to read
// Varnok.txt from: as main starts it from a console or a supervisor, and
// as the Windows service starts it. Returns the exit status: it relays
// until a failure, so always exitended.
static int runrelay(const commandline *line)
{
    loadsettings();
    // Counting starts before anything is bound.
    countersstart();
    // The destinations' names are looked up once, and every address text
    // read, before anything is bound or sent. The local address is all
    // IPv4 interfaces unless --bind names another.
    if (resolvedestinations(line->bindaddress) != 0 || checkdestinations() != 0)
        return exitended;
    sessionsettings.idleseconds = line->idleseconds;
    sessionsettings.maxsessions = line->maxsessions;
    // The endpoint's descriptors are kept from the sessions' table.
    sessionsettings.otherdescriptors = line->metrics ? metricsdescriptors : 0;
    // The metrics port is bound before the local port: a run whose endpoint
    // cannot serve never takes the relay's port.
    if (line->metrics && (metricsopen(&line->metricsendpoint) != 0 || metricsstart() != 0))
        return exitended;
    // The driver returns only once the relay (or its own set-up) has failed.
    runudpserver(line->reuseport, settings.usespyfile != 0, line->sessions, line->statsseconds);
    metricsstop();
    return exitended;
}

int main(int argc, char **argv)
{
    // Before anything opens a file or a socket. Each console line is then
    // written at once, in one piece, and none waits for a stuck reader.
    prepareprocess();
    commandline line;
    parsecommand(argc, argv, &line);
    serviceadmit(&line);
    switch (line.kind) {
    case commandhelp:
        printusage(stdout);
        return exitsuccess;
    case commandversion:
        printversion();
        return exitsuccess;
    case commandcheck:
        if (line.directory != nullptr && enterdirectory(line.directory) != 0)
            return exitended;
        return runcheck(line.reuseport, line.bindaddress);
    case commandbad:
        printproblem(&line);
        return exitusage;
    case commandrun:
        break;
    }
    // The service enters its directory itself, where its log goes too.
    if (line.service)
        return servicerun(&line, runrelay);
    if (line.directory != nullptr && enterdirectory(line.directory) != 0)
        return exitended;
    return runrelay(&line);
}
