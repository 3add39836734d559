// dgrelay: relays UDP datagrams from one client to a primary destination
// (and a copy to a secondary), and the primary's replies back to the client.
#include "net/net.h"
#include "relay/relay.h"
#include "settings/settings.h"
#include "system/system.h"

enum {
    exitended = 1,  // the exit status whenever the program ends by itself
};

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    // Before anything opens a file or a socket. Each console line is then
    // written at once, in one piece, and none waits for a stuck reader.
    prepareprocess();
    loadsettings();
    if (checkdestinations() != 0)
        return exitended;
    // The driver returns only once the relay (or its own set-up) has failed.
    runudpserver(settings.localport, relayclient, nullptr);
    return exitended;
}
