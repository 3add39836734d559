// The socket primitives that both platforms offer as the same BSD calls,
// declared in different headers: binding and connecting, the receive buffer,
// single sends and the dotted-decimal conversion. Each platform keeps the
// error of a failed call in its own way (sockkeeperror).
#include "net.h"

#if defined(_WIN32)
#include <winsock2.h>
typedef SOCKET nativesocket;
typedef int namelength;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
typedef int nativesocket;
typedef socklen_t namelength;
#endif

#include <cstring>

// The IPv4 socket address of an address and a port text.
static struct sockaddr_in endpoint(const char *address, const char *port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(portnumber(port));
    a.sin_addr.s_addr = ipv4address(address);
    return a;
}

int sockattach(sockethandle s, const char *address, const char *port,
               attachkind how)
{
    struct sockaddr_in a = endpoint(address, port);
    const struct sockaddr *name = reinterpret_cast<const struct sockaddr *>(&a);
    nativesocket native = static_cast<nativesocket>(s);
    int result = how == attachconnect ? connect(native, name, sizeof a)
                                      : bind(native, name, sizeof a);
    return result != 0 ? sockkeeperror() : 0;
}

std::uint32_t ipv4address(const char *text)
{
    return static_cast<std::uint32_t>(inet_addr(text));
}

int socksetreceivebuffer(sockethandle s, int bytes)
{
    if (setsockopt(static_cast<nativesocket>(s), SOL_SOCKET, SO_RCVBUF,
                   reinterpret_cast<const char *>(&bytes), sizeof bytes) != 0)
        return sockkeeperror();
    return 0;
}

// Both platforms return -1 for a failed send.
int socksend(sockethandle s, const char *data, int length)
{
    int n = static_cast<int>(send(static_cast<nativesocket>(s), data,
                                  static_cast<size_t>(length), 0));
    if (n < 0)
        sockkeeperror();
    return n < 0 ? -1 : n;
}

int socksendto(sockethandle s, const char *data, int length,
               const peeraddress *address)
{
    int n = static_cast<int>(
        sendto(static_cast<nativesocket>(s), data, static_cast<size_t>(length),
               0, reinterpret_cast<const struct sockaddr *>(address->bytes),
               address->length));
    if (n < 0)
        sockkeeperror();
    return n < 0 ? -1 : n;
}

int sockcananswer(const peeraddress *source)
{
    struct sockaddr_in a;
    if (source->length < static_cast<int>(sizeof a))
        return 0;
    memcpy(&a, source->bytes, sizeof a);
    std::uint32_t host = ntohl(a.sin_addr.s_addr);
    if (a.sin_family != AF_INET || a.sin_port == 0 || host == 0 ||
        host == 0xffffffffu || (host >> 28) == 0xe)
        return 0;
    // Whether the address is a broadcast address of one of the host's
    // networks only the system's routes tell: a socket cannot be connected
    // to one without SO_BROADCAST. A probe that cannot be opened tells
    // nothing, and the source is taken as it is.
    sockethandle probe = sockopen();
    if (probe == invalidsocket)
        return 1;
    int answerable = connect(static_cast<nativesocket>(probe),
                             reinterpret_cast<const struct sockaddr *>(&a),
                             sizeof a) == 0;
    sockclose(probe);
    return answerable;
}

int sockaddressparts(const peeraddress *a, std::uint32_t *address,
                     unsigned short *port)
{
    struct sockaddr_in in;
    if (a->length < static_cast<int>(sizeof in))
        return 1;
    memcpy(&in, a->bytes, sizeof in);
    if (in.sin_family != AF_INET)
        return 1;
    *address = in.sin_addr.s_addr;
    *port = ntohs(in.sin_port);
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
