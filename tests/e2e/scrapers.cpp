// HTTP to the metrics endpoint, its hostile scrapers, and a Prometheus
// server of the case's own.
#include "scrapers.h"

#include "files.h"
#include "peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace e2e {

namespace {

using clock = std::chrono::steady_clock;

const milliseconds pollstep(10);
// How often a hostile scraper looks at its phase when nothing happens: it
// shares the processors of the case's ping-pong, and its own wake-ups
// would slow the round trips it is measured against.
const milliseconds hostilestep(100);
const int thousand = 1000;            // connections of thousandconnections
const std::size_t hugesize = 1 << 20;  // bytes of hugerequest's request
const int reopenlimit = 300;          // times one kind opens a connection again
const milliseconds reopenpause(100);  // from the endpoint's close to the next open
const int slowbuffer = 1;             // SO_RCVBUF asked: the system's least
const int spareddescriptors = 200;    // beside the thousand, for the rest
const char *const kindnames[hostilekinds] = {"silent client", "1 MB request",
                                             "1,000 connections", "slow reader"};

// A nonblocking TCP socket connecting to address:port (the connect may
// still be under way), or -1. With abortive set, its close resets the
// connection instead of leaving it in TIME_WAIT; with receivebuffer
// above 0, it asks for that receive buffer before it connects.
int startconnect(const std::string &address, int port, bool abortive, int receivebuffer = 0)
{
    socketname to = socketnameof(address, port);
    if (to.length == 0)
        return -1;
    int fd = socket(to.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (abortive) {
        linger l = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    if (receivebuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receivebuffer, sizeof receivebuffer);
    if (connect(fd, to.address(), to.length) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// What hostileset's threads share about one kind's run.
struct hostilerun {
    hostilekind kind;
    std::string address;
    int port;
    const std::atomic<int> *phase;
    hostileset::tally *tally;
    bool pinned;
    cpu_set_t cpus;
};

// One hostile connection: its socket, what it still has to send, and
// whether it reads what comes.
struct hostileconnection {
    int fd = -1;
    std::string out;
    std::size_t sent = 0;
    bool reads = true;
    clock::time_point reopenat;  // when a closed one is opened again
};

enum { running = 0, holding = 1, stopping = 2 };

// Opens the connection of kind into *c; false when it cannot.
bool openhostile(const hostilerun &r, hostileconnection *c)
{
    c->out.clear();
    c->sent = 0;
    c->reads = r.kind != slowreader;
    if (r.kind == hugerequest) {
        // A request line, then one header line that goes on for a
        // megabyte: the head never ends within any sane limit.
        c->out = "GET /metrics HTTP/1.1\r\nHost: " + r.address + "\r\nX-Filler: ";
        c->out.append(hugesize - c->out.size(), 'a');
    } else if (r.kind == slowreader) {
        c->out = "GET /metrics HTTP/1.1\r\nHost: " + r.address + "\r\n\r\n";
    }
    c->fd = startconnect(r.address, r.port, true, r.kind == slowreader ? slowbuffer : 0);
    if (c->fd >= 0)
        r.tally->opened++;
    return c->fd >= 0;
}

// Ends c (with a reset).
void closehostile(hostileconnection *c)
{
    if (c->fd >= 0)
        close(c->fd);
    c->fd = -1;
}

// The thread of one kind: opens its connections, sends what they send,
// reads what comes to those that read, and opens one again a moment after
// the endpoint closes it, while the phase is running (a scraper that
// comes back, not a flood of connections); closes them all once it is
// stopping.
void hostilethread(const hostilerun &r)
{
    if (r.pinned)
        sched_setaffinity(0, sizeof r.cpus, &r.cpus);
    std::vector<hostileconnection> connections(r.kind == thousandconnections ? thousand : 1);
    for (hostileconnection &c : connections)
        openhostile(r, &c);
    int reopened = 0;
    std::vector<pollfd> polled;
    std::vector<std::size_t> which;
    char scratch[4096];
    while (r.phase->load() != stopping) {
        polled.clear();
        which.clear();
        for (std::size_t i = 0; i < connections.size(); i++) {
            hostileconnection &c = connections[i];
            if (c.fd < 0 && r.kind != thousandconnections && r.phase->load() == running &&
                reopened < reopenlimit && clock::now() >= c.reopenat) {
                reopened++;
                openhostile(r, &c);
            }
            if (c.fd < 0)
                continue;
            short events = POLLRDHUP;
            if (c.reads)
                events |= POLLIN;
            if (c.sent < c.out.size())
                events |= POLLOUT;
            polled.push_back({c.fd, events, 0});
            which.push_back(i);
        }
        if (polled.empty()) {
            std::this_thread::sleep_for(hostilestep);
        } else if (poll(polled.data(), polled.size(), static_cast<int>(hostilestep.count())) < 0 &&
                   errno != EINTR) {
            break;
        }
        for (std::size_t k = 0; k < polled.size(); k++) {
            hostileconnection &c = connections[which[k]];
            short got = polled[k].revents;
            bool ended = (got & (POLLERR | POLLHUP)) != 0 || (!c.reads && (got & POLLRDHUP));
            if (!ended && (got & POLLOUT) && c.sent < c.out.size()) {
                ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    c.sent += static_cast<std::size_t>(n);
                    r.tally->sent += n;
                } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    ended = true;
                }
            }
            if (!ended && c.reads && (got & POLLIN)) {
                ssize_t n = recv(c.fd, scratch, sizeof scratch, MSG_DONTWAIT);
                ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            }
            if (!ended)
                continue;
            closehostile(&c);
            r.tally->closed++;
            c.reopenat = clock::now() + reopenpause;
        }
    }
    for (hostileconnection &c : connections)
        closehostile(&c);
}

// The values of the samples of a Prometheus API answer (the quoted second
// item of each "value":[time,"value"]), or none unless it succeeded.
std::optional<std::vector<std::string>> samplevalues(const std::string &json)
{
    if (json.find("\"status\":\"success\"") == std::string::npos)
        return std::nullopt;
    std::vector<std::string> values;
    const std::string mark = "\"value\":[";
    for (std::size_t at = json.find(mark); at != std::string::npos; at = json.find(mark, at)) {
        std::size_t open = json.find(",\"", at);
        std::size_t close = open == std::string::npos ? open : json.find('"', open + 2);
        if (close == std::string::npos)
            return std::nullopt;
        values.push_back(json.substr(open + 2, close - open - 2));
        at = close;
    }
    return values;
}

// Text with every byte but letters, digits and "-._~" percent-encoded, for
// a query string.
std::string urlencoded(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::string closingget(const std::string &target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
}

const char *hostilename(hostilekind kind)
{
    return kindnames[kind];
}

hostileset::~hostileset()
{
    stop();
}

bool hostileset::descriptorsforthousand(void)
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    const rlim_t needed = thousand + spareddescriptors + 3;
    if (limit.rlim_cur >= needed)
        return true;
    limit.rlim_cur = needed;
    if (limit.rlim_max < needed)
        limit.rlim_max = needed;  // root may raise the hard limit too
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

void hostileset::start(const std::string &address, int port, const cpu_set_t *cpus)
{
    stop();
    phase = running;
    for (int k = 0; k < hostilekinds; k++) {
        hostilerun r;
        r.kind = static_cast<hostilekind>(k);
        r.address = address;
        r.port = port;
        r.phase = &phase;
        r.tally = &tallies[k];
        r.pinned = cpus != nullptr;
        CPU_ZERO(&r.cpus);
        if (cpus != nullptr)
            r.cpus = *cpus;
        threads.emplace_back(hostilethread, r);
    }
}

void hostileset::hold()
{
    if (phase == running)
        phase = holding;
}

void hostileset::stop()
{
    phase = stopping;
    for (std::thread &t : threads)
        t.join();
    threads.clear();
}

std::string hostileset::summary() const
{
    std::ostringstream out;
    for (int k = 0; k < hostilekinds; k++)
        out << (k ? "; " : "") << kindnames[k] << ": " << tallies[k].opened << " opened, "
            << tallies[k].closed << " closed by the endpoint, " << tallies[k].sent
            << " bytes sent";
    return out.str();
}

bool prometheusserver::start(const std::string &where, const std::string &target)
{
    dir = where;
    port = freetcpport();
    if (port == 0)
        return false;
    // One job, scraped every second, and nothing else: no rules, no
    // alerting, no remote storage.
    std::string config = "global:\n"
                         "  scrape_interval: 1s\n"
                         "  scrape_timeout: 1s\n"
                         "scrape_configs:\n"
                         "  - job_name: dgrelay\n"
                         "    static_configs:\n"
                         "      - targets: ['" + target + "']\n";
    if (!writefile(dir + "/prometheus.yml", config))
        return false;
    return process.start({"prometheus", "--config.file=" + dir + "/prometheus.yml",
                          "--storage.tsdb.path=" + dir + "/data",
                          "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                         dir, dir + "/prometheus-out.txt", dir + "/prometheus-log.txt");
}

bool prometheusserver::waitready(milliseconds limit)
{
    auto deadline = clock::now() + limit;
    for (;;) {
        if (!process.running())
            return false;
        if (httpexchange("127.0.0.1", port, closingget("/-/ready"), milliseconds(2000)).status ==
            200)
            return true;
        if (clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(200));
    }
}

std::optional<std::vector<std::string>> prometheusserver::query(const std::string &expression)
{
    httpresponse a = httpexchange("127.0.0.1", port,
                                  closingget("/api/v1/query?query=" + urlencoded(expression)),
                                  scrapelimit);
    if (!a.whole || a.status != 200)
        return std::nullopt;
    return samplevalues(a.body);
}

bool prometheusserver::waitforvalue(const std::string &expression, const std::string &value,
                                    milliseconds limit, std::string *last)
{
    auto deadline = clock::now() + limit;
    for (;;) {
        std::optional<std::vector<std::string>> values = query(expression);
        if (!values) {
            *last = "(the query failed)";
        } else {
            *last = values->empty() ? "(no series)" : "";
            for (std::size_t i = 0; i < values->size(); i++)
                *last += (i ? ", " : "") + (*values)[i];
            if (values->size() == 1 && (*values)[0] == value)
                return true;
        }
        if (clock::now() >= deadline || !process.running())
            return false;
        std::this_thread::sleep_for(milliseconds(250));
    }
}

bool prometheusserver::waitforscrapeafter(std::int64_t ns, milliseconds limit)
{
    auto deadline = clock::now() + limit;
    for (;;) {
        // The time of the latest sample of up, in seconds: when that
        // scrape began.
        std::optional<std::vector<std::string>> values = query("timestamp(up{job=\"dgrelay\"})");
        if (values && values->size() == 1 && strtod((*values)[0].c_str(), nullptr) * 1e9 > static_cast<double>(ns))
            return true;
        if (clock::now() >= deadline || !process.running())
            return false;
        std::this_thread::sleep_for(milliseconds(250));
    }
}

std::string prometheusserver::log() const
{
    std::string text = readfile(dir + "/prometheus-log.txt");
    const std::size_t tail = 3000;
    return text.size() > tail ? text.substr(text.size() - tail) : text;
}

}  // namespace e2e
