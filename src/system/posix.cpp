// The process and its files on POSIX systems.
#include "system.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/random.h>
#endif

// How console lines reach standard output.
enum consolekind {
    consoleplain,   // a terminal or a file: written, waiting if need be
    consolepipe,    // a pipe of the process's own that never waits
    consolepolled,  // a pipe shared with others: looked at before each write
    consolesocket,  // a socket: sent without waiting
    consolefile,    // a regular file: a line not written whole is cut back
};

// Process-wide state of the platform file.
// console: how standard output is written, set by prepareprocess.
// threads, threadruns: the threads of threadstart, and what each runs;
// wakeups: the counts of wake-ups of wakeopen.
// caught: the termination signals that taketermination catches (the
// others were ignored at start and stay so); requestsignal: the one that
// came (0: none); requesthandler: what a request calls.
// requestnotice: what every request calls first (noticetermination; null:
// nothing), and noticed: the signals its own handler catches.
// alarmlock, alarmcondition, alarmposted: the watch thread's timed sleep.
static consolekind console = consoleplain;
static pthread_t threads[threadslots];
static void (*threadruns[threadslots])(void);
static sem_t wakeups[wakecounts];
static const int terminationsignals[] = {SIGTERM, SIGINT, SIGHUP};
enum { terminationsignalcount = 3 };
static int caught[terminationsignalcount];
static volatile sig_atomic_t requestsignal = 0;
static void (*requesthandler)(void);
static void (*volatile requestnotice)(void);
static int noticed[terminationsignalcount];
static pthread_mutex_t alarmlock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t alarmcondition;
static int alarmposted;

void prepareprocess(void)
{
    // Lowest numbers first: open() takes the lowest free number, so each
    // closed one is filled in turn by the null device.
    for (int standard = 0; standard <= 2; standard++) {
        if (fcntl(standard, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int opened = open("/dev/null", standard == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != standard) {
            dup2(opened, standard);
            close(opened);
        }
    }
    // A console reader that went away, or a spy file at the size limit,
    // is a failed write, not the end of the process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    struct stat out;
    if (fstat(1, &out) != 0)
        return;
    if (S_ISSOCK(out.st_mode)) {
        console = consolesocket;
    } else if (S_ISREG(out.st_mode)) {
        console = consolefile;
    } else if (S_ISFIFO(out.st_mode)) {
        // A description of the pipe of its own, which may be non-blocking
        // without changing the one that others (a shell, a supervisor)
        // share. A line of at most PIPE_BUF bytes is then written whole or
        // not at all.
        int own = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK);
        if (own >= 0 && dup2(own, 1) == 1) {
            console = consolepipe;
        } else {
            console = consolepolled;
        }
        if (own > 1)
            close(own);
    }
}

int consolewrite(const char *text, int length)
{
    size_t n = static_cast<size_t>(length);
    if (console == consolesocket || console == consolepolled) {
        // Room for a line at least: a pipe then has a free page, a socket
        // most of its buffer, so the line does not have to wait.
        struct pollfd p;
        p.fd = 1;
        p.events = POLLOUT;
        p.revents = 0;
        if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0)
            return 1;
    }
    ssize_t written;
    if (console == consolesocket)
        written = send(1, text, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    else
        written = write(1, text, n);
    if (written == static_cast<ssize_t>(n))
        return 0;
    // A full disk or a size limit took part of the line: the part goes, so
    // that the next line does not run into it.
    if (console == consolefile && written > 0)
        filedropwritten(1, static_cast<long long>(written));
    return 1;
}


// Without O_NONBLOCK, opening a FIFO that has no writer waits for one.
int fileopenread(const char *name)
{
    return open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

int fileisregular(int file)
{
    struct stat st;
    return fstat(file, &st) == 0 && S_ISREG(st.st_mode);
}

FILE *filestream(int file)
{
    return fdopen(file, "rb");
}

int createnewfile(const char *name, int *exists)
{
    *exists = 0;
    int file = open(name, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC,
                    0644);
    if (file < 0)
        *exists = errno == EEXIST;
    return file;
}

int fileappend(int file, const char *data, int length, long long *start)
{
    size_t done = 0;
    size_t total = static_cast<size_t>(length);
    while (done < total) {
        ssize_t n = write(file, data + done, total - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    if (done == total)
        return 0;
    // Each write went to the file's end at that moment; the last one left
    // the offset right after what this call wrote.
    off_t end = lseek(file, 0, SEEK_CUR);
    *start = end < 0 ? -1 : static_cast<long long>(end) - static_cast<long long>(done);
    return 1;
}

void filedropwritten(int file, long long written)
{
    off_t end = lseek(file, 0, SEEK_CUR);
    struct stat st;
    if (end < written || fstat(file, &st) != 0 || st.st_size != end)
        return;
    off_t start = end - static_cast<off_t>(written);
    if (ftruncate(file, start) == 0)
        lseek(file, start, SEEK_SET);
}

long long filesize(int file)
{
    struct stat st;
    return fstat(file, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

int filecut(int file, long long length)
{
    struct stat st;
    if (fstat(file, &st) != 0)
        return 1;
    if (st.st_size <= length)
        return 0;
    return ftruncate(file, static_cast<off_t>(length)) == 0 ? 0 : 1;
}

int fileclose(int file)
{
    return close(file) == 0 ? 0 : 1;
}

long long clocknowns(void)
{
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return 0;
    return static_cast<long long>(now.tv_sec) * 1000000000LL +
           static_cast<long long>(now.tv_nsec);
}

int raisedescriptorlimit(void)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1 << 30)
        return 1 << 30;
    return static_cast<int>(limit.rlim_cur);
}

long long clockmonotonicns(void)
{
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return 0;
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// getrandom where there is one, else (old kernels, other systems) the
// device.
int randomsource(unsigned char *buffer, int length)
{
    int done = 0;
#if defined(__linux__)
    while (done < length) {
        ssize_t n = getrandom(buffer + done, static_cast<size_t>(length - done), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<int>(n);
    }
#endif
    int device = done < length ? open("/dev/urandom", O_RDONLY | O_CLOEXEC) : -1;
    while (device >= 0 && done < length) {
        ssize_t n = read(device, buffer + done, static_cast<size_t>(length - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<int>(n);
    }
    if (device >= 0)
        close(device);
    return done == length ? 0 : 1;
}

// A thread's start: runs what its slot (the argument) is to run.
static void *threadmain(void *slot)
{
    threadruns[*static_cast<const int *>(slot)]();
    return nullptr;
}

// The termination signals as a set.
static void terminationset(sigset_t *set);

int threadstart(threadslot which, void (*run)(void))
{
    static const int slots[threadslots] = {capturethread, metricsthread, watchthread};
    threadruns[which] = run;
    // The new thread inherits the mask: it starts with the signals held.
    sigset_t hold, was;
    terminationset(&hold);
    pthread_sigmask(SIG_BLOCK, &hold, &was);
    int started = pthread_create(&threads[which], nullptr, threadmain,
                                 const_cast<int *>(&slots[which])) == 0;
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    return started ? 0 : 1;
}

void threadjoin(threadslot which)
{
    pthread_join(threads[which], nullptr);
}

int wakeopen(void)
{
    for (int i = 0; i < wakecounts; i++)
        if (sem_init(&wakeups[i], 0, 0) != 0) {
            while (--i >= 0)
                sem_destroy(&wakeups[i]);
            return 1;
        }
    return 0;
}

void wakepost(wakecount which)
{
    sem_post(&wakeups[which]);
}

void wakewait(wakecount which)
{
    // A signal handler makes it return with EINTR: the caller looks again.
    sem_wait(&wakeups[which]);
}

void wakeclose(void)
{
    for (sem_t &w : wakeups)
        sem_destroy(&w);
}

static void terminationset(sigset_t *set)
{
    sigemptyset(set);
    for (int sig : terminationsignals)
        sigaddset(set, sig);
}

void holdtermination(void)
{
    sigset_t set;
    terminationset(&set);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A termination signal: kept for endfortermination, noticed, then told.
static void onterminationsignal(int sig)
{
    requestsignal = sig;
    void (*notice)(void) = requestnotice;
    if (notice != nullptr)
        notice();
    requesthandler();
}

// A termination signal while no thread has taken them: noticed, then the
// end it would have been.
static void onnoticedsignal(int sig)
{
    requestsignal = sig;
    requestnotice();
    endfortermination();
}

// Catches the signal sig with handler, all else blocked meanwhile, system
// calls restarted. Returns 1 when it is caught.
static int catchsignal(int sig, void (*handler)(int))
{
    struct sigaction take;
    memset(&take, 0, sizeof take);
    take.sa_handler = handler;
    sigemptyset(&take.sa_mask);
    take.sa_flags = SA_RESTART;
    return sigaction(sig, &take, nullptr) == 0;
}

void taketermination(void (*onrequest)(void))
{
    requesthandler = onrequest;
    for (int i = 0; i < terminationsignalcount; i++) {
        struct sigaction was;
        caught[i] = 0;
        // A signal ignored at start (nohup, a shell's trap) stays ignored.
        if (sigaction(terminationsignals[i], nullptr, &was) != 0 ||
            was.sa_handler == SIG_IGN)
            continue;
        caught[i] = catchsignal(terminationsignals[i], onterminationsignal);
    }
    sigset_t set;
    terminationset(&set);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void endfortermination(void)
{
    int sig = requestsignal;
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    // Only a signal that does not end the process comes back here.
    _exit(128 + sig);
}

void releasetermination(void)
{
    // Back to what they were: the notice's handler, or the default.
    for (int i = 0; i < terminationsignalcount; i++)
        if (caught[i] && !(noticed[i] && catchsignal(terminationsignals[i], onnoticedsignal)))
            signal(terminationsignals[i], SIG_DFL);
    if (requestsignal != 0)
        endfortermination();
    sigset_t set;
    terminationset(&set);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void noticetermination(void (*notice)(void))
{
    requestnotice = notice;
    for (int i = 0; i < terminationsignalcount; i++) {
        struct sigaction was;
        noticed[i] = 0;
        if (sigaction(terminationsignals[i], nullptr, &was) != 0 ||
            was.sa_handler == SIG_IGN)
            continue;
        // A thread that took the requests keeps its handler, which
        // notices them too; releasetermination puts this one back.
        if (was.sa_handler == onterminationsignal) {
            noticed[i] = 1;
            continue;
        }
        noticed[i] = catchsignal(terminationsignals[i], onnoticedsignal);
    }
}

void requesttermination(void)
{
    kill(getpid(), SIGTERM);
}

int alarmopen(void)
{
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0)
        return 1;
    // Spans on the monotonic clock, which a change of the system's time
    // does not move.
    int failed = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) != 0 ||
                 pthread_cond_init(&alarmcondition, &attributes) != 0;
    pthread_condattr_destroy(&attributes);
    alarmposted = 0;
    return failed ? 1 : 0;
}

void alarmpost(void)
{
    pthread_mutex_lock(&alarmlock);
    alarmposted = 1;
    pthread_cond_signal(&alarmcondition);
    pthread_mutex_unlock(&alarmlock);
}

int alarmwait(long long ns)
{
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    long long end = static_cast<long long>(until.tv_nsec) + (ns > 0 ? ns : 0);
    until.tv_sec += static_cast<time_t>(end / 1000000000LL);
    until.tv_nsec = static_cast<long>(end % 1000000000LL);
    pthread_mutex_lock(&alarmlock);
    int timedout = 0;
    while (!alarmposted && !timedout)
        timedout = pthread_cond_timedwait(&alarmcondition, &alarmlock, &until) == ETIMEDOUT;
    int woken = alarmposted;
    alarmposted = 0;
    pthread_mutex_unlock(&alarmlock);
    return woken;
}

void alarmclose(void)
{
    pthread_cond_destroy(&alarmcondition);
}

int changedirectory(const char *dir, char *reason, int size)
{
    if (chdir(dir) == 0)
        return 0;
    snprintf(reason, static_cast<size_t>(size), "%s", strerror(errno));
    return 1;
}

int consoletofile(const char *name)
{
    int file = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (file < 0)
        return 1;
    int moved = dup2(file, 1) == 1;
    close(file);
    if (moved)
        console = consolefile;
    return moved ? 0 : 1;
}
