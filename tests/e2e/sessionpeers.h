// Peers and probes of the session cases: the session lines filled in for
// one client (clientname, sessionline, lineswith); how many descriptors a
// process holds (descriptorcount); a primary that answers every datagram on
// a thread of its own, so that many clients can be served at once
// (echoprimary); a flood from fresh source ports (sendfromfreshports); and
// the DNS peers dnsmasq and dig, run as processes of their own and killed
// by their PIDs (dnsserver, rundigs).
#ifndef DGRELAY_E2E_SESSIONPEERS_H
#define DGRELAY_E2E_SESSIONPEERS_H

#include "peers.h"
#include "process.h"
#include "toolpeers.h"

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// What the echoing primary puts in front of each payload it answers.
const std::string answerprefix = "answer to ";

// "127.0.0.1:PORT": a client on the loopback as the session lines name it.
std::string clientname(int port);
// pattern (a line of expectedlines.h) with each "%s" replaced by the next
// of values, in order; a "%s" without a value stays.
std::string sessionline(const std::string &pattern, const std::vector<std::string> &values);
// The lines of text (line feed included) that begin with prefix.
std::vector<std::string> lineswith(const std::string &text, const std::string &prefix);

// The descriptors pid has open (the entries of /proc/PID/fd), or -1.
int descriptorcount(pid_t pid);

// A primary that answers every datagram that reaches fd, on a thread of its
// own, until it is stopped: to the datagram's source, answerprefix and the
// payload. It keeps every datagram with its source port. fd stays the
// caller's; the thread ends with this object.
class echoprimary {
public:
    explicit echoprimary(int fd);
    ~echoprimary();
    echoprimary(const echoprimary &) = delete;
    echoprimary &operator=(const echoprimary &) = delete;

    // Ends the thread; what it kept stays readable.
    void stop();
    // The datagrams it received so far, in order.
    std::vector<datagram> received();
    // The source port of the first datagram with this payload, or 0.
    int sourceof(const bytes &payload);
    // How many of the datagrams received so far begin with prefix.
    int countwith(const std::string &prefix);

private:
    void serve();

    int fd;
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::vector<datagram> kept;
    std::thread worker;
};

// What the flood sends: "flood N".
const std::string floodprefix = "flood ";

// The address the flood comes from: one no peer of any case binds, so that
// an answer the relay sends to a flood port after its socket was closed
// can never reach another case's socket that got the same port since.
const char *const floodaddress = "127.0.0.9";

// Sends the datagrams "flood first" to "flood first+count-1" to
// 127.0.0.1:port, each from a socket of its own on floodaddress that is
// closed at once: so each comes from a source port the relay has not seen,
// and nothing answers there. Returns how many the kernel took.
int sendfromfreshports(int port, int first, int count);

// dnsmasq on 127.0.0.1:port (or on another address of the loopback, such
// as ::1 alone) in the foreground, with no upstream servers and no hosts
// file, answering each name of the list with its address. Killed by its
// PID with this object.
struct dnsanswer {
    std::string name;
    std::string address;
};

struct dnsserver {
    toolpeer process;
    int port = 0;

    // Starts it on listen in dir (its output goes there too, dnsmasq-N.out
    // and dnsmasq-N.err of the Nth port tried) and waits until it answers
    // the first name; false when it does not.
    bool start(const std::string &dir, const std::vector<dnsanswer> &answers,
               const std::string &listen = "127.0.0.1");
};

// Runs one dig per name at once, each from a port of its own and asking
// 127.0.0.1:port (or server:port, over server's family: dig -4 or -6) for
// the name's A record once (+tries=1), and waits for all of them (those
// still running after the limit are killed by their PIDs). Returns each
// dig's answer (+short: the address alone), in the order of names; empty
// where it had none. Output files go into dir.
std::vector<std::string> rundigs(const std::string &dir, int port,
                                 const std::vector<std::string> &names,
                                 const std::string &server = "127.0.0.1");

// Whether a program is on PATH.
bool haveprogram(const std::string &name);

}  // namespace e2e

#endif
