// The metrics endpoint under its scrapers: a real Prometheus server that
// scrapes it every second and gives back, through its own HTTP API, what
// the relay counted; promtool's check of the text it serves; and hostile
// scrapers (silent, huge, a thousand at once, a slow reader) beside a
// ping-pong through the relay, which they must not slow, and after which
// a plain scrape is still answered.
#include "httppeers.h"
#include "relayfixture.h"
#include "scrapers.h"
#include "toolpeers.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

using clock = std::chrono::steady_clock;

const char *const loopback = "127.0.0.1";
// Prometheus starts slowly on a busy machine, and its first scrapes come
// up to a scrape interval after that: limits of tens of seconds.
const milliseconds prometheuslimit(60000);
// A plain scrape after the hostile ones, tried again while it is refused.
const milliseconds answeredlimit(30000);

// The --metrics argument for port on the loopback address.
std::vector<std::string> metricsarguments(int port)
{
    return {"--metrics", std::string(loopback) + ":" + std::to_string(port)};
}

// GETs /metrics until it is answered whole with 200 or limit passes; the
// last response.
httpresponse scrapeuntilanswered(int port, milliseconds limit)
{
    auto deadline = clock::now() + limit;
    for (;;) {
        httpresponse a = httpexchange(loopback, port, httpget("/metrics"), scrapelimit);
        if ((a.whole && a.status == 200) || clock::now() >= deadline)
            return a;
        std::this_thread::sleep_for(milliseconds(100));
    }
}

// What a response was, for a failure's message.
std::string described(const httpresponse &a)
{
    if (a.text.empty())
        return "no response";
    return "status " + std::to_string(a.status) + (a.whole ? "" : ", not whole") + ": " +
           a.text.substr(0, 200);
}

// An echo on a socket, in a thread of its own: every datagram goes back
// to its source, until the object ends.
struct echoserver {
    std::atomic<bool> stopping{false};
    std::thread thread;

    // Echoes on fd, the thread on cpus (null: anywhere).
    void start(int fd, const cpu_set_t *cpus)
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (cpus != nullptr)
            set = *cpus;
        bool pinned = cpus != nullptr;
        thread = std::thread([this, fd, set, pinned] {
            if (pinned)
                sched_setaffinity(0, sizeof set, &set);
            unsigned char buffer[2048];
            while (!stopping) {
                pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 10) != 1)
                    continue;
                socketname from;
                from.length = sizeof from.storage;
                ssize_t n = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, from.address(),
                                     &from.length);
                if (n >= 0)
                    sendto(fd, buffer, static_cast<std::size_t>(n), 0, from.address(),
                           from.length);
            }
        });
    }

    ~echoserver()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
    }
};

// Round trips through the relay from the client's socket fd to port, one
// after the other, for span: each one's time in microseconds goes to
// *times, a reply not seen within a while counts in *lost.
void pingpong(int fd, int port, milliseconds span, std::vector<double> *times, int *lost,
              std::uint64_t *sequence)
{
    const int size = 64;
    const int replylimitms = 200;
    socketname to = socketnameof(loopback, port);
    unsigned char out[size];
    unsigned char in[size + 1];
    memset(out, 'p', sizeof out);
    auto end = clock::now() + span;
    while (clock::now() < end) {
        std::uint64_t seq = ++*sequence;
        memcpy(out, &seq, sizeof seq);
        auto sent = clock::now();
        if (sendto(fd, out, sizeof out, 0, to.address(), to.length) != size) {
            ++*lost;
            continue;
        }
        bool answered = false;
        while (!answered) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, replylimitms) != 1)
                break;
            ssize_t n = recv(fd, in, sizeof in, MSG_DONTWAIT);
            std::uint64_t got = 0;
            if (n == size)
                memcpy(&got, in, sizeof got);
            answered = n == size && got == seq;  // an older one is skipped
        }
        if (!answered) {
            ++*lost;
            continue;
        }
        times->push_back(std::chrono::duration<double, std::micro>(clock::now() - sent).count());
    }
}

// The median of values (which it sorts), 0 for none.
double median(std::vector<double> *values)
{
    if (values->empty())
        return 0;
    std::sort(values->begin(), values->end());
    return (*values)[values->size() / 2];
}

// The mean of values, 0 for none.
double mean(const std::vector<double> &values)
{
    double sum = 0;
    for (double v : values)
        sum += v;
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

// The calling thread on a set of processors until the end of the object,
// then back on those it had.
struct pinnedthread {
    cpu_set_t before;
    bool pinned = false;

    explicit pinnedthread(const cpu_set_t &cpus)
    {
        pinned = sched_getaffinity(0, sizeof before, &before) == 0 &&
                 sched_setaffinity(0, sizeof cpus, &cpus) == 0;
    }
    ~pinnedthread()
    {
        if (pinned)
            sched_setaffinity(0, sizeof before, &before);
    }
    pinnedthread(const pinnedthread &) = delete;
    pinnedthread &operator=(const pinnedthread &) = delete;
};

}  // namespace

// A real Prometheus server in a network namespace of the case's own
// scrapes the relay's endpoint once a second: its target is up, the
// relay's build is there by its version, and after known exchanges (sizes
// from 1 to 2048 bytes, a copy of each to the secondary, answers to some)
// the counts read back through Prometheus's query API are the case's own,
// series by series and summed by Prometheus.
class prometheusscrape : public networktest {};

TEST_F(prometheusscrape, readsbackwhattherelaycounted)
{
    if (!runcommand("command -v prometheus >/dev/null"))
        GTEST_SKIP() << "prometheus (Debian package prometheus) is missing";
    int metricsport = freetcpport();
    ASSERT_GT(metricsport, 0) << "no free TCP port";
    options.arguments = metricsarguments(metricsport);
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());

    prometheusserver server;
    ASSERT_TRUE(server.start(rootdir, std::string(loopback) + ":" + std::to_string(metricsport)))
        << "cannot start prometheus";
    ASSERT_TRUE(server.waitready(prometheuslimit))
        << "prometheus did not get ready; its log:\n" << server.log();
    std::string last;
    ASSERT_TRUE(server.waitforvalue("up{job=\"dgrelay\"}", "1", prometheuslimit, &last))
        << "the relay's endpoint is not up for prometheus: " << last << "; its log:\n"
        << server.log();
    EXPECT_TRUE(server.waitforvalue(
        "dgrelay_build_info{version=\"" DGRELAY_E2E_VERSION "\"}", "1", prometheuslimit, &last))
        << "no dgrelay_build_info of version " DGRELAY_E2E_VERSION ": " << last;

    // Requests of several sizes, each to both destinations, and answers
    // to some of them.
    const std::vector<std::size_t> requestsizes = {1, 40, 512, 1400, 2048, 7};
    const std::vector<std::size_t> answersizes = {30, 1, 999};
    udppeer client;
    std::size_t requestbytes = 0;
    std::size_t answerbytes = 0;
    for (std::size_t i = 0; i < requestsizes.size(); i++) {
        ASSERT_NO_FATAL_FAILURE(request(
            client, patternbytes(requestsizes[i], static_cast<unsigned>(i)), withcopy));
        requestbytes += requestsizes[i];
        if (i < answersizes.size()) {
            ASSERT_NO_FATAL_FAILURE(
                answer(client, patternbytes(answersizes[i], static_cast<unsigned>(100 + i))));
            answerbytes += answersizes[i];
        }
    }
    const std::string requests = std::to_string(requestsizes.size());
    const std::string answers = std::to_string(answersizes.size());
    struct readback {
        std::string expression;
        std::string value;
    };
    const std::vector<readback> expected = {
        {"dgrelay_datagrams_received_total{from=\"client\"}", requests},
        {"dgrelay_bytes_received_total{from=\"client\"}", std::to_string(requestbytes)},
        {"dgrelay_datagrams_sent_total{to=\"primary\"}", requests},
        {"dgrelay_bytes_sent_total{to=\"primary\"}", std::to_string(requestbytes)},
        {"dgrelay_datagrams_sent_total{to=\"secondary\"}", requests},
        {"dgrelay_bytes_sent_total{to=\"secondary\"}", std::to_string(requestbytes)},
        {"dgrelay_datagrams_received_total{from=\"primary\"}", answers},
        {"dgrelay_bytes_received_total{from=\"primary\"}", std::to_string(answerbytes)},
        {"dgrelay_datagrams_sent_total{to=\"client\"}", answers},
        {"dgrelay_bytes_sent_total{to=\"client\"}", std::to_string(answerbytes)},
        // Prometheus's own arithmetic over the series: every send of the
        // run, and no failure nor answer of the network among them.
        {"sum(dgrelay_datagrams_sent_total)",
         std::to_string(2 * requestsizes.size() + answersizes.size())},
        {"sum(dgrelay_send_failures_total) + sum(dgrelay_network_answers_total)", "0"},
    };
    ASSERT_TRUE(server.waitforscrapeafter(realtimens(), prometheuslimit))
        << "prometheus scraped nothing after the exchanges; its log:\n" << server.log();
    for (const readback &e : expected) {
        std::optional<std::vector<std::string>> values = server.query(e.expression);
        ASSERT_TRUE(values) << "the query " << e.expression << " failed";
        EXPECT_EQ(*values, std::vector<std::string>{e.value}) << e.expression;
    }
}

// The text the endpoint serves, after traffic both ways, passes promtool's
// check: it parses, and no name, HELP or TYPE line draws a finding.
class metricstext : public relaytest {};

TEST_F(metricstext, promtoolfindsnothing)
{
    if (!runcommand("command -v promtool >/dev/null"))
        GTEST_SKIP() << "promtool (Debian package prometheus) is missing";
    int metricsport = freetcpport();
    ASSERT_GT(metricsport, 0) << "no free TCP port";
    options.arguments = metricsarguments(metricsport);
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    for (unsigned i = 0; i < 3; i++)
        ASSERT_NO_FATAL_FAILURE(exchange(client, i, withcopy));

    httpresponse a = scrapeuntilanswered(metricsport, answeredlimit);
    ASSERT_TRUE(a.whole && a.status == 200) << "GET /metrics: " << described(a);
    std::string path = rootdir + "/metrics.txt";
    ASSERT_TRUE(writefile(path, a.body));
    toolrun check = runtool({"promtool", "check", "metrics"}, path, rootdir);
    ASSERT_TRUE(check.ended) << "promtool did not end";
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(check.out + check.err, "") << "promtool's findings in:\n" << a.body;
}

// Hostile scrapers of the endpoint beside a ping-pong through the relay
// (one datagram out to a plain echo as the primary, its reply back): a
// client that sends nothing, one that sends a request of 1 MB, a thousand
// connections at once and a slow reader, all together. Rounds of the
// ping-pong alone and with them follow each other, so that whatever else
// the machine does meets both alike; the median round trip with them, and
// the mean, stay within 1.5 times those without. After the last round,
// with the hostile connections still open, a plain scrape is answered with
// 200 within a generous time. Where the machine has more than one
// processor, the relay (all its threads) runs on one and the case's own
// threads on the others: the scrapers' work then costs the relay nothing,
// and an endpoint thread that kept busy would take the relay's own
// processor. Under Wine the round trips are not compared (the skip says
// why); the rest holds there too.
struct hostilecase {
    const char *name;
    const char *timeoutms;
};

void PrintTo(const hostilecase &c, std::ostream *os)
{
    *os << c.name;
}

class hostilescrapers : public relaytest, public testing::WithParamInterface<hostilecase> {};

TEST_P(hostilescrapers, slownottherelay)
{
    const int rounds = 4;
    const milliseconds span(600);  // of each round's ping-pong, alone and with them
    const milliseconds warmup(300);
    const double allowed = 1.5;
    const std::size_t fewest = 100;  // round trips in each half, for a median
    ASSERT_TRUE(hostileset::descriptorsforthousand())
        << "cannot raise the limit of open descriptors for a thousand connections";
    int metricsport = freetcpport();
    ASSERT_GT(metricsport, 0) << "no free TCP port";
    settings.timeoutms = GetParam().timeoutms;
    settings.nosecondary = "1";
    options.arguments = metricsarguments(metricsport);
    writesettings();

    // The relay on the last processor the case may use, the case's
    // threads on the others.
    cpu_set_t allowedcpus;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowedcpus, &allowedcpus), 0);
    int last = -1;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &allowedcpus))
            last = c;
    bool split = CPU_COUNT(&allowedcpus) > 1;
    cpu_set_t relaycpu;
    cpu_set_t othercpus = allowedcpus;
    CPU_ZERO(&relaycpu);
    CPU_SET(last, &relaycpu);
    CPU_CLR(last, &othercpus);
    {
        std::optional<pinnedthread> forrelay;
        if (split)
            forrelay.emplace(relaycpu);
        ASSERT_NO_FATAL_FAILURE(startrelay());
    }
    std::optional<pinnedthread> forcase;
    if (split)
        forcase.emplace(othercpus);
    const cpu_set_t *casecpus = split ? &othercpus : nullptr;
    echoserver echo;
    echo.start(primary.fd, casecpus);
    udppeer client;

    httpresponse first = scrapeuntilanswered(metricsport, answeredlimit);
    ASSERT_TRUE(first.whole && first.status == 200)
        << "GET /metrics before the hostile scrapers: " << described(first);
    std::vector<double> ignored;
    std::vector<double> quiet;
    std::vector<double> hostile;
    int lostquiet = 0;
    int losthostile = 0;
    std::uint64_t sequence = 0;
    pingpong(client.fd, localport, warmup, &ignored, &lostquiet, &sequence);
    lostquiet = 0;
    hostileset scrapers;
    httpresponse after;
    milliseconds answeredin(0);
    for (int r = 0; r < rounds; r++) {
        pingpong(client.fd, localport, span, &quiet, &lostquiet, &sequence);
        scrapers.start(loopback, metricsport, casecpus);
        pingpong(client.fd, localport, span, &hostile, &losthostile, &sequence);
        if (r == rounds - 1) {
            scrapers.hold();
            auto began = clock::now();
            after = scrapeuntilanswered(metricsport, answeredlimit);
            answeredin = std::chrono::duration_cast<milliseconds>(clock::now() - began);
        }
        scrapers.stop();
    }
    ASSERT_TRUE(running()) << "the relay ended under the hostile scrapers";
    std::size_t quietcount = quiet.size();
    std::size_t hostilecount = hostile.size();
    double meanalone = mean(quiet);
    double meanbeside = mean(hostile);
    double alone = median(&quiet);
    double beside = median(&hostile);
    std::ostringstream what;
    what << "median round trip " << alone << " us alone (" << quietcount << " round trips, "
         << lostquiet << " lost), " << beside << " us beside the hostile scrapers ("
         << hostilecount << ", " << losthostile << " lost); the scrapers: "
         << scrapers.summary();
    RecordProperty("medianaloneus", std::to_string(alone));
    RecordProperty("medianbesideus", std::to_string(beside));
    RecordProperty("meanaloneus", std::to_string(meanalone));
    RecordProperty("meanbesideus", std::to_string(meanbeside));
    RecordProperty("scrapeansweredms", static_cast<int>(answeredin.count()));
    RecordProperty("scrapers", scrapers.summary());
    EXPECT_TRUE(after.whole && after.status == 200)
        << "a plain GET /metrics beside the hostile connections was not answered within "
        << answeredlimit.count() << " ms: " << described(after) << "; " << what.str();
    EXPECT_NE(after.body.find("dgrelay_build_info"), std::string::npos) << after.body;
    ASSERT_GE(quietcount, fewest) << what.str();
    ASSERT_GE(hostilecount, fewest) << what.str();
    if (runningunder(wine))
        SKIPGAP(wine, "the round trips are not compared: one server process of Wine's "
                      "serves every socket of the program, so the endpoint's work for its "
                      "connections is that server's too, and the relay's datagrams wait "
                      "behind it there");
    EXPECT_LE(beside, allowed * alone) << what.str();
    // A thread of the endpoint that keeps busy on the relay's processor
    // delays only the round trips that meet it (a few in a hundred), by a
    // whole slice of the scheduler's: the median does not show it, their
    // mean does.
    EXPECT_LE(meanbeside, allowed * meanalone)
        << "mean round trip " << meanalone << " us alone, " << meanbeside
        << " us beside the hostile scrapers; " << what.str();
}

INSTANTIATE_TEST_SUITE_P(scrape, hostilescrapers,
                         testing::Values(hostilecase{"polling", "0"},
                                         hostilecase{"waiting", "1000"}),
                         [](const testing::TestParamInfo<hostilecase> &info) {
                             return info.param.name;
                         });
