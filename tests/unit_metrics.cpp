// The metrics endpoint's requests: what each head is answered with, read
// whole, a byte at a time and in two pieces at every split (the same
// answer every way); where a head ends; a head that fills the buffer; and
// the responses' bytes.
#include "metrics/metricsparts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row of the table below. The members are filled in the order they stand, so a row may stop
// early: one that gives just name, head and status expects bodynone, headonly 0 and no bytes after
// the head. Any member added in front of the defaulted ones would shift every row.
struct requestcase {
    const char *name;
    std::string head;   // the request's bytes
    int status;         // the answer's status; 0: none yet (read more)
    // Checked against the answer for status 200 alone; rows with another status leave it at
    // bodynone.
    answerbody body = bodynone;
    // 1 for the HEAD rows, refused ones included: "headnotfound" (404) and "headwithbody" (413)
    // expect it as much as "head" (200) does.
    int headonly = 0;
    std::string after = "";  // bytes after the head (a body, a second
                             // request), which the head must not take
};

// GoogleTest finds this by the argument's type, so it has to stay in the same namespace as
// requestcase. A failing case is then shown by its name rather than by its raw bytes.
void PrintTo(const requestcase &c, std::ostream *os)
{
    *os << c.name;
}

// Carries its own line end, so further fields can be joined straight onto it, as in host + "X-A:
// 1\r\n".
const std::string host = "Host: 127.0.0.1:9100\r\n";

// A request for target with the fields, HTTP/1.1 with a Host unless the
// fields say otherwise.
std::string get(const std::string &target, const std::string &fields = host,
                const std::string &method = "GET", const std::string &version = "HTTP/1.1")
{
    // Every field in fields must bring its own "\r\n"; the last "\r\n" here is the empty line that
    // ends the head. With no fields, get("/metrics", "") gives "GET /metrics HTTP/1.1\r\n\r\n", a
    // complete head without a Host.
    return method + " " + target + " " + version + "\r\n" + fields + "\r\n";
}

// Reads data as the responder does, in pieces that end at each of cuts
// (then the rest), and answers it with the buffer not full.
requestanswer answerinpieces(const std::string &data, const std::vector<size_t> &cuts,
                             requestparse *p)
{
    *p = requestparse();
    // Each cut is a length counted from the start of data, not the size of a piece: the parser is
    // handed the same buffer again with more of it filled, and p carries its state from call to
    // call. The cuts must therefore ascend. A cut of 0 is a call with no bytes yet.
    for (size_t cut : cuts)
        parserequest(data.data(), static_cast<int>(cut), p);
    // Without cuts this is the one call, which reads the data whole. It is also made when an
    // earlier piece already completed or refused the request, so a further call must not change
    // that outcome.
    parserequest(data.data(), static_cast<int>(data.size()), p);
    // The 0 says that the buffer still has room, so a head that has not ended gets status 0 and
    // not 431.
    return answerrequest(data.data(), p, 0);
}

// Needs no set-up: each read starts from a fresh requestparse, and no state passes between cases.
class requestcases : public testing::TestWithParam<requestcase> {};

// The rows also fix which fault wins when several apply. A POST to an unknown path is 404, not
// 405; a POST with a body is 413, not 405; a Content-Length beside chunked is 400, not 413.
// Repeated lengths are compared by value: 5 and 05 agree (413), 0 and 5 do not (400). Rows with a
// zero byte give the string's length, since a plain literal would stop at that byte. The names
// become parts of the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    heads, requestcases,
    testing::Values(
        // Served.
        requestcase{"metrics", get("/metrics"), 200, bodymetrics},
        requestcase{"health", get("/healthz"), 200, bodyhealth},
        requestcase{"head", get("/metrics", host, "HEAD"), 200, bodymetrics, 1},
        requestcase{"http10withouthost", get("/metrics", "", "GET", "HTTP/1.0"), 200,
                    bodymetrics},
        requestcase{"query", get("/metrics?name[]=dgrelay_sessions_open&x=%20"), 200,
                    bodymetrics},
        requestcase{"healthquery", get("/healthz?probe=1"), 200, bodyhealth},
        requestcase{"absoluteurl", get("http://127.0.0.1:9100/metrics"), 200, bodymetrics},
        requestcase{"absoluteurlcapitals", get("HTTPS://[::1]:9100/healthz?x"), 200,
                    bodyhealth},
        requestcase{"barelinefeeds", "GET /metrics HTTP/1.1\nHost: a\n\n", 200, bodymetrics},
        requestcase{"emptylinesbefore", "\r\n\nGET /metrics HTTP/1.0\r\n\r\n", 200,
                    bodymetrics},
        requestcase{"namesinanycase", get("/metrics", "hOsT: a\r\ncontent-LENGTH: 0\r\n"), 200,
                    bodymetrics},
        requestcase{"hostipv6", get("/metrics", "Host: [fe80::1%25eth0]:9100\r\n"), 200,
                    bodymetrics},
        requestcase{"hostempty", get("/metrics", "Host:\r\n"), 200, bodymetrics},
        requestcase{"valueblanksandbytes",
                    get("/metrics", host + "User-Agent: \tcurl/8 \xc3\xa9\xff \t\r\n"), 200,
                    bodymetrics},
        requestcase{"lengthzero", get("/metrics", host + "Content-Length: 000\r\n"), 200,
                    bodymetrics},
        requestcase{"laterminorversion", get("/metrics", host, "GET", "HTTP/1.9"), 200,
                    bodymetrics},
        requestcase{"bytesafterhead", get("/metrics"), 200, bodymetrics, 0,
                    "GET /healthz HTTP/1.1\r\n\r\n"},
        // Paths and methods.
        requestcase{"root", get("/"), 404},
        requestcase{"trailingslash", get("/metrics/"), 404},
        requestcase{"capitals", get("/METRICS"), 404},
        requestcase{"longer", get("/metricsz"), 404},
        requestcase{"encoded", get("/%6detrics"), 404},
        requestcase{"absoluteurlnopath", get("http://a?x=/metrics"), 404},
        requestcase{"asterisk", get("*", host, "OPTIONS"), 404},
        requestcase{"headnotfound", get("/nowhere", host, "HEAD"), 404, bodynone, 1},
        requestcase{"postnowhere", get("/nowhere", host, "POST"), 404},
        requestcase{"post", get("/metrics", host, "POST"), 405},
        requestcase{"delete", get("/healthz", host, "DELETE"), 405},
        requestcase{"lowercasemethod", get("/metrics", host, "get"), 405},
        requestcase{"options", get("/metrics", host, "OPTIONS"), 405},
        // Versions.
        requestcase{"http2", get("/metrics", host, "GET", "HTTP/2.0"), 505},
        requestcase{"http09", get("/metrics", host, "GET", "HTTP/0.9"), 505},
        requestcase{"h2preface", "PRI * HTTP/2.0\r\n\r\n", 505, bodynone, 0, "SM\r\n\r\n"},
        // Bodies: never read.
        requestcase{"length", get("/metrics", host + "Content-Length: 5\r\n"), 413, bodynone,
                    0, "hello"},
        requestcase{"lengthtwicesame",
                    get("/metrics", host + "Content-Length: 5\r\nContent-Length: 05\r\n"), 413},
        requestcase{"chunked", get("/metrics", host + "Transfer-Encoding: chunked\r\n"), 413,
                    bodynone, 0, "5\r\nhello\r\n0\r\n\r\n"},
        requestcase{"postwithbody", get("/metrics", host + "Content-Length: 2\r\n", "POST"),
                    413},
        requestcase{"headwithbody", get("/metrics", host + "Content-Length: 2\r\n", "HEAD"),
                    413, bodynone, 1},
        // Malformed fields.
        requestcase{"nohost", get("/metrics", ""), 400},
        requestcase{"hosttwice", get("/metrics", host + host), 400},
        requestcase{"hostblank", get("/metrics", "Host: a b\r\n"), 400},
        requestcase{"hostslash", get("/metrics", "Host: a/b\r\n"), 400},
        requestcase{"lengthlist", get("/metrics", host + "Content-Length: 5, 5\r\n"), 400},
        requestcase{"lengthnegative", get("/metrics", host + "Content-Length: -1\r\n"), 400},
        requestcase{"lengthempty", get("/metrics", host + "Content-Length:\r\n"), 400},
        requestcase{"lengthsdiffer",
                    get("/metrics", host + "Content-Length: 0\r\nContent-Length: 5\r\n"), 400},
        requestcase{"lengthandchunked",
                    get("/metrics",
                        host + "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n"),
                    400},
        requestcase{"blankbeforecolon", get("/metrics", "Host : a\r\n"), 400},
        requestcase{"folded", get("/metrics", host + "X-A: 1\r\n 2\r\n"), 400},
        requestcase{"noname", get("/metrics", host + ": 1\r\n"), 400},
        requestcase{"nocolon", get("/metrics", host + "X-A\r\n"), 400},
        requestcase{"zerobyte", get("/metrics", host + std::string("X-A: a\0b\r\n", 10)), 400},
        requestcase{"delete0x7f", get("/metrics", host + "X-A: a\x7f\r\n"), 400},
        requestcase{"barecr", get("/metrics", host + "X-A: a\rb\r\n"), 400},
        requestcase{"crbeforeend", "GET /metrics HTTP/1.1\r\n" + host + "\rX", 400},
        // Malformed request lines.
        requestcase{"noversion", "GET /metrics\r\n\r\n", 400},
        requestcase{"twoblanks", "GET  /metrics HTTP/1.1\r\n" + host + "\r\n", 400},
        requestcase{"blankafterversion", "GET /metrics HTTP/1.1 \r\n" + host + "\r\n", 400},
        requestcase{"blankintarget", get("/met rics"), 400},
        requestcase{"versioncase", get("/metrics", host, "GET", "http/1.1"), 400},
        requestcase{"versiondigits", get("/metrics", host, "GET", "HTTP/1.10"), 400},
        requestcase{"versionnodot", get("/metrics", host, "GET", "HTTP/11"), 400},
        requestcase{"targetbyte", get("/metrics\x80"), 400},
        requestcase{"fragment", get("/metrics#top"), 400},
        requestcase{"authorityform", get("127.0.0.1:9100", host, "CONNECT"), 400},
        requestcase{"absoluteurlnohost", get("http:///metrics"), 400},
        requestcase{"otherscheme", get("ftp://a/metrics"), 400},
        requestcase{"methodbyte", get("/metrics", host, "G(T"), 400},
        requestcase{"blankfirst", " GET /metrics HTTP/1.1\r\n" + host + "\r\n", 400},
        requestcase{"crwithoutlf", "\rGET /metrics HTTP/1.1\r\n" + host + "\r\n", 400},
        // A fault is seen at once, before any line has ended: the bytes of a
        // TLS handshake are refused at the first.
        requestcase{"tlshello", std::string("\x16\x03\x01\x02\x00\x01", 6), 400},
        requestcase{"badmethodsofar", "GE\x01", 400},
        // Not ended yet: no answer.
        requestcase{"nothing", "", 0},
        requestcase{"requestlineonly", "GET /metrics HTTP/1.1\r\n", 0},
        requestcase{"fieldsnotended", "GET /metrics HTTP/1.1\r\n" + host, 0},
        requestcase{"lastcr", get("/metrics").substr(0, get("/metrics").size() - 1), 0}),
    [](const testing::TestParamInfo<requestcase> &info) { return info.param.name; });

// Whole, a byte at a time, and in two pieces at every split: the same
// answer, and a complete head ends where its bytes end.
TEST_P(requestcases, answerthesameinanypieces)
{
    const requestcase &c = GetParam();
    // The bytes after the head lie in the same buffer, as when a client sends them without waiting
    // for the answer.
    std::string data = c.head + c.after;
    requestparse p;
    // The reading that the others are measured against; p is kept for its headlength while q
    // serves the later readings.
    requestanswer whole = answerinpieces(data, {}, &p);
    EXPECT_EQ(whole.status, c.status);
    if (c.status == 200) {
        EXPECT_EQ(whole.body, c.body);
    }
    EXPECT_EQ(whole.headonly, c.headonly);
    // A request that was refused midway or has not ended has no head length to compare. For
    // "bytesafterhead" the head is 23 + 22 + 2 = 47 bytes, and headlength must be 47 although the
    // data goes on for 25 more.
    if (p.outcome == requestcomplete) {
        EXPECT_EQ(p.headlength, static_cast<int>(c.head.size()));
    }

    // The cuts 0, 1, ... size - 1; answerinpieces adds the full length itself. Empty data gives no
    // cuts and so a single call with length 0.
    std::vector<size_t> bytes;
    for (size_t i = 0; i < data.size(); i++)
        bytes.push_back(i);
    requestparse q;
    requestanswer single = answerinpieces(data, bytes, &q);
    EXPECT_EQ(single.status, whole.status) << "a byte at a time";
    EXPECT_EQ(single.body, whole.body) << "a byte at a time";
    // Compared for refused and unfinished requests too: the parser must leave the same headlength
    // however the bytes came.
    EXPECT_EQ(q.headlength, p.headlength) << "a byte at a time";
    // From 1 to size - 1, so that neither piece is empty: 72 bytes of data give 71 splits, and
    // data of one byte or none gives none. This reaches splits inside a "\r\n" and inside the
    // empty line that ends a head.
    for (size_t cut = 1; cut < data.size(); cut++) {
        // The braces make a list holding the one value cut, not a vector of cut elements. q can be
        // used again because answerinpieces resets it first.
        requestanswer two = answerinpieces(data, {cut}, &q);
        EXPECT_EQ(two.status, whole.status) << "split after " << cut << " bytes";
    }
}

// A head that has not ended is answered only once it fills the buffer:
// with 431, and nothing more of it is read.
TEST(requestlimits, aheadthatfillsthebufferis431)
{
    std::string data = "GET /metrics HTTP/1.1\r\n" + host + "X-Padding: ";
    // Fills up to exactly requestsize bytes with the padding field's value, which has no line end,
    // so the head stays open.
    data.resize(requestsize, 'a');
    requestparse p = requestparse();
    // A full buffer is no matter for the parser, which just reports that the head has not ended.
    // The limit comes in with the last argument of answerrequest: the same p gives 0 without it
    // and 431 with it.
    ASSERT_EQ(parserequest(data.data(), static_cast<int>(data.size()), &p), requestincomplete);
    EXPECT_EQ(answerrequest(data.data(), &p, 0).status, 0);
    EXPECT_EQ(answerrequest(data.data(), &p, 1).status, 431);
    // A long request line is the same.
    std::string line = "GET /" + std::string(requestsize, 'm');
    // The text was requestsize + 5 bytes long, "GET /" being 5; this cuts it to the buffer's size,
    // still without a line end.
    line.resize(requestsize);
    // The state left in p belongs to the other buffer, so it must be cleared before a new one is
    // read.
    p = requestparse();
    parserequest(line.data(), static_cast<int>(line.size()), &p);
    EXPECT_EQ(answerrequest(line.data(), &p, 1).status, 431);
    // One that is whole in a full buffer is answered as it is.
    std::string padded = "GET /metrics HTTP/1.1\r\n" + host + "X-Padding: ";
    // Leaves 4 bytes for the two line ends that follow: the first ends the padding field, the
    // second is the empty line. The head then ends on the buffer's last byte.
    padded.resize(requestsize - 4, 'a');
    padded += "\r\n\r\n";
    p = requestparse();
    ASSERT_EQ(parserequest(padded.data(), static_cast<int>(padded.size()), &p),
              requestcomplete);
    // The full buffer is passed as 1 here as well, but a complete head takes its normal answer and
    // not 431.
    EXPECT_EQ(answerrequest(padded.data(), &p, 1).status, 200);
}

// One answer and the exact bytes it must be written as, with no parsing involved.
struct responsecase {
    const char *name;
    // Given in the rows as status, body kind and headonly, in that order.
    requestanswer answer;
    // Empty in the other rows, whose text, such as "ok\n" or "Not Found\n", formatresponse
    // supplies itself.
    std::string body;  // for a 200 of the counters
    // Its length also sets the size of the buffer that is one byte too small.
    std::string expected;
};

void PrintTo(const responsecase &c, std::ostream *os)
{
    *os << c.name;
}

class responsecases : public testing::TestWithParam<responsecase> {};

// Content-Length counts the body with its final line feed: "Method Not Allowed\n" is 18 + 1 = 19.
// The HEAD rows keep the length that a GET would get, 4 for "a 1\n", but end after the empty line.
// Of these rows, the 405 one alone has an Allow field.
INSTANTIATE_TEST_SUITE_P(
    responses, responsecases,
    testing::Values(
        responsecase{"metrics", {200, bodymetrics, 0}, "a 1\n",
                     "HTTP/1.1 200 OK\r\n"
                     "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                     "Content-Length: 4\r\nConnection: close\r\n\r\na 1\n"},
        responsecase{"metricshead", {200, bodymetrics, 1}, "a 1\n",
                     "HTTP/1.1 200 OK\r\n"
                     "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                     "Content-Length: 4\r\nConnection: close\r\n\r\n"},
        responsecase{"health", {200, bodyhealth, 0}, "",
                     "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     "Content-Length: 3\r\nConnection: close\r\n\r\nok\n"},
        responsecase{"notallowed", {405, bodynone, 0}, "",
                     "HTTP/1.1 405 Method Not Allowed\r\n"
                     "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n"
                     "Allow: GET, HEAD\r\nConnection: close\r\n\r\nMethod Not Allowed\n"},
        responsecase{"toolarge", {431, bodynone, 0}, "",
                     "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                     "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 32\r\n"
                     "Connection: close\r\n\r\nRequest Header Fields Too Large\n"},
        responsecase{"notfoundhead", {404, bodynone, 1}, "",
                     "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     "Content-Length: 10\r\nConnection: close\r\n\r\n"}),
    [](const testing::TestParamInfo<responsecase> &info) { return info.param.name; });

// Formats each answer twice: into ample room, where the bytes must match exactly, and into room
// one byte short of them, where the result must be -1.
TEST_P(responsecases, arewrittenwhole)
{
    const responsecase &c = GetParam();
    char out[1024];
    int n = formatresponse(&c.answer, c.body.data(), static_cast<int>(c.body.size()), out,
                           static_cast<int>(sizeof out));
    // Stops the case here, because a negative n turned into a size_t below would be a huge length.
    ASSERT_GT(n, 0);
    // The string is built from the returned count, so out needs no terminating zero.
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.expected);
    // One that does not fit is never cut.
    EXPECT_EQ(formatresponse(&c.answer, c.body.data(), static_cast<int>(c.body.size()), out,
                             static_cast<int>(c.expected.size()) - 1),
              -1);
}

}  // namespace
