// What the metrics endpoint's own files share, and its tests: the reading
// of a request's head and the answer it gets (request.cpp: parserequest,
// answerrequest, formatresponse), and the TCP primitives of the platform
// (endpoint_linux.cpp or endpoint_windows.cpp). responder.cpp serves the
// connections with them.
#ifndef DGRELAY_METRICSPARTS_H
#define DGRELAY_METRICSPARTS_H

#include "metrics.h"

enum {
    requestsize = 8192,  // a request's head, at most: one that does not
                         // fit is refused, never read further
    responseheadsize = 512,  // the head of any response
    maxconnections = 64,     // connections served at once
    maxpollentries = maxconnections + 2,  // and the wake-up and the listener
};

// Where the reading of a request's head stands.
enum requestoutcome {
    requestincomplete = 0,  // well formed so far, but not ended yet
    requestcomplete = 1,    // a whole head, well formed
    requestbad = 2,         // malformed: no more bytes can mend it
};

// The methods the endpoint tells apart.
enum requestmethod { methodget, methodhead, methodother };

// What a Content-Length field says of the body.
enum bodylength {
    lengthnone,      // no Content-Length
    lengthzero,      // no body
    lengthpositive,  // a body
    lengthinvalid,   // not a number, or fields that disagree
};

// A request's head as it is read. Zeroed before the first byte of a
// request; parserequest carries it on from call to call. Offsets are into
// the request's bytes.
struct requestparse {
    requestoutcome outcome;
    int state;        // where the scan stands (request.cpp's own)
    int scanned;      // bytes looked at so far
    int matched;      // characters of the version matched
    int linestart;    // where the request line begins (after empty lines)
    int methodend;    // the method: [linestart, methodend)
    int targetstart;  // the request target: [targetstart, targetend)
    int targetend;
    int fieldsstart;  // the first header line
    int headlength;   // complete: the head's bytes, its empty line too
    // Read from the complete head:
    requestmethod method;
    int major, minor;  // the HTTP version
    int pathstart;     // the target's path, without the query:
    int pathlength;    // [pathstart, pathstart + pathlength)
    int targetbad;     // a target that is neither a path nor an
                       // absolute URL (nor "*")
    int hosts;         // Host fields
    int hostbad;       // a Host field with a character no host has
    bodylength contentlength;
    int transferencoding;  // a Transfer-Encoding field: a body follows
};

// Reads the bytes of a request's head, data[0, length), from where the
// last call with the same *p stopped (each call sees every byte so far,
// the new ones after them). A byte at a time or all at once, the outcome is
// the same. Returns p->outcome; once it is complete or bad, more bytes
// change nothing.
requestoutcome parserequest(const char *data, int length, requestparse *p);

// What a request is answered with.
enum answerbody {
    bodynone,     // a status of its own, with its reason as the text
    bodymetrics,  // the counters, in the Prometheus text format
    bodyhealth,   // "ok\n"
};
struct requestanswer {
    int status;       // 0: no answer yet (read more); else the HTTP status
    answerbody body;
    int headonly;     // HEAD: the response's head alone
};

// The answer to the request read so far into data (p as parserequest left
// it): none while it is incomplete and there is still room (full 0);
// 431 when it is incomplete in a full buffer; 400 for a malformed one, a
// target that is no path, a Host missing from an HTTP/1.1 request or given
// twice, or a Content-Length that is no number or is given with a
// Transfer-Encoding; 505 for an HTTP version other than 1.x; 413 for one
// with a body (never read); then by path (the query aside): /metrics and
// /healthz answer GET and HEAD (200) and no other method (405), every other
// path is 404.
requestanswer answerrequest(const char *data, const requestparse *p, int full);

// Writes the whole response to answer a (with body, bodylength bytes, for
// a status 200 that has one) into out (size bytes): the status line, the
// Content-Type, Content-Length and Connection: close (and Allow for 405),
// then the body unless a->headonly. Returns its length, or -1 when it does
// not fit.
int formatresponse(const requestanswer *a, const char *body, int bodylength, char *out,
                   int size);

// TCP, on the platform.

// What endpointpoll waits for on a socket, and what it found.
enum pollwant {
    wantread = 1,     // readable (or closed, or failed)
    wantwrite = 2,    // writable (or failed)
    wanthangup = 4,   // the peer has closed its side (where the platform
                      // tells it without a read; elsewhere nothing)
};
enum pollready { readyread = 1, readywrite = 2, readyhangup = 4 };
struct pollentry {
    sockethandle s;
    int want;   // pollwant flags
    int ready;  // pollready flags, set by endpointpoll
};

// endpointreceive's results besides a count of bytes.
enum { receiveclosed = 0, receivelater = -1, receivefailed = -2 };

// A TCP socket of at's family, bound to it and listening, that never
// waits: an IPv6 one serves IPv6 only unless at is the any-address "::";
// a port in TIME_WAIT is taken again, a port another socket listens on is
// not. Returns it, or invalidsocket with the error kept (sockkeeperror).
sockethandle endpointlisten(const peeraddress *at);
// A connection that waits on listener, as a socket that never waits; or
// invalidsocket, with *failed 0 when none waits, 1 when the accept failed
// (no descriptor left, ...).
sockethandle endpointaccept(sockethandle listener, int *failed);
// Receives up to size bytes. Returns how many, receiveclosed when the
// peer has closed its side, receivelater when there is nothing yet, or
// receivefailed.
int endpointreceive(sockethandle s, char *buffer, int size);
// Sends up to length bytes without waiting. Returns how many the system
// took (0: none now), or -1 when the connection failed.
int endpointsend(sockethandle s, const char *data, int length);
// Whether bytes wait unread on s (1 when it cannot tell).
int endpointunread(sockethandle s);
// Ends the sending side: the peer reads the end after what was sent.
void endpointshutdown(sockethandle s);
// Closes a socket of the endpoint.
void endpointclose(sockethandle s);
// Waits until one of count (at most maxpollentries) sockets is ready as its entry wants, for at
// most limitms (negative: without limit), and sets each entry's ready.
// Returns how many are ready (0 too when a signal broke the wait), or -1
// when the wait failed.
int endpointpoll(pollentry *entries, int count, int limitms);

// The responder's wake-up: a socket (or a descriptor endpointpoll waits on
// as one) that endpointwake makes readable from any thread, until
// endpointwakedrain. endpointwakeopen returns it, or invalidsocket; one
// at a time, process-wide.
sockethandle endpointwakeopen(void);
void endpointwake(void);
void endpointwakedrain(void);
void endpointwakeclose(void);

#endif
