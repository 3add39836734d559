// dgrelay: relays UDP datagrams from one client to a primary destination
// (and a copy to a secondary), and the primary's replies back to the client.
#include "command/command.h"
#include "net/net.h"
#include "relay/relay.h"
#include "sessions/sessions.h"
#include "settings/settings.h"
#include "system/system.h"

int main(int argc, char **argv)
{
    // Before anything opens a file or a socket. Each console line is then
    // written at once, in one piece, and none waits for a stuck reader.
    prepareprocess();
    commandline line;
    parsecommand(argc, argv, &line);
    switch (line.kind) {
    case commandhelp:
        printusage(stdout);
        return exitsuccess;
    case commandversion:
        printversion();
        return exitsuccess;
    case commandcheck:
        return runcheck(line.reuseport);
    case commandbad:
        printproblem(&line);
        return exitusage;
    case commandrun:
        break;
    }
    loadsettings();
    if (checkdestinations() != 0)
        return exitended;
    sessionsettings.idleseconds = line.idleseconds;
    sessionsettings.maxsessions = line.maxsessions;
    setsharedport(line.reuseport);
    setservertimes(settings.usespyfile != 0);
    // The driver returns only once the relay (or its own set-up) has failed.
    runudpserver(settings.localport, line.sessions ? relaysessions : relayclient,
                 nullptr);
    return exitended;
}
