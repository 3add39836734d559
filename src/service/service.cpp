// The watch thread (the statistics line, the status, the watchdog's ping)
// and the working directory, as every system has them.
#include "service.h"

#include "serviceparts.h"

#include "../counters/counters.h"
#include "../messages/messages.h"
#include "../system/system.h"

#include <atomic>
#include <cstdint>
#include <cstring>

enum {
    reasontextsize = 256,  // the system's reason a directory was not entered
    // "STATUS=" and the counters' line without its line feed.
    statustextsize = 7 + counterslinesize,
};

const long long nspersecond = 1000000000LL;
// How often the status is told when it has changed, besides with each
// statistics line: often enough for systemctl status to be current.
const long long statusperiodns = 2 * nspersecond;
const long long never = 0x7fffffffffffffffLL;

// Process-wide state of the watch thread.
// watching: the thread runs (set and read by the thread that starts and
// stops it); watchending: it is to end.
// statsns, pingns: the periods of the statistics line and of the
// watchdog's ping (0: none); notifying: the service manager listens.
static int watching;
static std::atomic<int> watchending(0);
static long long statsns;
static long long pingns;
static int notifying;

// The next time a period's duty is due after one done at due: a period
// later, or, when the thread fell behind, a period after now.
static long long nextdue(long long due, long long period, long long now)
{
    due += period;
    return due > now ? due : now + period;
}

// The status: "STATUS=" and the counters' line (length bytes, its line
// feed left out), sent unless it is last, the one sent before (which it
// becomes) and force is 0.
static void tellstatus(const char *line, int length, char *last, int force)
{
    char status[statustextsize];
    static const char head[] = "STATUS=";
    int headlength = static_cast<int>(sizeof head) - 1;
    if (length > 0 && line[length - 1] == '\n')
        length--;
    if (length > statustextsize - headlength - 1)
        length = statustextsize - headlength - 1;
    memcpy(status, head, static_cast<size_t>(headlength));
    memcpy(status + headlength, line, static_cast<size_t>(length));
    int total = headlength + length;
    status[total] = '\0';
    if (!force && strcmp(status, last) == 0)
        return;
    notifysend(status, total);
    memcpy(last, status, static_cast<size_t>(total) + 1);
}

// The watch thread: sleeps until the next duty is due, or until it is
// told to end, and does the duties that are due.
static void watchmain(void)
{
    char line[counterslinesize];
    char last[statustextsize];
    last[0] = '\0';
    long long now = clockmonotonicns();
    long long nextline = statsns > 0 ? now + statsns : never;
    long long nextstatus = notifying ? now : never;
    long long nextping = pingns > 0 ? now + pingns : never;
    std::uint64_t lastbeat = countread(loopbeat);
    while (!watchending.load()) {
        long long due = nextline < nextstatus ? nextline : nextstatus;
        due = nextping < due ? nextping : due;
        now = clockmonotonicns();
        if (due > now && alarmwait(due - now))
            continue;
        now = clockmonotonicns();
        if (now >= nextline) {
            int length = countersline(line, sizeof line);
            consolewrite(line, length);
            if (notifying) {
                tellstatus(line, length, last, 1);
                nextstatus = now + statusperiodns;
            }
            nextline = nextdue(nextline, statsns, now);
        }
        if (now >= nextstatus) {
            tellstatus(line, countersline(line, sizeof line), last, 0);
            nextstatus = nextdue(nextstatus, statusperiodns, now);
        }
        if (now >= nextping) {
            // Alive: the loop waits for traffic, where it may rightly stay
            // for as long as none comes, or it went round since the last
            // look. A loop held up anywhere else gets no ping, and the
            // service manager restarts the service.
            std::uint64_t beat = countread(loopbeat);
            if (loopwaiting.load(std::memory_order_relaxed) == 1 || beat != lastbeat) {
                static const char ping[] = "WATCHDOG=1";
                notifysend(ping, static_cast<int>(sizeof ping) - 1);
            }
            lastbeat = beat;
            nextping = nextdue(nextping, pingns, now);
        }
    }
}

int watchstart(int statsseconds)
{
    notifying = notifyopen();
    statsns = static_cast<long long>(statsseconds) * nspersecond;
    pingns = notifying ? watchdogns() : 0;
    if (statsns == 0 && !notifying)
        return 0;
    if (alarmopen() != 0)
        return 1;
    watchending.store(0);
    watching = threadstart(watchthread, watchmain) == 0;
    if (!watching) {
        alarmclose();
        return 1;
    }
    return 0;
}

void watchstop(void)
{
    if (!watching)
        return;
    watchending.store(1);
    alarmpost();
    threadjoin(watchthread);
    alarmclose();
    watching = 0;
}

int enterdirectory(const char *dir)
{
    char reason[reasontextsize];
    if (changedirectory(dir, reason, sizeof reason) == 0)
        return 0;
    consoleprint(msgdirectoryfailed, dir, reason);
    return 1;
}
