// libFuzzer target: the metrics endpoint's reading of a request's head and
// its answer. The same bytes must give the same outcome, answer and head
// length read whole, a byte at a time, or in pieces; an outcome reached on
// a prefix must be the one of the whole (no later byte changes a decision);
// a complete head must end at the first empty line after the request line,
// as a plain search finds it, with its path inside it; and the response to
// the answer must be a whole HTTP/1.1 response whose Content-Length is its
// body's.
#include "metrics/metricsparts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Reports a broken invariant and aborts, so that libFuzzer keeps the input.
static void check(bool ok, const char *what)
{
    if (ok)
        return;
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
}

// Reads data in pieces that end at each of the cuts (ascending), then the
// rest.
static requestparse readinpieces(const char *data, int length, const int *cuts, int count)
{
    requestparse p = requestparse();
    for (int i = 0; i < count; i++)
        parserequest(data, cuts[i], &p);
    parserequest(data, length, &p);
    return p;
}

// Where a head of data ends by a plain search: past empty lines before
// the request line, the end of the first empty line after it; -1 when
// there is none.
static int referenceheadend(const char *data, int length)
{
    int i = 0;
    while (i < length && (data[i] == '\n' || (data[i] == '\r' && i + 1 < length &&
                                              data[i + 1] == '\n')))
        i += data[i] == '\r' ? 2 : 1;
    for (; i < length; i++) {
        if (data[i] != '\n')
            continue;
        if (i + 1 < length && data[i + 1] == '\n')
            return i + 2;
        if (i + 2 < length && data[i + 1] == '\r' && data[i + 2] == '\n')
            return i + 3;
    }
    return -1;
}

static bool samereading(const requestparse &a, const requestparse &b)
{
    return a.outcome == b.outcome && a.headlength == b.headlength && a.method == b.method &&
           a.pathstart == b.pathstart && a.pathlength == b.pathlength &&
           a.major == b.major && a.minor == b.minor && a.hosts == b.hosts &&
           a.contentlength == b.contentlength && a.transferencoding == b.transferencoding;
}

static bool isknownstatus(int status)
{
    static const int known[] = {0, 200, 400, 404, 405, 413, 431, 505};
    for (int k : known)
        if (status == k)
            return true;
    return false;
}

// Checks the response to a: its status line, the end of its head, and a
// Content-Length that is the length of the body it carries.
static void checkresponse(const requestanswer &a)
{
    static const char body[] = "dgrelay_build_info{version=\"x\"} 1\n";
    int bodylength = static_cast<int>(sizeof body) - 1;
    char out[responseheadsize + sizeof body];
    int n = formatresponse(&a, body, bodylength, out, static_cast<int>(sizeof out));
    check(n > 0, "a response fits in its head's room and the body");
    std::string text(out, static_cast<size_t>(n));
    char status[32];
    snprintf(status, sizeof status, "HTTP/1.1 %d ", a.status);
    check(text.compare(0, strlen(status), status) == 0, "the status line comes first");
    size_t head = text.find("\r\n\r\n");
    check(head != std::string::npos, "the head ends with an empty line");
    check(text.find("Connection: close\r\n") < head, "every response closes");
    size_t field = text.find("Content-Length: ");
    check(field < head, "every response has a Content-Length");
    long length = strtol(text.c_str() + field + 16, nullptr, 10);
    long carried = static_cast<long>(text.size() - head - 4);
    if (a.headonly)
        check(carried == 0, "a response to HEAD carries no body");
    else
        check(length == carried, "Content-Length is the body's length");
    if (a.status == 200 && a.body == bodymetrics)
        check(length == bodylength, "the counters are the body");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    int length = size < static_cast<size_t>(requestsize) ? static_cast<int>(size) : requestsize;
    const char *data = reinterpret_cast<const char *>(bytes);

    requestparse whole = readinpieces(data, length, nullptr, 0);
    check(whole.scanned <= length, "no byte past the end is read");

    // A byte at a time.
    requestparse single = requestparse();
    for (int i = 1; i <= length; i++)
        parserequest(data, i, &single);
    check(samereading(single, whole), "a byte at a time reads as whole");

    // In pieces, cut where the bytes themselves say.
    int cuts[8];
    int count = 0;
    for (int i = 0; i < 8 && length > 1; i++) {
        int cut = 1 + (bytes[(i * 131) % length] * 257 + i * 977) % (length - 1);
        if (count == 0 || cut > cuts[count - 1])
            cuts[count++] = cut;
    }
    check(samereading(readinpieces(data, length, cuts, count), whole),
          "in pieces reads as whole");

    // A decision on a prefix is the decision of the whole.
    for (int i = 0; i < count; i++) {
        requestparse prefix = readinpieces(data, cuts[i], nullptr, 0);
        if (prefix.outcome != requestincomplete)
            check(samereading(prefix, whole), "a prefix's decision stands");
    }

    int end = referenceheadend(data, length);
    if (whole.outcome == requestcomplete) {
        check(whole.headlength == end, "a head ends at the first empty line");
        check(whole.targetbad || (whole.pathstart >= whole.targetstart &&
                                  whole.pathstart + whole.pathlength <= whole.targetend),
              "the path lies in the target");
        check(whole.targetend < whole.headlength, "the target lies in the head");
    } else if (whole.outcome == requestincomplete) {
        check(end < 0, "an empty line after the request line ends the head");
    }

    for (int full = 0; full <= 1; full++) {
        requestanswer a = answerrequest(data, &whole, full);
        check(isknownstatus(a.status), "the status is one of the endpoint's");
        check((a.status == 0) == (whole.outcome == requestincomplete && !full),
              "only a head still to end, with room left, waits");
        check(a.status != 200 || a.body != bodynone, "a 200 has a body");
        if (a.status != 0)
            checkresponse(a);
    }
    return 0;
}
