// The metrics endpoint (--metrics): what each request is answered with, by
// a client of the case's and by curl; the addresses it serves (the
// loopback by default, IPv6, both families on "::"); a port it cannot bind,
// which ends the run before the local port is bound; its end with the
// run's; and its limits: clients that send nothing or a byte at a time, a
// request of a megabyte, a thousand connections at once and clients that
// never read their responses, none of which keeps a scrape from its answer.
#include "commandfixture.h"
#include "httppeers.h"
#include "relayfixture.h"
#include "sessionpeers.h"
#include "toolpeers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

using clock = std::chrono::steady_clock;

const char *const loopback4 = "127.0.0.1";
const char *const loopback6 = "::1";

// What every scrape of the counters holds, and their type.
const std::string metricstype = "text/plain; version=0.0.4; charset=utf-8";
const std::string typeline = "# TYPE dgrelay_datagrams_received_total counter\n";
const std::string buildline = "dgrelay_build_info{version=\"";
const std::string texttype = "text/plain; charset=utf-8";

// How long the endpoint gives a connection, from its accept (the
// program's own limit; the cases wait far longer before they fail).
const milliseconds connectionlimit(5000);

// The value of --metrics for address ("": the port alone) and port.
std::string endpointvalue(const std::string &address, int port)
{
    if (address.empty())
        return std::to_string(port);
    if (familyof(address) == ipv6)
        return "[" + address + "]:" + std::to_string(port);
    return address + ":" + std::to_string(port);
}

// A relay run with the metrics endpoint on metricsport.
class metricstest : public relaytest {
protected:
    int metricsport = 0;

    void SetUp() override
    {
        relaytest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        metricsport = freetcpport();
        ASSERT_GT(metricsport, 0) << "no free TCP port";
    }

    // Starts the relay with the endpoint on address ("": the default).
    void startwithmetrics(const std::string &address = "")
    {
        options.arguments = {"--metrics", endpointvalue(address, metricsport)};
        writesettings();
        ASSERT_NO_FATAL_FAILURE(startrelay());
    }

    // One request to the endpoint on address, and its response.
    httpresponse scrape(const std::string &request = httpget("/metrics"),
                        const std::string &address = loopback4, readend *end = nullptr)
    {
        return httpexchange(address, metricsport, request, arrivallimit, end);
    }

    // Expects a scrape of the counters on address to be answered whole.
    void expectscraped(const std::string &address = loopback4)
    {
        httpresponse r = scrape(httpget("/metrics"), address);
        EXPECT_EQ(r.status, 200) << r.text;
        EXPECT_TRUE(r.whole) << r.text;
        EXPECT_NE(r.body.find(typeline), std::string::npos) << r.body;
    }
};

// A request and its answer.
struct statuscase {
    const char *name;
    std::string request;
    int status;
    std::string body;       // the body, exactly; empty: the counters
    bool headonly = false;  // a HEAD: the head alone
};

const std::string big(9000, 'a');

const std::vector<statuscase> statuscases = {
    {"metrics", httpget("/metrics"), 200, ""},
    {"query", httpget("/metrics?name[]=dgrelay_sessions_open"), 200, ""},
    {"http10withouthost", "GET /metrics HTTP/1.0\r\n\r\n", 200, ""},
    {"absoluteurl", "GET http://127.0.0.1/metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, ""},
    {"head", "HEAD /metrics HTTP/1.1\r\nHost: d\r\n\r\n", 200, "", true},
    {"health", httpget("/healthz"), 200, "ok\n"},
    {"root", httpget("/"), 404, "Not Found\n"},
    {"belowmetrics", httpget("/metrics/x"), 404, "Not Found\n"},
    {"post", "POST /metrics HTTP/1.1\r\nHost: d\r\n\r\n", 405, "Method Not Allowed\n"},
    {"deletehealth", "DELETE /healthz HTTP/1.1\r\nHost: d\r\n\r\n", 405, "Method Not Allowed\n"},
    {"blankbeforecolon", "GET /metrics HTTP/1.1\r\nHost : d\r\n\r\n", 400, "Bad Request\n"},
    {"nohost", "GET /metrics HTTP/1.1\r\n\r\n", 400, "Bad Request\n"},
    {"tlshandshake", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), 400,
     "Bad Request\n"},
    {"headtoolarge", "GET /metrics HTTP/1.1\r\nHost: d\r\nX-Big: " + big + "\r\n\r\n", 431,
     "Request Header Fields Too Large\n"},
    {"body", "POST /metrics HTTP/1.1\r\nHost: d\r\nContent-Length: 5\r\n\r\nhello", 413,
     "Content Too Large\n"},
    {"chunked", "GET /metrics HTTP/1.1\r\nHost: d\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     413, "Content Too Large\n"},
    {"http2", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505, "HTTP Version Not Supported\n"},
};

class metricsendpoint : public metricstest {};

// Each request of the table on one run: its status, the type and body, the
// Allow of a 405, the head alone for HEAD, and a connection that the
// endpoint closes after the one response.
TEST_F(metricsendpoint, answerseachrequestwithitsstatus)
{
    ASSERT_NO_FATAL_FAILURE(startwithmetrics());
    for (const statuscase &c : statuscases) {
        SCOPED_TRACE(c.name);
        readend end = readlimit;
        httpresponse r = scrape(c.request, loopback4, &end);
        EXPECT_EQ(r.status, c.status) << r.text;
        EXPECT_EQ(end, readclosed) << "the endpoint did not close the connection after it";
        EXPECT_EQ(r.fields["connection"], "close");
        if (c.headonly) {
            EXPECT_EQ(r.body, "");
            EXPECT_GT(strtol(r.fields["content-length"].c_str(), nullptr, 10), 0) << r.text;
        } else {
            EXPECT_TRUE(r.whole) << r.text;
        }
        if (c.body.empty()) {
            EXPECT_EQ(r.fields["content-type"], metricstype);
            if (!c.headonly) {
                EXPECT_NE(r.body.find(typeline), std::string::npos) << r.body;
                EXPECT_NE(r.body.find(buildline), std::string::npos) << r.body;
            }
        } else {
            EXPECT_EQ(r.fields["content-type"], texttype);
            EXPECT_EQ(r.body, c.body);
        }
        if (c.status == 405) {
            EXPECT_EQ(r.fields["allow"], "GET, HEAD");
        }
    }
    EXPECT_EQ(console(), "");
}

// curl, a client of its own, reads the counters and the head of a HEAD.
TEST_F(metricsendpoint, servescurl)
{
    if (!haveprogram("curl"))
        GTEST_SKIP() << "curl (Debian package curl) is missing";
    ASSERT_NO_FATAL_FAILURE(startwithmetrics());
    std::string url = "http://127.0.0.1:" + std::to_string(metricsport) + "/metrics";
    toolrun got = runtool({"curl", "-sS", "--fail", "--max-time", "30", url}, "", rootdir);
    ASSERT_TRUE(got.ended) << "curl did not end";
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.out.find(typeline), std::string::npos) << got.out;
    toolrun head = runtool({"curl", "-sS", "--fail", "--max-time", "30", "-I", url}, "", rootdir);
    ASSERT_TRUE(head.ended) << "curl -I did not end";
    EXPECT_EQ(head.status, 0) << head.err;
    EXPECT_NE(head.out.find("Content-Type: " + metricstype + "\r\n"), std::string::npos)
        << head.out;
}

// Where the endpoint listens: the addresses that are served and those that
// are not.
struct addresscase {
    const char *name;
    const char *endpoint;  // the address of --metrics ("": the port alone)
    std::vector<const char *> served;
    std::vector<const char *> notserved;
};

void PrintTo(const addresscase &c, std::ostream *os)
{
    *os << c.name;
}

class metricsaddresses : public metricstest, public testing::WithParamInterface<addresscase> {};

INSTANTIATE_TEST_SUITE_P(
    endpoints, metricsaddresses,
    testing::Values(addresscase{"default", "", {loopback4}, {"127.0.0.2", loopback6}},
                    addresscase{"ipv6loopback", "::1", {loopback6}, {loopback4}},
                    addresscase{"ipv6any", "::", {loopback6, loopback4}, {}},
                    addresscase{"ipv4any", "0.0.0.0", {loopback4, "127.0.0.2"}, {loopback6}}),
    [](const testing::TestParamInfo<addresscase> &info) { return info.param.name; });

TEST_P(metricsaddresses, servestheaddressgivenandnoother)
{
    const addresscase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startwithmetrics(c.endpoint));
    for (const char *address : c.served) {
        SCOPED_TRACE(address);
        ASSERT_NO_FATAL_FAILURE(expectscraped(address));
    }
    for (const char *address : c.notserved) {
        tcpclient other;
        EXPECT_FALSE(other.connectto(address, metricsport, milliseconds(2000)))
            << "the endpoint also listens on " << address;
    }
}

// A port the endpoint cannot have: the line that says where and why, status
// 1, and the local port never bound, for the endpoint is opened first.
struct takencase {
    const char *name;
    const char *holder;    // where a socket of the case listens first (null: none)
    const char *endpoint;  // the address of --metrics
    const char *where;     // as the line names it, without the port
    const char *reason;    // Linux's text; Wine's is Windows'
};

void PrintTo(const takencase &c, std::ostream *os)
{
    *os << c.name;
}

class unopenedendpoint : public commandtest, public testing::WithParamInterface<takencase> {};

INSTANTIATE_TEST_SUITE_P(
    ports, unopenedendpoint,
    testing::Values(takencase{"taken", loopback4, "", "127.0.0.1", "Address already in use"},
                    takencase{"takenonall", "0.0.0.0", loopback4, "127.0.0.1",
                              "Address already in use"},
                    takencase{"takenipv6", loopback6, loopback6, "[::1]", "Address already in use"},
                    // An address of no interface of this host (TEST-NET-1).
                    takencase{"notofthishost", nullptr, "192.0.2.1", "192.0.2.1",
                              "Cannot assign requested address"}),
    [](const testing::TestParamInfo<takencase> &info) { return info.param.name; });

TEST_P(unopenedendpoint, endsbeforethelocalportisbound)
{
    const takencase &c = GetParam();
    int port = freetcpport();
    ASSERT_GT(port, 0);
    std::unique_ptr<tcplistener> holder;
    if (c.holder != nullptr) {
        holder = std::make_unique<tcplistener>(c.holder, port);
        ASSERT_GE(holder->fd, 0) << "cannot listen on " << c.holder << ":" << port;
    }
    writesettings();
    ASSERT_NO_FATAL_FAILURE(runcommandline({"--metrics", endpointvalue(c.endpoint, port)}));
    EXPECT_EQ(exitcode(), 1);
    std::string where = std::string(c.where) + ":" + std::to_string(port);
    expectlines(output(), {metricsnotopened(where, runningunder(wine) ? "%s" : c.reason)},
                "the console");
    EXPECT_EQ(errors(), "");
    EXPECT_FALSE(portseen) << "the local port was bound although the endpoint was not opened";
}
ENDSBYITSELF(unopenedendpoint, endsbeforethelocalportisbound);

// A run that ends by itself with the endpoint open: it closes the endpoint
// and every connection, and its port is free again.
enum runending { primarygone, localporttaken };

struct endingcase {
    const char *name;
    runending ending;
};

void PrintTo(const endingcase &c, std::ostream *os)
{
    *os << c.name;
}

class metricsending : public metricstest, public testing::WithParamInterface<endingcase> {};

INSTANTIATE_TEST_SUITE_P(
    endings, metricsending,
    testing::Values(endingcase{"primarygone", primarygone},
                    endingcase{"localporttaken", localporttaken}),
    [](const testing::TestParamInfo<endingcase> &info) { return info.param.name; });

TEST_P(metricsending, closestheendpointwiththerun)
{
    const endingcase &c = GetParam();
    tcpclient idle;
    if (c.ending == primarygone) {
        ASSERT_NO_FATAL_FAILURE(startwithmetrics());
        // A connection that is still open when the run ends.
        ASSERT_TRUE(idle.connectto(loopback4, metricsport));
        ASSERT_NO_FATAL_FAILURE(expectscraped());
        udppeer client;
        ASSERT_NO_FATAL_FAILURE(exchange(client, 1));
        ASSERT_NO_FATAL_FAILURE(endrun(client));
        if (IsSkipped())
            return;
        EXPECT_EQ(console(), accepted + primaryrefused + clienterror);
    } else {
        socketpeer holder;
        ASSERT_TRUE(holder.open(nullptr, "0.0.0.0", localport));
        options.arguments = {"--metrics", endpointvalue("", metricsport)};
        writesettings();
        ASSERT_NO_FATAL_FAILURE(launchrelay());
        ASSERT_NO_FATAL_FAILURE(expectexitone());
        EXPECT_EQ(console(), bindfailed);
    }
    if (idle.fd >= 0) {
        std::string rest;
        EXPECT_NE(idle.readtoend(&rest, arrivallimit), readlimit)
            << "a connection outlived the run";
    }
    tcpclient after;
    EXPECT_FALSE(after.connectto(loopback4, metricsport, milliseconds(2000)))
        << "the endpoint still listens after the run";
}
ENDSBYITSELF(metricsending, closestheendpointwiththerun);

class metricslimits : public metricstest {};

// A client that sends nothing, and one that sends a request a byte at a
// time slower than the connection's limit allows: the endpoint closes both
// by the limit, and serves a scrape meanwhile.
TEST_F(metricslimits, closesclientsthatsendnothingorabyteatatime)
{
    ASSERT_NO_FATAL_FAILURE(startwithmetrics());
    tcpclient silent, dribbler;
    ASSERT_TRUE(silent.connectto(loopback4, metricsport));
    ASSERT_TRUE(dribbler.connectto(loopback4, metricsport));
    const std::string request = httpget("/metrics");
    const milliseconds step(4 * connectionlimit.count() / static_cast<long>(request.size()));
    size_t sent = 0;
    bool closed = false;
    std::string got;
    auto until = clock::now() + 4 * connectionlimit;
    while (!closed && sent < request.size() && clock::now() < until) {
        if (send(dribbler.fd, request.data() + sent, 1, MSG_NOSIGNAL) != 1) {
            closed = true;
            break;
        }
        sent++;
        pollfd p = {dribbler.fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(step.count())) == 1)
            closed = dribbler.readtoend(&got, milliseconds(0)) != readlimit;
        if (sent == 2) {
            ASSERT_NO_FATAL_FAILURE(expectscraped());
        }
    }
    EXPECT_TRUE(closed) << "a client sending a byte every " << step.count()
                        << " ms was not closed";
    EXPECT_LT(sent, request.size()) << "its whole request went in";
    EXPECT_EQ(got.find("200 OK"), std::string::npos) << got;
    std::string nothing;
    EXPECT_NE(silent.readtoend(&nothing, 2 * connectionlimit), readlimit)
        << "a client that sends nothing was not closed";
    EXPECT_EQ(nothing, "");
    ASSERT_NO_FATAL_FAILURE(expectscraped());
}

// A request of a megabyte, its head never ending: refused with 431 once
// the endpoint's buffer is full, without reading the rest, so the client
// can hand the system only a fraction of it. A scrape after it is served.
TEST_F(metricslimits, refusesamegabyterequestwithoutreadingit)
{
    ASSERT_NO_FATAL_FAILURE(startwithmetrics());
    const std::string request =
        "GET /metrics HTTP/1.1\r\nHost: d\r\nX-Big: " + std::string(1 << 20, 'a');
    tcpclient c;
    // A small send buffer, so that what the system holds of the request is
    // the endpoint's receive window, not the client's buffer.
    int sendbuffer = 32768;
    ASSERT_TRUE(c.connectto(loopback4, metricsport));
    setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &sendbuffer, sizeof sendbuffer);
    size_t sent = 0;
    std::string got;
    readend end = readlimit;
    auto until = clock::now() + arrivallimit;
    while (end == readlimit && clock::now() < until) {
        if (sent < request.size()) {
            ssize_t n = send(c.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<size_t>(n);
        }
        pollfd p = {c.fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
        poll(&p, 1, 100);
        if (p.revents & (POLLIN | POLLHUP | POLLERR))
            end = c.readtoend(&got, milliseconds(0));
    }
    EXPECT_NE(end, readlimit) << "the endpoint kept the connection open";
    httpresponse r = parseresponse(got);
    EXPECT_EQ(r.status, 431) << got;
    EXPECT_LT(sent, request.size() / 2) << "the endpoint read on past its buffer";
    ASSERT_NO_FATAL_FAILURE(expectscraped());
}

// A thousand connections at once that send nothing: the scrape after them
// is answered while they are still within their limit, and the endpoint
// holds no more than its own few connections of them.
TEST_F(metricslimits, answersascrapeafterathousandconnections)
{
    const int crowd = 1000;
    rlimit files;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < static_cast<rlim_t>(crowd) + 200)
        GTEST_SKIP() << "the descriptor limit (" << files.rlim_max << ") holds no " << crowd
                     << " connections";
    rlim_t was = files.rlim_cur;
    files.rlim_cur = files.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(crowd) + 200
                                                     : files.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_NO_FATAL_FAILURE(startwithmetrics());
    {
        std::vector<std::unique_ptr<tcpclient>> clients;
        auto first = clock::now();
        for (int i = 0; i < crowd; i++) {
            clients.push_back(std::make_unique<tcpclient>());
            ASSERT_TRUE(clients.back()->connectto(loopback4, metricsport))
                << "connection " << i << " was not made";
        }
        if (!runningunder(wine)) {
            int held = descriptorcount(pid);
            EXPECT_GE(held, 0);
            EXPECT_LT(held, 200) << "the program holds a descriptor for each connection";
        }
        httpresponse r = scrape();
        auto took = std::chrono::duration_cast<milliseconds>(clock::now() - first);
        EXPECT_EQ(r.status, 200) << r.text;
        EXPECT_TRUE(r.whole) << r.text;
        EXPECT_LT(took, connectionlimit)
            << "the scrape waited until the crowd's connections timed out";
    }
    files.rlim_cur = was;
    setrlimit(RLIMIT_NOFILE, &files);
}

// Clients that send their request and never read the response (with the
// smallest receive buffer the system gives) do not keep another scrape
// from its answer, and each of them still gets its whole response when it
// reads at last.
TEST_F(metricslimits, servesscrapesbesideclientsthatdonotread)
{
    ASSERT_NO_FATAL_FAILURE(startwithmetrics());
    const int readers = 8;
    std::vector<std::unique_ptr<tcpclient>> slow;
    for (int i = 0; i < readers; i++) {
        slow.push_back(std::make_unique<tcpclient>());
        ASSERT_TRUE(slow.back()->connectto(loopback4, metricsport, arrivallimit, 1));
        ASSERT_TRUE(slow.back()->sendall(httpget("/metrics")));
    }
    ASSERT_NO_FATAL_FAILURE(expectscraped());
    for (auto &s : slow) {
        std::string got;
        EXPECT_EQ(s->readtoend(&got, arrivallimit), readclosed);
        httpresponse r = parseresponse(got);
        EXPECT_EQ(r.status, 200) << got;
        EXPECT_TRUE(r.whole) << got;
    }
}

}  // namespace
