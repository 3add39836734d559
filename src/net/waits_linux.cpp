// The waits on Linux: poll for the relay's few sockets, epoll for the
// sessions' many. A socket that holds staged datagrams of a train is
// readable whatever the system says.
#include "native.h"
#include "trains.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

enum {
    maxheldsockets = 2,  // sockets of the event set that may hold staged
                         // datagrams: those that take trains
};

// A socket of the event set that takes trains, with its tag.
struct heldsocket {
    sockethandle s;  // invalidsocket: a free entry
    int tag;
};

// Process-wide state of the Linux waits.
// events: the epoll set of the sessions, -1 when closed.
// held: the sockets of the set that take trains, which epoll cannot see
// holding staged datagrams.
static int events = -1;
static heldsocket held[maxheldsockets] = {{invalidsocket, 0}, {invalidsocket, 0}};

int waitforreadable(waitset *set, int limitms)
{
    struct pollfd fds[maxwaitsockets];
    int staged = 0;
    for (int i = 0; i < set->count; i++) {
        fds[i].fd = static_cast<int>(set->sockets[i]);
        fds[i].events = POLLIN;
        fds[i].revents = 0;
        staged |= holdsstaged(set->sockets[i]) > 0;
    }
    // A socket with staged datagrams is readable now: the poll only looks
    // at the others.
    if (staged)
        limitms = 0;
    int n;
    do
        n = poll(fds, static_cast<nfds_t>(set->count), limitms < 0 ? -1 : limitms);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return sockkeeperror();
    // An error or hang-up counts as readable: the receive then reports it.
    for (int i = 0; i < set->count; i++)
        set->ready[i] = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0 ||
                        holdsstaged(set->sockets[i]) > 0;
    return 0;
}

// epoll keeps the set in the kernel: a wait costs nothing per socket that
// is quiet.
int eventsetopen(int capacity)
{
    (void)capacity;
    events = epoll_create1(EPOLL_CLOEXEC);
    return events < 0 ? sockkeeperror() : 0;
}

int eventsetadd(sockethandle s, int tag)
{
    struct epoll_event e;
    memset(&e, 0, sizeof e);
    e.events = EPOLLIN;
    e.data.u32 = static_cast<std::uint32_t>(tag);
    if (epoll_ctl(events, EPOLL_CTL_ADD, static_cast<int>(s), &e) != 0)
        return sockkeeperror();
    if (holdsstaged(s) == notrains)
        return 0;
    for (heldsocket &h : held)
        if (h.s == invalidsocket) {
            h.s = s;
            h.tag = tag;
            break;
        }
    return 0;
}

int eventsetremove(sockethandle s)
{
    struct epoll_event e;
    memset(&e, 0, sizeof e);
    for (heldsocket &h : held)
        if (h.s == s)
            h.s = invalidsocket;
    if (epoll_ctl(events, EPOLL_CTL_DEL, static_cast<int>(s), &e) != 0)
        return sockkeeperror();
    return 0;
}

int eventsetwait(int *tags, int maxtags, int limitms)
{
    struct epoll_event ready[maxeventtags];
    if (maxtags > maxeventtags)
        maxtags = maxeventtags;
    // The sockets of the set with staged datagrams are readable now, which
    // epoll cannot see: they come first, and the wait only looks.
    int staged = 0;
    for (const heldsocket &h : held)
        if (h.s != invalidsocket && holdsstaged(h.s) > 0 && staged < maxtags)
            tags[staged++] = h.tag;
    if (staged == maxtags)
        return staged;
    int n;
    do
        n = epoll_wait(events, ready, maxtags - staged,
                       staged > 0 ? 0 : limitms < 0 ? -1 : limitms);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return failcall();
    int found = staged;
    for (int i = 0; i < n; i++) {
        int tag = static_cast<int>(ready[i].data.u32);
        int seen = 0;
        for (int k = 0; k < staged; k++)
            seen |= tags[k] == tag;
        if (!seen)
            tags[found++] = tag;
    }
    return found;
}

void eventsetclose(void)
{
    for (heldsocket &h : held)
        h.s = invalidsocket;
    if (events >= 0)
        close(events);
    events = -1;
}
