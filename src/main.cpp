// dgrelay: relays UDP datagrams from one client to a primary destination
// (and a copy to a secondary), and the primary's replies back to the client.
#include "net/net.h"
#include "relay/relay.h"
#include "settings/settings.h"

#include <cstdio>

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    // Every console line must be out as soon as it is printed, also on a
    // pipe or a file, and none may be lost when the process is killed.
    setvbuf(stdout, nullptr, _IONBF, 0);
    loadsettings();
    return runudpserver(settings.localport, relayclient, nullptr) != 0 ? 1 : 0;
}
