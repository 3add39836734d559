// The program's counters as its metrics endpoint shows them, for the cases
// that hold them against their own count: the endpoint's client
// (scrapemetrics), the samples of its text (parsesamples), the keys of the
// samples the cases count (datagramsreceived, sent, ..., countkeys), the
// system's own count of a UDP socket's drops (kerneldrops); and the
// fixture (counttest) that runs the program with --metrics (its port from
// freetcpport, httppeers.h) and waits until its counters hold what the
// case counted.
#ifndef DGRELAY_E2E_COUNTFIXTURE_H
#define DGRELAY_E2E_COUNTFIXTURE_H

#include "httppeers.h"
#include "relayfixture.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// The body of the endpoint's answer to GET path at address:port over TCP,
// read to its end; none when it cannot be had within arrivallimit or the
// status is not 200.
std::optional<std::string> scrapemetrics(int port, const std::string &address = "127.0.0.1",
                                         const std::string &path = "/metrics");

// A sample's key, its name and labels as the text writes them
// ("dgrelay_datagrams_sent_total{to=\"primary\"}"), and its value's text.
using samplemap = std::map<std::string, std::string>;

// The samples of a text in the Prometheus text format into *out; false
// with *problem naming the line when a line is neither a comment nor a
// sample "KEY VALUE", or a key comes twice.
bool parsesamples(const std::string &text, samplemap *out, std::string *problem);

// The key of the sample name with labels, in their order.
std::string samplekey(const std::string &name,
                      const std::vector<std::pair<std::string, std::string>> &labels = {});

// The keys of the counters' samples, by where ("client", "primary",
// "secondary"), kind ("refused", "unreachable", "too_big", "other"), socket
// ("local", "primary"), reason ("idle", "evicted", "failed") and file
// ("spy", "pcap").
std::string datagramsreceived(const std::string &from);
std::string bytesreceived(const std::string &from);
std::string datagramssent(const std::string &to);
std::string bytessent(const std::string &to);
std::string sendfailures(const std::string &to);
std::string networkanswers(const std::string &to, const std::string &kind);
std::string datagramsdropped(const std::string &socket);
std::string sessionsclosed(const std::string &reason);
std::string capturebytes(const std::string &file);
const std::string unanswerable = "dgrelay_datagrams_unanswerable_total";
const std::string repliesdropped = "dgrelay_replies_dropped_total";
const std::string sessionsopen = "dgrelay_sessions_open";
const std::string sessionsopened = "dgrelay_sessions_opened_total";
const std::string capturewaits = "dgrelay_capture_waits_total";
// Every sample of a count of the run's (all but the start time and the
// build), as the endpoint must always show them.
std::vector<std::string> countkeys(void);

// What a case counted: a sample's key and its value; a counter it does not
// name must be 0.
using counted = std::map<std::string, unsigned long long>;

// The sum of the payloads' sizes.
unsigned long long payloadbytes(const std::vector<bytes> &payloads);

// The system's count of the drops of the UDP socket of this namespace
// bound to local port port (as /proc/net/udp and udp6 list it), or -1 when
// none is listed.
long long kerneldrops(int port);

// A relay run with its metrics endpoint on 127.0.0.1:metricsport.
class counttest : public relaytest {
protected:
    int metricsport = 0;

    void SetUp() override;
    // Writes the settings and starts the program with extra and the
    // endpoint's option.
    void startcounted(const std::vector<std::string> &extra = {});
    // The samples the endpoint shows now; fails the case when it does not
    // answer or the text does not parse.
    void scrape(samplemap *out);
    // Waits until every counter of countkeys holds what expected says
    // (0 where it says nothing), then expects each; limit bounds the wait.
    void expectcounts(const counted &expected, milliseconds limit = arrivallimit);
};

}  // namespace e2e

#endif
