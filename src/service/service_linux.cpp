// The service on Linux: systemd's notify socket (READY=1, STATUS=,
// WATCHDOG=1, STOPPING=1), one datagram per message, sent with sendto to
// the AF_UNIX socket that $NOTIFY_SOCKET names (a path, or an abstract
// name written with a leading '@'). systemd runs the program as it is:
// there is no --service here.
#include "service.h"

#include "serviceparts.h"

#include "../system/system.h"

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Process-wide state of the notify socket.
// notifyfd: the socket (-1: none); notifyaddress, notifylength: where its
// messages go; notifylooked: $NOTIFY_SOCKET has been read.
// readysent: READY=1 went out, so the end is told too.
static volatile sig_atomic_t notifyfd = -1;
static sockaddr_un notifyaddress;
static socklen_t notifylength;
static int notifylooked;
static int readysent;

static const char readytext[] = "READY=1";
static const char stoppingtext[] = "STOPPING=1";

void serviceadmit(commandline *line)
{
    if (!line->service || line->kind == commandbad)
        return;
    line->kind = commandbad;
    snprintf(line->problem, sizeof line->problem,
             "'--service' is for Windows; under systemd use the dgrelay.service unit");
}

// Never reached: serviceadmit refuses --service.
int servicerun(const commandline *line, int (*run)(const commandline *line))
{
    return run(line);
}

int notifyopen(void)
{
    if (notifylooked)
        return notifyfd >= 0;
    notifylooked = 1;
    const char *name = getenv("NOTIFY_SOCKET");
    if (name == nullptr || (name[0] != '/' && name[0] != '@'))
        return 0;
    size_t length = strlen(name);
    if (length < 2 || length >= sizeof notifyaddress.sun_path)
        return 0;
    memset(&notifyaddress, 0, sizeof notifyaddress);
    notifyaddress.sun_family = AF_UNIX;
    memcpy(notifyaddress.sun_path, name, length);
    // An abstract name begins with a zero byte, and is as long as it is
    // given: its length counts, not a terminating zero.
    if (name[0] == '@')
        notifyaddress.sun_path[0] = '\0';
    notifylength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    notifyfd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return notifyfd >= 0;
}

void notifysend(const char *text, int length)
{
    int fd = notifyfd;
    if (fd < 0)
        return;
    sendto(fd, text, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT,
           reinterpret_cast<const sockaddr *>(&notifyaddress), notifylength);
}

void notifyclose(void)
{
    int fd = notifyfd;
    notifyfd = -1;
    if (fd >= 0)
        close(fd);
}

// The decimal number of text, when it is only digits and at most most;
// else -1.
static long long decimal(const char *text, long long most)
{
    if (text == nullptr || text[0] == '\0')
        return -1;
    long long n = 0;
    for (const char *c = text; *c != '\0'; c++) {
        if (*c < '0' || *c > '9' || n > (most - (*c - '0')) / 10)
            return -1;
        n = n * 10 + (*c - '0');
    }
    return n;
}

long long watchdogns(void)
{
    // Microseconds that fit in ns.
    long long usec = decimal(getenv("WATCHDOG_USEC"), 0x7fffffffffffffffLL / 1000);
    if (usec <= 0)
        return 0;
    const char *pid = getenv("WATCHDOG_PID");
    if (pid != nullptr && decimal(pid, 0x7fffffffffffffffLL) != static_cast<long long>(getpid()))
        return 0;
    return usec * 1000 / 2;
}

// A request to end the process: the service manager learns that the relay
// stops. Called in a signal handler.
static void onstoprequest(void)
{
    notifysend(stoppingtext, static_cast<int>(sizeof stoppingtext) - 1);
}

void servicebound(void)
{
    if (!notifyopen())
        return;
    notifysend(readytext, static_cast<int>(sizeof readytext) - 1);
    readysent = 1;
    noticetermination(onstoprequest);
}

void serviceended(void)
{
    if (readysent)
        notifysend(stoppingtext, static_cast<int>(sizeof stoppingtext) - 1);
    notifyclose();
}
