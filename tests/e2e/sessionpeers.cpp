// Peers and probes of the session cases.
#include "sessionpeers.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace e2e {

namespace {

const milliseconds servestep(20);          // how soon the echo thread sees a stop
const int dnsstarts = 3;                   // ports tried for dnsmasq
const int dnsreadytries = 30;              // queries until dnsmasq answers
const milliseconds diglimit(30000);        // all digs of one call together

}  // namespace

std::string clientname(int port)
{
    return "127.0.0.1:" + std::to_string(port);
}

// Fills each "%s" with the next value, in order. Inserted values are not scanned again, so a "%s"
// inside one stays. With too few values the later marks stay as text: "%s to %s" with only "a"
// gives "a to %s". Surplus values are ignored.
std::string sessionline(const std::string &pattern, const std::vector<std::string> &values)
{
    std::string line;
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); i++) {
        if (pattern.compare(i, 2, "%s") == 0 && next < values.size()) {
            line += values[next++];
            i++;
        } else {
            line += pattern[i];
        }
    }
    return line;
}

// Each line keeps its line feed, so a last line still being written can be told by its absence:
// "ab\nac\nb" with prefix "a" gives "ab\n" and "ac\n". An empty prefix matches every line.
std::vector<std::string> lineswith(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::size_t stop = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(start, prefix.size(), prefix) == 0)
            lines.push_back(text.substr(start, stop - start));
        start = stop;
    }
    return lines;
}

// Returns -1 when the directory cannot be read to its end, for example because the process is
// gone, so that a failure is not taken for a count of 0.
int descriptorcount(pid_t pid)
{
    std::error_code error;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    int count = 0;
    for (std::filesystem::directory_iterator i(dir, error), end; !error && i != end;
         i.increment(error))
        count++;
    return error ? -1 : count;
}

// The thread starts during construction, so whatever serve uses must be declared before worker.
// The descriptor is not closed by this class's functions shown here; it must stay open until stop
// has returned.
echoprimary::echoprimary(int fd) : fd(fd), worker([this] { serve(); }) {}

echoprimary::~echoprimary()
{
    stop();
}

// Can be called again, as the destructor does after an explicit stop: a joined thread is no longer
// joinable. It can wait for about one servestep, and the datagrams kept remain readable
// afterwards.
void echoprimary::stop()
{
    stopping = true;
    if (worker.joinable())
        worker.join();
}

// Returns a copy made under the lock, so the caller can walk it while serve goes on adding.
std::vector<datagram> echoprimary::received()
{
    std::lock_guard<std::mutex> hold(lock);
    return kept;
}

// Compares the whole payload and gives the port of the earliest match; 0 means that none has
// arrived.
int echoprimary::sourceof(const bytes &payload)
{
    std::lock_guard<std::mutex> hold(lock);
    for (const datagram &d : kept)
        if (d.payload == payload)
            return d.sourceport;
    return 0;
}

int echoprimary::countwith(const std::string &prefix)
{
    std::lock_guard<std::mutex> hold(lock);
    int count = 0;
    for (const datagram &d : kept)
        if (d.payload.size() >= prefix.size() &&
            std::equal(prefix.begin(), prefix.end(), d.payload.begin()))
            count++;
    return count;
}

void echoprimary::serve()
{
    std::vector<unsigned char> answer;
    while (!stopping) {
        socketname from;
        std::optional<datagram> d = receivedatagram(fd, servestep, &from);
        if (!d)
            continue;  // nothing yet: look at stopping again
        answer.assign(answerprefix.begin(), answerprefix.end());
        answer.insert(answer.end(), d->payload.begin(), d->payload.end());
        {
            std::lock_guard<std::mutex> hold(lock);
            kept.push_back(*d);
        }
        // An answer that cannot go is a lost answer, which the case sees.
        sendto(fd, answer.data(), answer.size(), 0, from.address(), from.length);
    }
}

int sendfromfreshports(int port, int first, int count)
{
    int taken = 0;
    for (int i = first; i < first + count; i++) {
        socketpeer fresh;
        if (fresh.open(nullptr, floodaddress, 0) &&
            fresh.sendto(port, textbytes(floodprefix + std::to_string(i))))
            taken++;
    }
    return taken;
}

bool dnsserver::start(const std::string &dir, const std::vector<dnsanswer> &answers,
                      const std::string &listen)
{
    if (answers.empty())
        return false;
    for (int attempt = 1; attempt <= dnsstarts; attempt++) {
        port = freeudpport();
        // No configuration file, no upstream servers, no hosts file, no
        // pid file: only the answers given here, on listen only. As
        // root it runs as nobody, whether or not its own user exists.
        std::vector<std::string> command = {
            "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
            "--no-hosts", "--pid-file", "--listen-address=" + listen, "--bind-interfaces",
            "--log-facility=-", "--port=" + std::to_string(port)};
        if (geteuid() == 0) {
            command.push_back("--user=nobody");
            command.push_back("--group=nogroup");
        }
        for (const dnsanswer &a : answers)
            command.push_back("--address=/" + a.name + "/" + a.address);
        std::string stem = dir + "/dnsmasq-" + std::to_string(attempt);
        if (!process.start(command, dir, stem + ".out", stem + ".err"))
            return false;
        std::string probe = "dig @" + listen + " -p " + std::to_string(port) +
                            " +tries=1 +time=1 +short " + answers[0].name + " A | grep -qx '" +
                            answers[0].address + "'";
        // One that ends has found the port taken: another is tried.
        for (int t = 0; t < dnsreadytries && process.running(); t++)
            if (runcommand(probe))
                return true;
        process.stop();
    }
    return false;
}

std::vector<std::string> rundigs(const std::string &dir, int port,
                                 const std::vector<std::string> &names,
                                 const std::string &server)
{
    const char *over = familyof(server) == ipv6 ? "-6" : "-4";
    std::vector<pid_t> digs;
    std::vector<std::string> outputs;
    for (std::size_t i = 0; i < names.size(); i++) {
        std::string stem = dir + "/dig-" + std::to_string(i);
        outputs.push_back(stem + ".out");
        launchoptions options;
        // Each dig from a port of its own: left to the system, a dig that
        // ends early can leave its port to one that starts after it, and
        // the two are then one client, with one session.
        std::string source = server + "#" + std::to_string(freeudpport());
        digs.push_back(launch({"dig", over, "@" + server, "-p", std::to_string(port), "-b",
                               source, "+tries=1", "+time=5", "+short", names[i], "A"},
                              dir, stem + ".out", stem + ".err", options));
    }
    auto deadline = std::chrono::steady_clock::now() + diglimit;
    for (pid_t d : digs) {
        if (d <= 0)
            continue;
        auto left = std::chrono::duration_cast<milliseconds>(deadline -
                                                             std::chrono::steady_clock::now());
        if (!waitforexit(d, left.count() > 0 ? left : milliseconds(0)))
            killandreap(d);
    }
    std::vector<std::string> answers;
    for (const std::string &path : outputs) {
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        answers.push_back(text);
    }
    return answers;
}

bool haveprogram(const std::string &name)
{
    return runcommand("command -v " + name + " >/dev/null");
}

}  // namespace e2e
