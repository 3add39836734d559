// The waits on Windows Sockets 2: select for the relay's few sockets,
// WSAPoll for the sessions' many.
#include "native.h"

#include <ws2tcpip.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>

// Process-wide state of the event set: WSAPoll takes the whole array of
// sockets at each wait, with the tag of each beside it (made once, for the
// capacity asked for).
static WSAPOLLFD *eventsockets;
static int *eventtags;
static int eventcount;
static int eventcapacity;

// A socket with an error to report (a reset drawn by an earlier datagram)
// shows as readable, and its receive then gives the error.
int waitforreadable(waitset *set, int limitms)
{
    fd_set readable;
    FD_ZERO(&readable);
    for (int i = 0; i < set->count; i++)
        FD_SET(static_cast<SOCKET>(set->sockets[i]), &readable);
    long seconds, microseconds;
    splitwaitlimit(limitms, &seconds, &microseconds);
    struct timeval limit;
    limit.tv_sec = seconds;
    limit.tv_usec = microseconds;
    // The first argument is ignored by Windows Sockets.
    if (select(0, &readable, nullptr, nullptr, limitms < 0 ? nullptr : &limit) ==
        SOCKET_ERROR)
        return sockkeeperror();
    for (int i = 0; i < set->count; i++)
        set->ready[i] = FD_ISSET(static_cast<SOCKET>(set->sockets[i]), &readable) != 0;
    return 0;
}

int eventsetopen(int capacity)
{
    eventsockets = static_cast<WSAPOLLFD *>(calloc(static_cast<size_t>(capacity),
                                                  sizeof eventsockets[0]));
    eventtags = static_cast<int *>(calloc(static_cast<size_t>(capacity),
                                          sizeof eventtags[0]));
    eventcount = 0;
    eventcapacity = capacity;
    if (eventsockets == nullptr || eventtags == nullptr) {
        eventsetclose();
        failwith(WSA_NOT_ENOUGH_MEMORY);
        return 1;
    }
    return 0;
}

int eventsetadd(sockethandle s, int tag)
{
    if (eventcount >= eventcapacity) {
        failwith(WSAENOBUFS);
        return 1;
    }
    eventsockets[eventcount].fd = static_cast<SOCKET>(s);
    eventsockets[eventcount].events = POLLRDNORM;
    eventsockets[eventcount].revents = 0;
    eventtags[eventcount] = tag;
    eventcount++;
    return 0;
}

// The last entry takes the place of the one that goes.
int eventsetremove(sockethandle s)
{
    for (int i = 0; i < eventcount; i++)
        if (eventsockets[i].fd == static_cast<SOCKET>(s)) {
            eventcount--;
            eventsockets[i] = eventsockets[eventcount];
            eventtags[i] = eventtags[eventcount];
            return 0;
        }
    failwith(WSAENOTSOCK);
    return 1;
}

int eventsetwait(int *tags, int maxtags, int limitms)
{
    if (maxtags > maxeventtags)
        maxtags = maxeventtags;
    int n = WSAPoll(eventsockets, static_cast<ULONG>(eventcount),
                    limitms < 0 ? -1 : limitms);
    if (n == SOCKET_ERROR)
        return failcall();
    int found = 0;
    for (int i = 0; i < eventcount && found < maxtags; i++)
        if (eventsockets[i].revents & (POLLRDNORM | POLLERR | POLLHUP))
            tags[found++] = eventtags[i];
    return found;
}

void eventsetclose(void)
{
    free(eventsockets);
    free(eventtags);
    eventsockets = nullptr;
    eventtags = nullptr;
    eventcount = 0;
    eventcapacity = 0;
}
