// A request's head, read a byte at a time by a small state machine (so a
// head that comes in pieces costs no more than one that comes whole), the
// answer it gets, and the response that carries the answer. Pure: bytes in,
// outcome and answer out, nothing else touched.
#include "metricsparts.h"

#include <cstdio>
#include <cstring>

// Where the scan of a head stands: the request line's parts, then each
// field line, then the empty line that ends the head.
enum scanstate {
    scanstart,      // before the request line (empty lines are passed over)
    scanstartcr,    // a CR of such an empty line
    scanmethod,
    scantarget,
    scanversion,
    scanlinecr,     // the CR after the version
    scanfieldstart, // a field line begins, or the empty line that ends the head
    scanname,
    scanvalue,
    scanvaluecr,
    scanendcr,      // the CR of the empty line that ends the head
};

enum {
    maxcontentlength = 1000000000,  // a Content-Length is counted up to here
};

static const char versionprefix[] = "HTTP/";
enum { versionprefixlength = 5, versionlength = 8 };  // "HTTP/1.1"

// A token's character (a method, a field's name).
static int istoken(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return 1;
    return c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// A visible ASCII character, as a request target is made of.
static int isvisible(unsigned char c)
{
    return c > ' ' && c < 0x7f;
}

// A character of a field's value: visible, blank, or beyond ASCII.
static int isvaluechar(unsigned char c)
{
    return isvisible(c) || c == ' ' || c == '\t' || c >= 0x80;
}

// A character of a Host field's value: of a host name, an IPv4 or a
// bracketed IPv6 address (a zone too), and a port.
static int ishostchar(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return 1;
    return c != '\0' && strchr("-._~!$&'()*+,;=:[]%", c) != nullptr;
}

static unsigned char lower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Whether data[0, length) is name, in any case.
static int sameword(const char *data, int length, const char *name)
{
    if (static_cast<size_t>(length) != strlen(name))
        return 0;
    for (int i = 0; i < length; i++)
        if (lower(static_cast<unsigned char>(data[i])) != static_cast<unsigned char>(name[i]))
            return 0;
    return 1;
}

// The method of bytes [0, length) of the request line.
static requestmethod methodof(const char *data, int length)
{
    if (length == 3 && memcmp(data, "GET", 3) == 0)
        return methodget;
    if (length == 4 && memcmp(data, "HEAD", 4) == 0)
        return methodhead;
    return methodother;
}

// Reads the target: an origin-form path, an absolute URL (http or https,
// with a host), or "*"; sets the path without its query, or targetbad.
static void readtarget(const char *data, requestparse *p)
{
    const char *t = data + p->targetstart;
    int length = p->targetend - p->targetstart;
    if (memchr(t, '#', static_cast<size_t>(length)) != nullptr) {
        p->targetbad = 1;
        return;
    }
    int from = 0;
    if (length == 1 && t[0] == '*') {
        p->pathstart = p->targetstart;
        p->pathlength = 1;
        return;
    }
    if (t[0] != '/') {
        int scheme = 0;
        if (length > 7 && sameword(t, 7, "http://"))
            scheme = 7;
        else if (length > 8 && sameword(t, 8, "https://"))
            scheme = 8;
        if (scheme == 0) {
            p->targetbad = 1;
            return;
        }
        from = scheme;
        while (from < length && t[from] != '/' && t[from] != '?')
            from++;
        if (from == scheme) {
            p->targetbad = 1;
            return;
        }
    }
    int end = from;
    while (end < length && t[end] != '?')
        end++;
    p->pathstart = p->targetstart + from;
    p->pathlength = end - from;
}

// Reads one field line, data[from, end) without its line end, into the
// facts that the answer looks at.
static void readfield(const char *data, int from, int end, requestparse *p,
                      long long *lengthvalue)
{
    const char *colon = static_cast<const char *>(memchr(data + from, ':',
                                                         static_cast<size_t>(end - from)));
    int namelength = static_cast<int>(colon - (data + from));
    int value = static_cast<int>(colon - data) + 1;
    int valueend = end;
    while (value < valueend && (data[value] == ' ' || data[value] == '\t'))
        value++;
    while (valueend > value && (data[valueend - 1] == ' ' || data[valueend - 1] == '\t'))
        valueend--;
    if (sameword(data + from, namelength, "host")) {
        p->hosts++;
        for (int i = value; i < valueend; i++)
            if (!ishostchar(static_cast<unsigned char>(data[i])))
                p->hostbad = 1;
    } else if (sameword(data + from, namelength, "content-length")) {
        long long n = 0;
        int digits = value < valueend;
        for (int i = value; i < valueend && digits; i++) {
            unsigned char c = static_cast<unsigned char>(data[i]);
            digits = c >= '0' && c <= '9';
            if (digits && n < maxcontentlength)
                n = n * 10 + (c - '0');
        }
        // A second field must say the same.
        if (!digits || (p->contentlength != lengthnone && n != *lengthvalue)) {
            p->contentlength = lengthinvalid;
        } else if (p->contentlength == lengthnone) {
            p->contentlength = n > 0 ? lengthpositive : lengthzero;
            *lengthvalue = n;
        }
    } else if (sameword(data + from, namelength, "transfer-encoding")) {
        p->transferencoding = 1;
    }
}

// Reads the facts of a complete head: the target, and the fields.
static void readhead(const char *data, requestparse *p)
{
    readtarget(data, p);
    long long lengthvalue = 0;
    int from = p->fieldsstart;
    while (from < p->headlength) {
        const char *lf = static_cast<const char *>(
            memchr(data + from, '\n', static_cast<size_t>(p->headlength - from)));
        int next = static_cast<int>(lf - data) + 1;
        int end = next - 1;
        if (end > from && data[end - 1] == '\r')
            end--;
        if (end == from)
            break;  // the empty line
        readfield(data, from, end, p, &lengthvalue);
        from = next;
    }
}

// The scan of one byte at i. Returns the outcome after it.
static requestoutcome scanbyte(const char *data, int i, requestparse *p)
{
    unsigned char c = static_cast<unsigned char>(data[i]);
    switch (p->state) {
    case scanstart:
        if (c == '\r') {
            p->state = scanstartcr;
        } else if (c == '\n') {
        } else if (istoken(c)) {
            p->linestart = i;
            p->state = scanmethod;
        } else {
            return requestbad;
        }
        return requestincomplete;
    case scanstartcr:
        if (c != '\n')
            return requestbad;
        p->state = scanstart;
        return requestincomplete;
    case scanmethod:
        if (c == ' ') {
            p->methodend = i;
            p->method = methodof(data + p->linestart, i - p->linestart);
            p->targetstart = i + 1;
            p->state = scantarget;
        } else if (!istoken(c)) {
            return requestbad;
        }
        return requestincomplete;
    case scantarget:
        if (c == ' ' && i > p->targetstart) {
            p->targetend = i;
            p->matched = 0;
            p->state = scanversion;
        } else if (!isvisible(c)) {
            return requestbad;
        }
        return requestincomplete;
    case scanversion:
        if (p->matched < versionprefixlength) {
            if (c != static_cast<unsigned char>(versionprefix[p->matched]))
                return requestbad;
        } else if (p->matched == versionprefixlength || p->matched == versionprefixlength + 2) {
            if (c < '0' || c > '9')
                return requestbad;
            if (p->matched == versionprefixlength)
                p->major = c - '0';
            else
                p->minor = c - '0';
        } else if (p->matched == versionprefixlength + 1) {
            if (c != '.')
                return requestbad;
        } else if (c == '\r') {
            p->state = scanlinecr;
        } else if (c == '\n') {
            p->fieldsstart = i + 1;
            p->state = scanfieldstart;
        } else {
            return requestbad;
        }
        if (p->matched < versionlength)
            p->matched++;
        return requestincomplete;
    case scanlinecr:
    case scanvaluecr:
        if (c != '\n')
            return requestbad;
        if (p->state == scanlinecr)
            p->fieldsstart = i + 1;
        p->state = scanfieldstart;
        return requestincomplete;
    case scanfieldstart:
        if (c == '\r') {
            p->state = scanendcr;
            return requestincomplete;
        }
        if (c == '\n') {
            p->headlength = i + 1;
            return requestcomplete;
        }
        // A line that begins with a blank would continue the one before
        // (obsolete folding): refused, as anything else that is no name.
        if (!istoken(c))
            return requestbad;
        p->state = scanname;
        return requestincomplete;
    case scanname:
        if (c == ':')
            p->state = scanvalue;
        else if (!istoken(c))
            return requestbad;  // a blank before the colon too
        return requestincomplete;
    case scanvalue:
        if (c == '\r')
            p->state = scanvaluecr;
        else if (c == '\n')
            p->state = scanfieldstart;
        else if (!isvaluechar(c))
            return requestbad;
        return requestincomplete;
    case scanendcr:
        if (c != '\n')
            return requestbad;
        p->headlength = i + 1;
        return requestcomplete;
    default:
        return requestbad;
    }
}

requestoutcome parserequest(const char *data, int length, requestparse *p)
{
    if (p->outcome != requestincomplete)
        return p->outcome;
    while (p->outcome == requestincomplete && p->scanned < length) {
        p->outcome = scanbyte(data, p->scanned, p);
        p->scanned++;
    }
    // The facts are read once, from the whole head, when it ends.
    if (p->outcome == requestcomplete)
        readhead(data, p);
    return p->outcome;
}

requestanswer answerrequest(const char *data, const requestparse *p, int full)
{
    requestanswer a = {0, bodynone, 0};
    // The method is known once the request line has its first blank; a
    // response to HEAD never has a body, whatever its status.
    a.headonly = p->methodend > 0 && p->method == methodhead;
    if (p->outcome == requestbad) {
        a.status = 400;
        return a;
    }
    if (p->outcome == requestincomplete) {
        if (full)
            a.status = 431;
        return a;
    }
    if (p->major != 1) {
        a.status = 505;
        return a;
    }
    int http11 = p->minor >= 1;
    if (p->targetbad || p->hostbad || p->hosts > 1 || (http11 && p->hosts == 0) ||
        p->contentlength == lengthinvalid ||
        (p->transferencoding && p->contentlength != lengthnone)) {
        a.status = 400;
        return a;
    }
    if (p->transferencoding || p->contentlength == lengthpositive) {
        a.status = 413;
        return a;
    }
    const char *path = data + p->pathstart;
    answerbody body = bodynone;
    if (p->pathlength == 8 && memcmp(path, "/metrics", 8) == 0)
        body = bodymetrics;
    else if (p->pathlength == 8 && memcmp(path, "/healthz", 8) == 0)
        body = bodyhealth;
    if (body == bodynone) {
        a.status = 404;
        return a;
    }
    if (p->method == methodother) {
        a.status = 405;
        return a;
    }
    a.status = 200;
    a.body = body;
    return a;
}

// The reason phrase of a status.
static const char *reasonof(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Content Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Internal Server Error";
    }
}

static const char metricstype[] = "text/plain; version=0.0.4; charset=utf-8";
static const char texttype[] = "text/plain; charset=utf-8";
static const char healthtext[] = "ok\n";

int formatresponse(const requestanswer *a, const char *body, int bodylength, char *out,
                   int size)
{
    const char *reason = reasonof(a->status);
    // A status of its own says its reason as the text.
    char reasontext[64];
    const char *type = texttype;
    if (a->status == 200 && a->body == bodymetrics) {
        type = metricstype;
    } else if (a->status == 200 && a->body == bodyhealth) {
        body = healthtext;
        bodylength = static_cast<int>(sizeof healthtext) - 1;
    } else {
        bodylength = snprintf(reasontext, sizeof reasontext, "%s\n", reason);
        body = reasontext;
    }
    int head = snprintf(out, static_cast<size_t>(size),
                        "HTTP/1.1 %d %s\r\n"
                        "Content-Type: %s\r\n"
                        "Content-Length: %d\r\n"
                        "%s"
                        "Connection: close\r\n"
                        "\r\n",
                        a->status, reason, type, bodylength,
                        a->status == 405 ? "Allow: GET, HEAD\r\n" : "");
    if (head < 0 || head >= size)
        return -1;
    if (a->headonly)
        return head;
    if (bodylength > size - head)
        return -1;
    memcpy(out + head, body, static_cast<size_t>(bodylength));
    return head + bodylength;
}
