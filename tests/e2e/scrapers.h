// The relay's metrics endpoint as its scrapers see it, beside the TCP
// peers of httppeers.h: a GET that closes its connection (closingget), for
// the endpoint or a Prometheus server; the hostile scrapers that must not
// slow the relay (hostileset); and a Prometheus server of the case's own
// that scrapes the endpoint once a second, read back through its HTTP API
// (prometheusserver).
#ifndef DGRELAY_E2E_SCRAPERS_H
#define DGRELAY_E2E_SCRAPERS_H

#include "httppeers.h"
#include "toolpeers.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using std::chrono::milliseconds;

// A generous limit for one GET, from the connect to the end of the answer.
const milliseconds scrapelimit(10000);

// A GET of target that asks the server to close the connection after its
// answer, as a server that keeps connections (Prometheus's) otherwise does
// not: for httpexchange, which reads to the close.
std::string closingget(const std::string &target);

// The kinds of hostile scrapers: a client that connects and sends nothing;
// one that sends a request of 1 MB (a request line and a header line that
// never ends); 1,000 connections opened at once, each silent; and a slow
// reader, which sends a whole GET /metrics and never reads its answer,
// with the smallest receive buffer the system allows.
enum hostilekind { silentclient, hugerequest, thousandconnections, slowreader, hostilekinds };

// The name of a kind, for messages.
const char *hostilename(hostilekind kind);

// The hostile scrapers of one endpoint, all at once, each kind in a thread
// of its own (on the processors of a set, when one is given). A
// connection the endpoint closes is opened again (a few hundred times at
// most) until hold; the thousand connections are opened once. Every
// socket closes with a reset, so none of them lingers in TIME_WAIT.
struct hostileset {
    // What one kind did, for failure messages.
    struct tally {
        std::atomic<int> opened{0};
        std::atomic<int> closed{0};  // by the endpoint
        std::atomic<long long> sent{0};
    };

    std::atomic<int> phase{0};  // running, holding, stopping
    std::vector<std::thread> threads;
    tally tallies[hostilekinds];

    hostileset() = default;
    ~hostileset();
    hostileset(const hostileset &) = delete;
    hostileset &operator=(const hostileset &) = delete;

    // Raises the limit of open descriptors as far as the thousand
    // connections need; false when that is not allowed.
    static bool descriptorsforthousand(void);
    // Starts every kind against address:port, their threads on cpus (null:
    // where the system puts them).
    void start(const std::string &address, int port, const cpu_set_t *cpus);
    // From now on no connection is opened again: what is open stays open.
    void hold();
    // Closes every connection and ends the threads.
    void stop();
    // What each kind did: "silent client: 3 opened, 2 closed, 0 bytes sent; ...".
    std::string summary() const;
};

// A Prometheus server of the case's own: its configuration and storage in
// a directory of the case, its web server on 127.0.0.1:port, one job
// "dgrelay" that scrapes the target (ADDRESS:PORT) every second. Ended
// with this object, however the case ends.
struct prometheusserver {
    toolpeer process;
    std::string dir;
    int port = 0;

    // Writes the configuration into the directory where and starts the
    // server there; true when it started (it is ready only later, see
    // waitready).
    bool start(const std::string &where, const std::string &target);
    // Waits until the server answers /-/ready with 200; true if so within
    // limit.
    bool waitready(milliseconds limit);
    // The values of the samples an instant query gives now, as their
    // texts ("5", "1"), one per series; none when the query failed.
    std::optional<std::vector<std::string>> query(const std::string &expression);
    // Waits until query(expression) gives one series of value; true if so
    // within limit. The last values seen go to *last, for the message.
    bool waitforvalue(const std::string &expression, const std::string &value,
                      milliseconds limit, std::string *last);
    // Waits until the job's latest scrape began after the realtime clock
    // stood at ns (ns since 1970); true if so within limit.
    bool waitforscrapeafter(std::int64_t ns, milliseconds limit);
    // The end of the server's log, for failure messages.
    std::string log() const;
};

}  // namespace e2e

#endif
