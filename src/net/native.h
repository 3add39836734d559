// For net/'s own files: the platform's socket headers and types, for the
// files whose calls are the same BSD calls on both systems, and the keeping
// of a failed call's error, which each system does in its own way.
#ifndef DGRELAY_NET_NATIVE_H
#define DGRELAY_NET_NATIVE_H

#include "net.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
typedef SOCKET nativesocket;
typedef int namelength;
// Whether socksetdualstack made s serve IPv4 too: its sends name IPv4
// peers as v4-mapped addresses (sockets_windows.cpp).
int isdualstack(sockethandle s);
#else
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
typedef int nativesocket;
typedef socklen_t namelength;
#endif

// Keeps the error of the socket call that just failed. Returns -1, the
// failure result of the calls that return a count.
int failcall(void);
// Keeps error as the last error, for a failure found without a failed
// call. Returns -1.
int failwith(int error);

// Whether the last kept error reports the network's answer to an earlier
// datagram; when it does, the send to to that met it counts it in
// to->answered. Returns 1 or 0.
inline int countanswer(const sendtarget *to)
{
    int kind = lasterroranswerclass();
    if (kind < 0)
        return 0;
    if (to->answered != nullptr)
        to->answered[kind]++;
    return 1;
}

#endif
