// The socket calls that both systems offer as the same BSD calls: binding
// and connecting, the receive buffer, the socket's names; and the error
// text of the callers' messages.
#include "native.h"

#include <cstring>

// Process-wide state of the socket layer: see net.h.
char errortext[errortextsize];

static const char nosystemtext[] = "FormatMessage failed. ";

int sockattach(sockethandle s, const peeraddress *a, attachkind how)
{
    const struct sockaddr *name = reinterpret_cast<const struct sockaddr *>(a->bytes);
    nativesocket native = static_cast<nativesocket>(s);
    namelength length = static_cast<namelength>(a->length);
    int result = how == attachconnect ? connect(native, name, length)
                                      : bind(native, name, length);
    return result != 0 ? sockkeeperror() : 0;
}

int socksetreceivebuffer(sockethandle s, int bytes)
{
    if (setsockopt(static_cast<nativesocket>(s), SOL_SOCKET, SO_RCVBUF,
                   reinterpret_cast<const char *>(&bytes), sizeof bytes) != 0)
        return sockkeeperror();
    return 0;
}

// One of the socket's names, as getname (getsockname or getpeername) gives
// it. Returns 0 or 1.
static int readname(decltype(&getsockname) getname, sockethandle s,
                    peeraddress *name)
{
    namelength length = peeraddresssize;
    if (getname(static_cast<nativesocket>(s),
                reinterpret_cast<struct sockaddr *>(name->bytes), &length) != 0)
        return sockkeeperror();
    name->length = static_cast<int>(length);
    return 0;
}

int socklocalname(sockethandle s, peeraddress *name)
{
    return readname(getsockname, s, name);
}

int sockpeername(sockethandle s, peeraddress *name)
{
    return readname(getpeername, s, name);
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
