// The counters as the metrics endpoint shows them, and the fixture of the
// count cases.
#include "countfixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

namespace {

using clock = std::chrono::steady_clock;

const milliseconds scrapestep(20);  // between scrapes while waiting for counts

// Whether c may stand in a metric's or a label's name.
bool namechar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == ':';
}

// The TCP socket of family AF_INET connected to address:port, or -1.
int connecttcp(const std::string &address, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in to = socketaddress(address, port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The drops of the socket bound to port in one of the system's UDP tables
// (the last column of /proc/net/udp and udp6), or -1.
long long dropsin(const char *table, int port)
{
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, column;
        fields >> slot >> local >> remote;
        std::size_t colon = local.rfind(':');
        if (colon == std::string::npos ||
            std::stoi(local.substr(colon + 1), nullptr, 16) != port)
            continue;
        std::string last;
        while (fields >> column)
            last = column;
        return std::stoll(last);
    }
    return -1;
}

}  // namespace

std::optional<std::string> scrapemetrics(int port, const std::string &address,
                                         const std::string &path)
{
    int fd = connecttcp(address, port);
    if (fd < 0)
        return std::nullopt;
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + address + "\r\n\r\n";
    std::string response;
    bool whole = send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(request.size());
    auto deadline = clock::now() + arrivallimit;
    while (whole) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now());
        pollfd p = {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) {
            whole = false;
            break;
        }
        char buffer[16384];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            whole = false;
        if (n <= 0)
            break;
        response.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    std::size_t body = response.find("\r\n\r\n");
    if (!whole || body == std::string::npos ||
        (response.compare(0, 13, "HTTP/1.1 200 ") != 0 &&
         response.compare(0, 13, "HTTP/1.0 200 ") != 0))
        return std::nullopt;
    return response.substr(body + 4);
}

bool parsesamples(const std::string &text, samplemap *out, std::string *problem)
{
    out->clear();
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // The name, then labels in braces whose values may hold blanks.
        std::size_t end = 0;
        while (end < line.size() && namechar(line[end]))
            end++;
        if (end < line.size() && line[end] == '{') {
            bool quoted = false;
            for (end++; end < line.size() && (quoted || line[end] != '}'); end++) {
                if (line[end] == '\\' && quoted)
                    end++;
                else if (line[end] == '"')
                    quoted = !quoted;
            }
            end++;
        }
        if (end == 0 || end >= line.size() || line[end] != ' ' ||
            line.find(' ', end + 1) != std::string::npos || end + 1 == line.size()) {
            *problem = "not a sample: \"" + line + "\"";
            return false;
        }
        std::string key = line.substr(0, end);
        if (!out->emplace(key, line.substr(end + 1)).second) {
            *problem = "the sample " + key + " comes twice";
            return false;
        }
    }
    return true;
}

std::string samplekey(const std::string &name,
                      const std::vector<std::pair<std::string, std::string>> &labels)
{
    if (labels.empty())
        return name;
    std::string key = name + "{";
    for (std::size_t i = 0; i < labels.size(); i++)
        key += (i > 0 ? "," : "") + labels[i].first + "=\"" + labels[i].second + "\"";
    return key + "}";
}

std::string datagramsreceived(const std::string &from)
{
    return samplekey("dgrelay_datagrams_received_total", {{"from", from}});
}

std::string bytesreceived(const std::string &from)
{
    return samplekey("dgrelay_bytes_received_total", {{"from", from}});
}

std::string datagramssent(const std::string &to)
{
    return samplekey("dgrelay_datagrams_sent_total", {{"to", to}});
}

std::string bytessent(const std::string &to)
{
    return samplekey("dgrelay_bytes_sent_total", {{"to", to}});
}

std::string sendfailures(const std::string &to)
{
    return samplekey("dgrelay_send_failures_total", {{"to", to}});
}

std::string networkanswers(const std::string &to, const std::string &kind)
{
    return samplekey("dgrelay_network_answers_total", {{"to", to}, {"kind", kind}});
}

std::string datagramsdropped(const std::string &socket)
{
    return samplekey("dgrelay_datagrams_dropped_total", {{"socket", socket}});
}

std::string sessionsclosed(const std::string &reason)
{
    return samplekey("dgrelay_sessions_closed_total", {{"reason", reason}});
}

std::string capturebytes(const std::string &file)
{
    return samplekey("dgrelay_capture_bytes_written_total", {{"file", file}});
}

std::vector<std::string> countkeys(void)
{
    const std::vector<std::string> received = {"client", "primary"};
    const std::vector<std::string> sent = {"primary", "secondary", "client"};
    std::vector<std::string> keys;
    for (const std::string &from : received)
        keys.push_back(datagramsreceived(from));
    for (const std::string &from : received)
        keys.push_back(bytesreceived(from));
    for (const std::string &to : sent)
        keys.push_back(datagramssent(to));
    for (const std::string &to : sent)
        keys.push_back(bytessent(to));
    for (const std::string &to : sent)
        keys.push_back(sendfailures(to));
    for (const std::string &to : sent)
        for (const char *kind : {"refused", "unreachable", "too_big", "other"})
            keys.push_back(networkanswers(to, kind));
    for (const char *socket : {"local", "primary"})
        keys.push_back(datagramsdropped(socket));
    keys.push_back(unanswerable);
    keys.push_back(repliesdropped);
    keys.push_back(sessionsopen);
    keys.push_back(sessionsopened);
    for (const char *reason : {"idle", "evicted", "failed"})
        keys.push_back(sessionsclosed(reason));
    for (const char *file : {"spy", "pcap"})
        keys.push_back(capturebytes(file));
    keys.push_back(capturewaits);
    return keys;
}

unsigned long long payloadbytes(const std::vector<bytes> &payloads)
{
    unsigned long long sum = 0;
    for (const bytes &p : payloads)
        sum += p.size();
    return sum;
}

long long kerneldrops(int port)
{
    long long v4 = dropsin("/proc/net/udp", port);
    return v4 >= 0 ? v4 : dropsin("/proc/net/udp6", port);
}

void counttest::SetUp()
{
    relaytest::SetUp();
    if (IsSkipped() || HasFatalFailure())
        return;
    metricsport = freetcpport();
    ASSERT_GT(metricsport, 0) << "no free TCP port for the metrics endpoint";
}

void counttest::startcounted(const std::vector<std::string> &extra)
{
    options.arguments = extra;
    options.arguments.push_back("--metrics");
    options.arguments.push_back("127.0.0.1:" + std::to_string(metricsport));
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
}

void counttest::scrape(samplemap *out)
{
    std::optional<std::string> text = scrapemetrics(metricsport);
    ASSERT_TRUE(text) << "the metrics endpoint on port " << metricsport << " did not answer";
    std::string problem;
    ASSERT_TRUE(parsesamples(*text, out, &problem)) << problem << "\n" << *text;
}

void counttest::expectcounts(const counted &expected, milliseconds limit)
{
    for (const auto &e : expected) {
        const std::vector<std::string> keys = countkeys();
        ASSERT_NE(std::find(keys.begin(), keys.end(), e.first), keys.end())
            << "the case counts " << e.first << ", which is no counter's sample";
    }
    // The relay counts what it sent once the send is done, which may be
    // just after the peer has it. A counter past what is expected never
    // comes back (only the gauge of open sessions goes down).
    auto deadline = clock::now() + limit;
    samplemap now;
    for (;;) {
        ASSERT_NO_FATAL_FAILURE(scrape(&now));
        bool all = true;
        bool past = false;
        for (const std::string &key : countkeys()) {
            auto e = expected.find(key);
            unsigned long long want = e == expected.end() ? 0ULL : e->second;
            auto got = now.find(key);
            all = all && got != now.end() && got->second == std::to_string(want);
            past = past || (got != now.end() && key != sessionsopen &&
                            std::stoull(got->second) > want);
        }
        if (all || past || clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(scrapestep);
    }
    for (const std::string &key : countkeys()) {
        auto e = expected.find(key);
        std::string want = std::to_string(e == expected.end() ? 0ULL : e->second);
        auto got = now.find(key);
        ASSERT_NE(got, now.end()) << "the endpoint shows no sample " << key;
        EXPECT_EQ(got->second, want) << key;
    }
}

}  // namespace e2e
