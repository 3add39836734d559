// Platform layer for Windows Sockets 2.
#include "net.h"

#include <winsock2.h>
#include <mswsock.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

// Turns off the report of an expired time to live (an ICMP time exceeded
// answer) on later receives and sends, as SIO_UDP_CONNRESET does for
// refusals. Not every mingw-w64 header has it.
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

// Process-wide state of the platform layer.
// lasterror: WSAGetLastError of the last failing socket call, kept at once.
static int lasterror;

// Keep the error of the call that just failed; -1 and 1 are the two failure
// results of the calls below.
static int fail(void)
{
    lasterror = WSAGetLastError();
    return -1;
}

static int failed(void)
{
    lasterror = WSAGetLastError();
    return 1;
}

// The platform's handle of s.
static SOCKET sock(sockethandle s)
{
    return static_cast<SOCKET>(s);
}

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
    HANDLE out = reinterpret_cast<HANDLE>(_get_osfhandle(1));
    if (out != INVALID_HANDLE_VALUE && GetFileType(out) == FILE_TYPE_PIPE) {
        DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
        SetNamedPipeHandleState(out, &mode, nullptr, nullptr);
    }
}

// Through the C library, whose text mode stores the line feed as carriage
// return and line feed, as a console line on Windows ends.
int consolewrite(const char *text, int length)
{
    size_t n = static_cast<size_t>(length);
    int written = fwrite(text, 1, n, stdout) == n;
    clearerr(stdout);
    return written ? 0 : 1;
}

// Starts Windows Sockets 2.2; a library that cannot give 2.2 is released
// again and counts as a failure.
int socklibstartup(void)
{
    WSADATA data;
    int result = WSAStartup(MAKEWORD(2, 2), &data);
    if (result != 0) {
        lasterror = result;
        return 1;
    }
    if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
        WSACleanup();
        lasterror = WSAVERNOTSUPPORTED;
        return 1;
    }
    return 0;
}

int socklibcleanup(void)
{
    if (WSACleanup() != 0)
        return failed();
    return 0;
}

sockethandle sockopen(void)
{
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        fail();
        return invalidsocket;
    }
    return static_cast<sockethandle>(s);
}

// Windows Sockets takes the limit as a 4-byte count of milliseconds.
int socksettimeout(sockethandle s, int sending, int limitms)
{
    DWORD ms = static_cast<DWORD>(limitms);
    if (setsockopt(sock(s), SOL_SOCKET, sending ? SO_SNDTIMEO : SO_RCVTIMEO,
                   reinterpret_cast<const char *>(&ms), sizeof ms) != 0)
        return failed();
    return 0;
}

static struct sockaddr_in endpoint(const char *address, const char *port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(portnumber(port));
    a.sin_addr.s_addr = ipv4address(address);
    return a;
}

int sockbind(sockethandle s, const char *address, const char *port)
{
    struct sockaddr_in a = endpoint(address, port);
    if (bind(sock(s), reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0)
        return failed();
    return 0;
}

int sockconnect(sockethandle s, const char *address, const char *port)
{
    struct sockaddr_in a = endpoint(address, port);
    if (connect(sock(s), reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0)
        return failed();
    return 0;
}

// Windows reports the port-unreachable answer to a datagram as a reset on a
// later receive, on unconnected sockets too; SIO_UDP_CONNRESET turns that
// off, and SIO_UDP_NETRESET the same for an expired time to live.
int sockignorerefusals(sockethandle s)
{
    BOOL report = FALSE;
    DWORD returned = 0;
    if (WSAIoctl(sock(s), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0,
                 &returned, nullptr, nullptr) != 0)
        return failed();
    // Best effort: a system without it has nothing of the kind to report.
    WSAIoctl(sock(s), SIO_UDP_NETRESET, &report, sizeof report, nullptr, 0,
             &returned, nullptr, nullptr);
    return 0;
}

int socksetreceivebuffer(sockethandle s, int bytes)
{
    if (setsockopt(sock(s), SOL_SOCKET, SO_RCVBUF,
                   reinterpret_cast<const char *>(&bytes), sizeof bytes) != 0)
        return failed();
    return 0;
}

int sockshutdown(sockethandle s)
{
    if (shutdown(sock(s), SD_BOTH) != 0) {
        int error = WSAGetLastError();
        if (error == WSAENOTCONN)
            return 0;
        lasterror = error;
        return 1;
    }
    return 0;
}

int sockclose(sockethandle s)
{
    if (closesocket(sock(s)) != 0)
        return failed();
    return 0;
}

int socksend(sockethandle s, const char *data, int length)
{
    int n = send(sock(s), data, length, 0);
    return n == SOCKET_ERROR ? fail() : n;
}

int socksendto(sockethandle s, const char *data, int length,
               const peeraddress *address)
{
    int n = sendto(sock(s), data, length, 0,
                   reinterpret_cast<const struct sockaddr *>(address->bytes),
                   address->length);
    return n == SOCKET_ERROR ? fail() : n;
}

// Whether s has a datagram (or an error) pending, without waiting: 1, 0, or
// -1 when the check failed.
static int pending(sockethandle s)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock(s), &readable);
    struct timeval now;
    now.tv_sec = 0;
    now.tv_usec = 0;
    int n = select(0, &readable, nullptr, nullptr, &now);
    if (n == SOCKET_ERROR)
        return fail();
    return n > 0;
}

// Receives one pending datagram, its source into *from unless that is null.
// A datagram longer than the buffer fails with WSAEMSGSIZE: the buffer
// holds its first size bytes, the rest is gone, and -1 is returned.
static int tryreceive(sockethandle s, char *buffer, int size, peeraddress *from)
{
    int ready = pending(s);
    if (ready <= 0)
        return ready < 0 ? -1 : nothingpending;
    int length = peeraddresssize;
    int n = from ? recvfrom(sock(s), buffer, size, 0,
                            reinterpret_cast<struct sockaddr *>(from->bytes), &length)
                 : recv(sock(s), buffer, size, 0);
    if (n == SOCKET_ERROR)
        return fail();
    if (from)
        from->length = length;
    return n;
}

// Windows Sockets has no batch receive or send: one datagram per call.
int socktryrecvmany(sockethandle s, char *buffers, int size, int *lengths,
                    int count, peeraddress *lastfrom)
{
    (void)count;
    int n = tryreceive(s, buffers, size, lastfrom);
    if (n < 0)
        return n;
    lengths[0] = n;
    return 1;
}

int socksendmany(sockethandle s, const char *buffers, int size,
                 const int *lengths, int count, const peeraddress *address)
{
    (void)size;
    (void)count;
    int n = address ? socksendto(s, buffers, lengths[0], address)
                    : socksend(s, buffers, lengths[0]);
    return n < 0 ? -1 : 1;
}

// A socket with an error to report (a reset drawn by an earlier datagram)
// shows as readable, and its receive then gives the error.
int waitforreadable(waitset *set, int limitms)
{
    fd_set readable;
    FD_ZERO(&readable);
    for (int i = 0; i < set->count; i++)
        FD_SET(sock(set->sockets[i]), &readable);
    long seconds, microseconds;
    splitwaitlimit(limitms, &seconds, &microseconds);
    struct timeval limit;
    limit.tv_sec = seconds;
    limit.tv_usec = microseconds;
    // The first argument is ignored by Windows Sockets.
    if (select(0, &readable, nullptr, nullptr, limitms < 0 ? nullptr : &limit) ==
        SOCKET_ERROR)
        return failed();
    for (int i = 0; i < set->count; i++)
        set->ready[i] = FD_ISSET(sock(set->sockets[i]), &readable) != 0;
    return 0;
}

// The errors Windows gives a UDP socket for the ICMP answers to its
// datagrams: a reset (port unreachable) or refusal, an expired time to
// live, and host or network unreachable or down.
int lasterrorisnetworkanswer(void)
{
    switch (lasterror) {
    case WSAECONNRESET:
    case WSAECONNREFUSED:
    case WSAENETRESET:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAEHOSTDOWN:
        return 1;
    default:
        return 0;
    }
}

// The text as the system gives it: one line, which FormatMessage with the
// max-width mask usually ends with a blank. The system writes nothing into a
// buffer too small for the whole text, so it goes into one of the relay's
// size first and is cut to fit size.
int lasterrortext(char *buffer, int size)
{
    if (size <= 0)
        return 0;
    char text[errortextsize];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS |
                                 FORMAT_MESSAGE_MAX_WIDTH_MASK,
                             nullptr, static_cast<DWORD>(lasterror), 0, text,
                             sizeof text, nullptr);
    if (n == 0)
        return 0;
    strncpy(buffer, text, static_cast<size_t>(size) - 1);
    buffer[size - 1] = '\0';
    return 1;
}

std::uint32_t ipv4address(const char *text)
{
    return static_cast<std::uint32_t>(inet_addr(text));
}

FILE *openregularfile(const char *name)
{
    int file = _open(name, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (file < 0)
        return nullptr;
    struct _stat64 st;
    if (_fstat64(file, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        _close(file);
        return nullptr;
    }
    FILE *stream = _fdopen(file, "rb");
    if (stream == nullptr)
        _close(file);
    return stream;
}

// _O_EXCL makes the name fail when anything, a link included, has it; the
// file is opened sharing reads and writes, and is not inherited.
int createnewfile(const char *name, int *exists)
{
    *exists = 0;
    int file = _open(name, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY |
                               _O_NOINHERIT,
                     _S_IREAD | _S_IWRITE);
    if (file < 0)
        *exists = errno == EEXIST;
    return file;
}

int filewriteat(int file, const char *data, int length, long long offset)
{
    if (_lseeki64(file, offset, SEEK_SET) != offset)
        return 1;
    int done = 0;
    while (done < length) {
        int n = _write(file, data + done, static_cast<unsigned int>(length - done));
        if (n <= 0)
            return 1;
        done += n;
    }
    return 0;
}

int filecut(int file, long long length)
{
    return _chsize_s(file, length) == 0 ? 0 : 1;
}

int fileclose(int file)
{
    return _close(file) == 0 ? 0 : 1;
}
