// The platform-independent half of the socket layer and the server driver.
#include "net.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// Process-wide state of the socket layer.
char errortext[errortextsize];

enum {
    endpointlimitms = 10000,  // send/receive limit of the relay's endpoints
    driverwaitms = 10000,     // the driver's wait step, and its socket limits
};

static const char nosystemtext[] = "FormatMessage failed. ";

// A printf-style function on purpose: every message is a printf format,
// checked by the compiler through the format attribute in net.h.
void consoleprint(const char *format, ...)  // NOLINT(cert-dcl50-cpp)
{
    char line[consolelinesize];
    va_list arguments;
    va_start(arguments, format);
    int n = vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (n < 0)
        return;
    if (n >= static_cast<int>(sizeof line))
        n = static_cast<int>(sizeof line) - 1;
    consolewrite(line, n);
}

int parseint32(const char *text, int *value)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    // The classic locale's white space, as the C library's conversions skip it.
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    int negative = 0;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (*p < '0' || *p > '9')
        return 0;
    // Accumulate the magnitude, stopping at one past INT_MAX so the sum can
    // neither overflow nor lose the side of the limit it went past.
    long long magnitude = 0;
    const long long cap = static_cast<long long>(INT_MAX) + 1;
    for (; *p >= '0' && *p <= '9'; p++) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > cap)
            magnitude = cap;
    }
    long long result = negative ? -magnitude : magnitude;
    if (result > INT_MAX)
        result = INT_MAX;
    *value = static_cast<int>(result);
    return 1;
}

unsigned short portnumber(const char *text)
{
    int value = 0;
    parseint32(text, &value);
    return static_cast<unsigned short>(static_cast<unsigned int>(value) & 0xffffu);
}

void splitwaitlimit(int limitms, long *seconds, long *microseconds)
{
    *seconds = limitms / 1000;
    *microseconds = static_cast<long>(limitms % 1000) * 1000;
}

int setsockettimeouts(sockethandle s, int limitms)
{
    if (socksettimeout(s, 1, limitms) != 0) {
        consoleprint("setsockopt() failed.\n");
        return 1;
    }
    if (socksettimeout(s, 0, limitms) != 0) {
        consoleprint("setsockopt() failed.\n");
        return 1;
    }
    return 0;
}

// The shared steps of initudpserver and initudpclient; connecting selects
// connect over bind. On failure the socket is closed without a shutdown and
// the library start-up given back, both silently.
static int initudpendpoint(sockethandle *out, const char *address,
                           const char *port, int limitms, int connecting)
{
    if (socklibstartup() != 0) {
        consoleprint("WSAStartup() failed.\n");
        return 1;
    }
    *out = sockopen();
    if (*out == invalidsocket) {
        consoleprint("socket() failed.\n");
        socklibcleanup();
        return 1;
    }
    if (setsockettimeouts(*out, limitms) != 0) {
        consoleprint("setsockettimeouts() failed.\n");
        sockclose(*out);
        socklibcleanup();
        return 1;
    }
    int failed = connecting ? sockconnect(*out, address, port)
                            : sockbind(*out, address, port);
    if (failed) {
        consoleprint(connecting ? "connect() failed.\n" : "bind() failed.\n");
        sockclose(*out);
        socklibcleanup();
        return 1;
    }
    return 0;
}

int initudpserver(sockethandle *out, const char *address, const char *port,
                  int limitms)
{
    return initudpendpoint(out, address, port, limitms, 0);
}

int initudpclient(sockethandle *out, const char *address, const char *port)
{
    return initudpendpoint(out, address, port, endpointlimitms, 1);
}

int waitforclient(sockethandle s, sockethandle *clientout, int limitms)
{
    *clientout = invalidsocket;
    waitset set;
    set.count = 1;
    set.sockets[0] = s;
    // Here a limit of 0 means no limit at all.
    if (waitforreadable(&set, limitms == 0 ? -1 : limitms) != 0) {
        consoleprint("select() failed.\n");
        return 1;
    }
    if (!set.ready[0]) {
        consoleprint("select() timed out.\n");
        return 2;
    }
    consoleprint("Accepted connection.\n");
    *clientout = s;
    return 0;
}

// The send loop of senddata, senddataunread and senddatato. A datagram
// socket sends all or nothing, so the loop runs once unless the platform
// reports a partial send; a length of 0 sends one empty datagram.
static int sendall(sockethandle s, const char *data, int length,
                   const peeraddress *to, int tolerant, const char *failed,
                   const char *timedout)
{
    int sent = 0;
    do {
        int n = to ? socksendto(s, data + sent, length - sent, to)
                   : socksend(s, data + sent, length - sent);
        // The network's answer to an earlier datagram is reported by the
        // next send, which then has not sent its own datagram, and is
        // cleared by the report: send it again. An error that comes back on
        // every try is this send's own.
        for (int tries = 1; n < 0 && tolerant && lasterrorisnetworkanswer() &&
                            tries < answertries;
             tries++)
            n = socksend(s, data + sent, length - sent);
        if (n < 0) {
            consoleprint("%s", failed);
            return 1;
        }
        if (n == 0 && length > 0) {
            consoleprint("%s", timedout);
            return 2;
        }
        sent += n;
    } while (sent < length);
    return 0;
}

int senddata(sockethandle s, const char *data, int length)
{
    return sendall(s, data, length, nullptr, 0, "send() failed.\n",
                   "send() timed out.\n");
}

int senddataunread(sockethandle s, const char *data, int length)
{
    return sendall(s, data, length, nullptr, 1, "send() failed.\n",
                   "send() timed out.\n");
}

// The batch loop of senddatamany, senddataunreadmany and senddatatomany.
static int sendbatch(sockethandle s, const char *buffers, int size,
                     const int *lengths, int count, const peeraddress *to,
                     int tolerant, int *sent)
{
    *sent = 0;
    while (*sent < count) {
        const char *next = buffers + static_cast<size_t>(*sent) * size;
        int n = socksendmany(s, next, size, lengths + *sent, count - *sent, to);
        if (n < 0) {
            // The network's answer to an earlier datagram: this one then
            // goes the way of senddataunread. Any other failure ends the
            // sending. (A failure after the first datagram of a call is not
            // reported by that call: the next call starts with the datagram
            // and meets it.)
            if (!tolerant || !lasterrorisnetworkanswer()) {
                consoleprint(to ? "sendto() failed.\n" : "send() failed.\n");
                return 1;
            }
            int result = senddataunread(s, next, lengths[*sent]);
            if (result != 0)
                return result;
            n = 1;
        }
        *sent += n;
    }
    return 0;
}

int senddatamany(sockethandle s, const char *buffers, int size,
                 const int *lengths, int count, int *sent)
{
    return sendbatch(s, buffers, size, lengths, count, nullptr, 0, sent);
}

int senddataunreadmany(sockethandle s, const char *buffers, int size,
                       const int *lengths, int count, int *sent)
{
    return sendbatch(s, buffers, size, lengths, count, nullptr, 1, sent);
}

int senddatatomany(sockethandle s, const char *buffers, int size,
                   const int *lengths, int count, const peeraddress *address,
                   int *sent)
{
    return sendbatch(s, buffers, size, lengths, count, address, 0, sent);
}

int senddatato(sockethandle s, const char *data, int length,
               const peeraddress *address)
{
    return sendall(s, data, length, address, 0, "sendto() failed.\n",
                   "sendto() timed out.\n");
}

int closeclientsocket(sockethandle s)
{
    if (sockshutdown(s) != 0)
        consoleprint("shutdown() failed.\n");
    if (sockclose(s) != 0) {
        consoleprint("closesocket() failed.\n");
        return 1;
    }
    return 0;
}

int releaseudpserver(sockethandle s)
{
    if (closeclientsocket(s) != 0)
        return 1;
    return socklibcleanup() != 0 ? 1 : 0;
}

int releaseudpclient(sockethandle s)
{
    return releaseudpserver(s);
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

int isownaddress(const char *address)
{
    // Network order in memory whatever the host's order: the first byte is
    // the first number of the dotted form.
    std::uint32_t a = ipv4address(address);
    unsigned char first = reinterpret_cast<const unsigned char *>(&a)[0];
    if (a == 0 || first == 127)
        return 1;
    // Only an address of this host can be bound.
    if (socklibstartup() != 0)
        return 0;
    sockethandle s = sockopen();
    int own = s != invalidsocket && sockbind(s, address, "0") == 0;
    if (s != invalidsocket)
        sockclose(s);
    socklibcleanup();
    return own;
}

int runudpserver(const char *port, clienthandler handler, void *userdata)
{
    sockethandle bound = invalidsocket;
    sockethandle client = invalidsocket;
    if (initudpserver(&bound, "0.0.0.0", port, driverwaitms) != 0)
        return 1;
    for (;;) {
        int waited = waitforclient(bound, &client, driverwaitms);
        if (waited == 2)
            continue;
        if (waited == 1) {
            releaseudpserver(bound);
            return 1;
        }
        break;
    }
    if (handler(client, userdata) != 0)
        consoleprint("Error while communicating with the client.\n");
    // The client socket is the bound socket itself: once it is closed there
    // is nothing left to serve. The library start-up stays taken.
    if (closeclientsocket(client) != 0) {
        releaseudpserver(bound);
        return 1;
    }
    return 1;
}
