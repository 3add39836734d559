// The process and its files on Windows.
#include "system.h"

#include <windows.h>
#include <ntsecapi.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

// Process-wide state of the platform file.
// consolefile: the console lines go to a file on disk, set by
// prepareprocess (standard output) and consoletofile; consolestream: the
// stream they are written to (null: standard output).
static int consolefile;
static FILE *consolestream;

void prepareprocess(void)
{
    // A standard descriptor without a handle (the program was started
    // without one) is free for the next file the C library opens: fill it
    // with the null device first.
    for (int fd = 0; fd <= 2; fd++) {
        if (_get_osfhandle(fd) != -1 && _get_osfhandle(fd) != -2)
            continue;
        int opened = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (opened >= 0 && opened != fd) {
            _dup2(opened, fd);
            _close(opened);
        }
    }
    // Each line goes out in one write, at once, also to a pipe or a file.
    setvbuf(stdout, nullptr, _IONBF, 0);
    // A pipe in no-wait mode takes what fits and returns at once instead of
    // waiting for its reader (a line may then be cut); a console or a file
    // is written as usual.
    // The C library gives the descriptor's handle as an integer.
    HANDLE out = reinterpret_cast<HANDLE>(_get_osfhandle(1));  // NOLINT(performance-no-int-to-ptr)
    consolefile = out != INVALID_HANDLE_VALUE && GetFileType(out) == FILE_TYPE_DISK;
    if (out != INVALID_HANDLE_VALUE && GetFileType(out) == FILE_TYPE_PIPE) {
        DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
        SetNamedPipeHandleState(out, &mode, nullptr, nullptr);
    }
}

// Through the C library, whose text mode stores the line feed as carriage
// return and line feed, as a console line on Windows ends.
int consolewrite(const char *text, int length)
{
    FILE *out = consolestream != nullptr ? consolestream : stdout;
    size_t n = static_cast<size_t>(length);
    // On a file, what a full disk leaves of a line is cut back, so that the
    // next line does not run into it; the text mode's line ends make the
    // bytes written differ from the line's, so the end before it is kept.
    long long before = consolefile ? _telli64(_fileno(out)) : -1;
    int written = fwrite(text, 1, n, out) == n;
    clearerr(out);
    if (!written && before >= 0) {
        long long end = _telli64(_fileno(out));
        if (end > before)
            filedropwritten(_fileno(out), end - before);
    }
    return written ? 0 : 1;
}


int fileopenread(const char *name)
{
    return _open(name, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int fileisregular(int file)
{
    struct _stat64 st;
    return _fstat64(file, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
}

FILE *filestream(int file)
{
    return _fdopen(file, "rb");
}

// _O_EXCL makes the name fail when anything, a link included, has it; the
// file is opened sharing reads and writes, and is not inherited.
int createnewfile(const char *name, int *exists)
{
    *exists = 0;
    int file = _open(name, _O_WRONLY | _O_CREAT | _O_EXCL | _O_APPEND |
                               _O_BINARY | _O_NOINHERIT,
                     _S_IREAD | _S_IWRITE);
    if (file < 0)
        *exists = errno == EEXIST;
    return file;
}

// In append mode the C library moves to the file's end before each write.
// The record begins at the end the file had before it: a write that took
// part of it may still report a failure, without telling how much it took.
int fileappend(int file, const char *data, int length, long long *start)
{
    long long before = _filelengthi64(file);
    int done = 0;
    while (done < length) {
        int n = _write(file, data + done, static_cast<unsigned int>(length - done));
        if (n <= 0)
            break;
        done += n;
    }
    if (done == length)
        return 0;
    *start = before;
    return 1;
}

long long filesize(int file)
{
    return _filelengthi64(file);
}

int filecut(int file, long long length)
{
    long long size = _filelengthi64(file);
    if (size < 0)
        return 1;
    if (size <= length)
        return 0;
    return _chsize_s(file, length) == 0 ? 0 : 1;
}

void filedropwritten(int file, long long written)
{
    long long end = _telli64(file);
    if (end < written || _filelengthi64(file) != end)
        return;
    if (_chsize_s(file, end - written) == 0)
        _lseeki64(file, end - written, SEEK_SET);
}

int fileclose(int file)
{
    return _close(file) == 0 ? 0 : 1;
}

long long clocknowns(void)
{
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    // 100 ns ticks since 1601.
    unsigned long long ticks =
        (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    const unsigned long long ticksto1970 = 116444736000000000ULL;
    return static_cast<long long>((ticks - ticksto1970) * 100ULL);
}

// Windows sockets are handles, without a per-process limit to raise.
int raisedescriptorlimit(void)
{
    return -1;
}

long long clockmonotonicns(void)
{
    LARGE_INTEGER count, frequency;
    if (!QueryPerformanceCounter(&count) || !QueryPerformanceFrequency(&frequency) ||
        frequency.QuadPart == 0)
        return 0;
    long long seconds = count.QuadPart / frequency.QuadPart;
    long long rest = count.QuadPart % frequency.QuadPart;
    return seconds * 1000000000LL + rest * 1000000000LL / frequency.QuadPart;
}

// RtlGenRandom, from advapi32, which every program links.
int randomsource(unsigned char *buffer, int length)
{
    return RtlGenRandom(buffer, static_cast<ULONG>(length)) ? 0 : 1;
}

// Process-wide state of the thread and the termination requests.
// threads, threadruns: the threads of threadstart, and what each runs;
// wakeups: the counts of wake-ups of wakeopen.
// terminationdone: set when the requested end may come; requesthandler:
// what a request calls.
static HANDLE threads[threadslots];
static void (*threadruns[threadslots])(void);
static HANDLE wakeups[wakecounts];
static HANDLE terminationdone;
static void (*requesthandler)(void);
enum { terminationwaitms = 5000 };  // the most a request waits for the
                                    // records; the system gives a closed
                                    // console about as long

// A thread's start: runs what its slot (the argument) is to run.
static DWORD WINAPI threadmain(LPVOID slot)
{
    threadruns[*static_cast<const int *>(slot)]();
    return 0;
}

// The console's requests to end the process come on a thread of the
// system's own: a new thread has nothing to hold.
int threadstart(threadslot which, void (*run)(void))
{
    static const int slots[threadslots] = {capturethread, metricsthread, watchthread};
    threadruns[which] = run;
    threads[which] = CreateThread(nullptr, 0, threadmain, const_cast<int *>(&slots[which]), 0,
                                  nullptr);
    return threads[which] != nullptr ? 0 : 1;
}

void threadjoin(threadslot which)
{
    WaitForSingleObject(threads[which], INFINITE);
    CloseHandle(threads[which]);
    threads[which] = nullptr;
}

int wakeopen(void)
{
    for (int i = 0; i < wakecounts; i++) {
        wakeups[i] = CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
        if (wakeups[i] == nullptr) {
            while (--i >= 0)
                CloseHandle(wakeups[i]);
            return 1;
        }
    }
    return 0;
}

void wakepost(wakecount which)
{
    ReleaseSemaphore(wakeups[which], 1, nullptr);
}

void wakewait(wakecount which)
{
    WaitForSingleObject(wakeups[which], INFINITE);
}

void wakeclose(void)
{
    for (HANDLE &w : wakeups) {
        CloseHandle(w);
        w = nullptr;
    }
}

void holdtermination(void)
{
}

// The console's request, on a thread the system starts for it: told, then
// the default handler ends the process once the records are written.
static BOOL WINAPI onconsolecontrol(DWORD request)
{
    (void)request;
    requesthandler();
    WaitForSingleObject(terminationdone, terminationwaitms);
    return FALSE;
}

void taketermination(void (*onrequest)(void))
{
    requesthandler = onrequest;
    terminationdone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (terminationdone != nullptr)
        SetConsoleCtrlHandler(onconsolecontrol, TRUE);
}

void endfortermination(void)
{
    SetEvent(terminationdone);
    for (;;)
        Sleep(INFINITE);
}

void releasetermination(void)
{
    if (terminationdone == nullptr)
        return;
    SetConsoleCtrlHandler(onconsolecontrol, FALSE);
    // A request that came meanwhile goes on to the default handler.
    SetEvent(terminationdone);
}

// The console's requests reach the process on a thread of the system's:
// there is no signal to notice.
void noticetermination(void (*notice)(void))
{
    (void)notice;
}

// As the console's request does it (onconsolecontrol), but the caller ends
// the process.
void requesttermination(void)
{
    if (terminationdone == nullptr || requesthandler == nullptr)
        return;
    requesthandler();
    WaitForSingleObject(terminationdone, terminationwaitms);
}

// Process-wide state of the watch thread's sleep: an event that stays set
// until a sleep takes it.
static HANDLE alarmevent;

int alarmopen(void)
{
    alarmevent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return alarmevent != nullptr ? 0 : 1;
}

void alarmpost(void)
{
    SetEvent(alarmevent);
}

int alarmwait(long long ns)
{
    long long ms = ns > 0 ? (ns + 999999) / 1000000 : 0;
    DWORD limit = ms < static_cast<long long>(INFINITE) ? static_cast<DWORD>(ms) : INFINITE - 1;
    return WaitForSingleObject(alarmevent, limit) == WAIT_OBJECT_0;
}

void alarmclose(void)
{
    CloseHandle(alarmevent);
    alarmevent = nullptr;
}

int changedirectory(const char *dir, char *reason, int size)
{
    if (_chdir(dir) == 0)
        return 0;
    snprintf(reason, static_cast<size_t>(size), "%s", strerror(errno));
    return 1;
}

// A stream of its own on the file: a service starts without standard
// handles, and the C library's standard output, begun without one, writes
// nowhere, whatever descriptor is put in its place. Text mode, each write
// at the file's end, not inherited.
int consoletofile(const char *name)
{
    int file = _open(name, _O_WRONLY | _O_CREAT | _O_APPEND | _O_TEXT | _O_NOINHERIT,
                     _S_IREAD | _S_IWRITE);
    if (file < 0)
        return 1;
    FILE *stream = _fdopen(file, "a");
    if (stream == nullptr) {
        _close(file);
        return 1;
    }
    // At the end already, so that what a failed line leaves is told from
    // what the file held before.
    _lseeki64(file, 0, SEEK_END);
    setvbuf(stream, nullptr, _IONBF, 0);
    consolestream = stream;
    consolefile = 1;
    return 0;
}
