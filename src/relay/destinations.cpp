// The destinations and the local address, looked up once at start.
#include "relay.h"

#include "../messages/messages.h"
#include "../settings/settings.h"
#include "../system/system.h"

#include <cstring>

// Process-wide state of the destinations: see relay.h.
destination primarydest;
destination secondarydest;
destination localbind;

// The local address when none is named: all IPv4 interfaces.
static const char anyipv4[] = "0.0.0.0";

// Looks up text (literalonly: an address, no host name) with port into
// *out, printing the line that names the setting and why when it fails.
// Returns 0 or 1.
static int resolveone(const char *setting, const char *text, const char *port,
                      int literalonly, destination *out)
{
    char reason[reasonsize];
    if (sockresolve(text, port, literalonly, out, reason) == resolvedfine)
        return 0;
    consoleprint(msgaddressunusable, setting, text, reason);
    return 1;
}

int resolvedestinations(const char *bindtext)
{
    memset(&secondarydest, 0, sizeof secondarydest);
    if (resolveone("primaryaddr", settings.primaryaddr, settings.primaryport, 0, &primarydest) != 0)
        return 1;
    if (settings.nosecondary == 0 &&
        resolveone("secondaryaddr", settings.secondaryaddr, settings.secondaryport, 0,
                   &secondarydest) != 0)
        return 1;
    return resolveone("--bind", bindtext != nullptr ? bindtext : anyipv4, settings.localport,
                      1, &localbind);
}

// Whether the first address of d is IPv6.
static int firstisipv6(const destination *d)
{
    ipaddress address;
    unsigned short port;
    return d->count > 0 && sockaddressparts(&d->addresses[0], &address, &port) == 0 &&
           address.family == familyv6;
}

int anyipv6(void)
{
    return firstisipv6(&localbind) || firstisipv6(&primarydest) || firstisipv6(&secondarydest);
}
