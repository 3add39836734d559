// The destinations and the local address, looked up once at start, before
// the local port is bound, so that a text that names nothing ends the run
// before anything is bound or sent.
#include "relay.h"

#include "../messages/messages.h"
#include "../settings/settings.h"
#include "../system/system.h"

// Process-wide state of the relay's addresses: see relay.h.
destination primarydest;
destination secondarydest;
destination localbind;

// The local address without --bind: all IPv4 interfaces.
static const char anyipv4[] = "0.0.0.0";

// Looks up the setting name's text with port into *out (literalonly: an
// address, no host name). Prints the line that names the setting, the text
// and why, when it fails. Returns 0 or 1.
static int resolveone(const char *name, const char *text, const char *port,
                      int literalonly, destination *out)
{
    char reason[reasonsize];
    int result = sockresolve(text, port, literalonly, out, reason);
    if (result == resolvedfine)
        return 0;
    consoleprint(result == resolvemalformed ? msgaddressmalformed : msgnamenotresolved,
                 name, text, reason);
    return 1;
}

int resolvedestinations(const char *bindtext)
{
    primarydest.count = 0;
    secondarydest.count = 0;
    localbind.count = 0;
    if (resolveone(settingnames[primaryaddrplace], settings.primaryaddr, settings.primaryport, 0,
                   &primarydest) != 0)
        return 1;
    // A secondary that is switched off is never used, so never looked up.
    if (settings.nosecondary == 0 &&
        resolveone(settingnames[secondaryaddrplace], settings.secondaryaddr, settings.secondaryport, 0,
                   &secondarydest) != 0)
        return 1;
    return resolveone("--bind", bindtext != nullptr ? bindtext : anyipv4,
                      settings.localport, 1, &localbind);
}

// Whether an address of d is IPv6.
static int hasipv6(const destination *d)
{
    for (int i = 0; i < d->count; i++) {
        ipaddress address;
        unsigned short port = 0;
        if (sockaddressparts(&d->addresses[i], &address, &port) == 0 &&
            address.family == familyv6)
            return 1;
    }
    return 0;
}

int anyipv6(void)
{
    // Every address of a name counts, not only its first: the endpoint is
    // the first that a socket can be connected to, found after the capture
    // has opened its files, and an IPv4 file has no room for IPv6 records.
    return hasipv6(&localbind) || hasipv6(&primarydest) || hasipv6(&secondarydest);
}
