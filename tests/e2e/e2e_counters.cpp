// The counters, read through the metrics endpoint, against the cases' own
// count of what they sent and got: datagrams and bytes each way, in every
// mode of the one-client relay and with the capture; sessions opened,
// evicted and idle; the network's answers of each kind, real and forged;
// sources that cannot be answered and replies with nobody to go to; a
// failed send; and the datagrams the system dropped while the relay was
// stopped, counted once, never again on later reads.
#include "countfixture.h"
#include "network.h"
#include "sessionpeers.h"

#include <dirent.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

// The sizes of the requests of the traffic cases, every kind of size the
// relay takes: empty, small, a full Ethernet payload, the once-largest, a
// jumbo one and the largest UDP over IPv4 carries.
const std::vector<std::size_t> requestsizes = {0, 1, 100, 1472, 2048, 9000,
                                               largestudppayload};

// The size of the answer to a request of size bytes.
std::size_t answersize(std::size_t size)
{
    return size / 2 + 3;
}

std::string textof(const bytes &data)
{
    return std::string(data.begin(), data.end());
}

// The threads of the process pid, by their ids.
std::set<int> threadsof(pid_t pid)
{
    std::set<int> tids;
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(task.c_str());
    if (dir == nullptr)
        return tids;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            tids.insert(std::stoi(entry->d_name));
    closedir(dir);
    return tids;
}

// One thread of another process held still (ptrace: seized and
// interrupted) from hold until let go, at the latest when this ends; the
// process's other threads run on.
struct heldthread {
    int tid = -1;

    heldthread() = default;
    ~heldthread() { let(); }
    heldthread(const heldthread &) = delete;
    heldthread &operator=(const heldthread &) = delete;

    // True once thread t is stopped.
    bool hold(int t)
    {
        if (ptrace(PTRACE_SEIZE, t, nullptr, nullptr) != 0)
            return false;
        tid = t;
        int status = 0;
        if (ptrace(PTRACE_INTERRUPT, t, nullptr, nullptr) != 0)
            return false;
        while (waitpid(t, &status, __WALL) < 0)
            if (errno != EINTR)
                return false;
        return true;
    }
    void let()
    {
        if (tid > 0)
            ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
        tid = -1;
    }
};

// The file beside the spy file name ("....txt") of the same stem, with
// extension ("pcap").
std::string besidespyfile(const std::string &name, const std::string &extension)
{
    return name.substr(0, name.size() - 3) + extension;
}

}  // namespace

// The one-client relay in each of its modes: requests of every size one by
// one, each answered unless replies are off, then a batch each way (the
// program stopped while it is sent): every count of datagrams and bytes
// received and sent, by where, is what the case sent and got; the copies
// count as sent to the secondary; nothing else is counted; with the
// capture, the bytes each file got are the file's size.
struct trafficcase {
    const char *name;
    const char *noreply;
    const char *nosecondary;
    const char *timeoutms;
    const char *usespyfile;
};

void PrintTo(const trafficcase &c, std::ostream *os)
{
    *os << c.name;
}

class traffic : public counttest, public testing::WithParamInterface<trafficcase> {};

TEST_P(traffic, iscountedeachwaybywhereitwent)
{
    const trafficcase &c = GetParam();
    settings.noreply = c.noreply;
    settings.nosecondary = c.nosecondary;
    settings.timeoutms = c.timeoutms;
    settings.usespyfile = c.usespyfile;
    const bool replies = settings.noreply == "0";
    const copying copies = settings.nosecondary == "0" ? withcopy : nocopy;
    ASSERT_NO_FATAL_FAILURE(startcounted());
    udppeer client;
    std::vector<bytes> requests;
    std::vector<bytes> answers;
    unsigned seed = 1;
    for (std::size_t size : requestsizes) {
        requests.push_back(patternbytes(size, seed++));
        ASSERT_NO_FATAL_FAILURE(request(client, requests.back(), copies));
        if (!replies)
            continue;
        answers.push_back(patternbytes(answersize(size), seed++));
        ASSERT_NO_FATAL_FAILURE(answer(client, answers.back()));
    }

    // A batch each way.
    const int batched = 6;
    ASSERT_NO_FATAL_FAILURE(pauserelay());
    for (int i = 0; i < batched; i++) {
        requests.push_back(patternbytes(10 + 300 * static_cast<std::size_t>(i), seed++));
        ASSERT_TRUE(client.sendto(localport, requests.back()));
    }
    ASSERT_NO_FATAL_FAILURE(resumerelay());
    for (udppeer *p : {&primary, &secondary}) {
        if (p == &secondary && copies == nocopy)
            continue;
        for (std::size_t i = requests.size() - batched; i < requests.size(); i++) {
            std::optional<datagram> got = p->receive();
            ASSERT_TRUE(got) << "batched request " << i;
            ASSERT_EQ(got->payload, requests[i]);
        }
    }
    if (replies) {
        ASSERT_NO_FATAL_FAILURE(pauserelay());
        for (int i = 0; i < batched; i++) {
            answers.push_back(patternbytes(20 + 100 * static_cast<std::size_t>(i), seed++));
            ASSERT_TRUE(primary.reply(answers.back()));
        }
        ASSERT_NO_FATAL_FAILURE(resumerelay());
        for (std::size_t i = answers.size() - batched; i < answers.size(); i++) {
            std::optional<datagram> got = client.receive();
            ASSERT_TRUE(got) << "batched answer " << i;
            ASSERT_EQ(got->payload, answers[i]);
        }
    }

    counted expected;
    expected[datagramsreceived("client")] = requests.size();
    expected[bytesreceived("client")] = payloadbytes(requests);
    expected[datagramssent("primary")] = requests.size();
    expected[bytessent("primary")] = payloadbytes(requests);
    if (copies == withcopy) {
        expected[datagramssent("secondary")] = requests.size();
        expected[bytessent("secondary")] = payloadbytes(requests);
    }
    expected[datagramsreceived("primary")] = answers.size();
    expected[bytesreceived("primary")] = payloadbytes(answers);
    expected[datagramssent("client")] = answers.size();
    expected[bytessent("client")] = payloadbytes(answers);
    if (settings.usespyfile != "0") {
        settlecapture();
        std::string spy = onlyspyfile();
        ASSERT_FALSE(spy.empty());
        expected[capturebytes("spy")] = std::filesystem::file_size(workdir + "/" + spy);
        expected[capturebytes("pcap")] =
            std::filesystem::file_size(workdir + "/" + besidespyfile(spy, "pcap"));
    }
    ASSERT_NO_FATAL_FAILURE(expectcounts(expected));
    EXPECT_EQ(console(), accepted);
}

INSTANTIATE_TEST_SUITE_P(
    modes, traffic,
    testing::Values(trafficcase{"thedefault", "0", "0", "0", "0"},
                    trafficcase{"waiting", "0", "0", "1000", "0"},
                    trafficcase{"withoutlimit", "0", "0", "-1", "0"},
                    trafficcase{"nosecondary", "0", "1", "0", "0"},
                    trafficcase{"oneway", "1", "0", "0", "0"},
                    trafficcase{"onewaywaiting", "1", "1", "1000", "0"},
                    trafficcase{"capture", "0", "0", "0", "1"},
                    trafficcase{"capturewaiting", "0", "0", "1000", "1"}),
    [](const testing::TestParamInfo<trafficcase> &info) { return info.param.name; });

// Sessions: clients that each make a round trip through an echoing
// primary, and then either a client more than --max-sessions allows, which
// closes the oldest session to make room, or --idle 1, which ends every
// session once quiet: the sessions opened, open and closed for that
// reason, and every datagram and byte each way, are what the case counts;
// a session the relay closes counts as closed once, for its reason.
struct sessioncase {
    const char *name;
    std::vector<std::string> arguments;
    int clients;
    const char *reason;  // why sessions close, as the counter's label has it
    const char *line;    // and as the session's closing line says it
    int closing;         // how many close for it
};

void PrintTo(const sessioncase &c, std::ostream *os)
{
    *os << c.name;
}

class sessioncounts : public counttest, public testing::WithParamInterface<sessioncase> {
protected:
    std::unique_ptr<echoprimary> echo;

    void TearDown() override
    {
        echo.reset();
        counttest::TearDown();
    }
};

TEST_P(sessioncounts, opensclosesandcountseachwaybysession)
{
    const sessioncase &c = GetParam();
    settings.timeoutms = "1000";
    settings.nosecondary = "1";
    std::vector<std::string> arguments = {"--sessions"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    ASSERT_NO_FATAL_FAILURE(startcounted(arguments));
    echo = std::make_unique<echoprimary>(primary.fd);
    std::vector<std::unique_ptr<udppeer>> clients;
    std::vector<bytes> requests;
    std::vector<bytes> answers;
    for (int i = 0; i < c.clients; i++) {
        clients.push_back(std::make_unique<udppeer>());
        ASSERT_GT(clients.back()->port, 0);
        // Sizes of their own, so that a byte count taken from the wrong
        // batch shows.
        requests.push_back(textbytes("client " + std::to_string(i) + std::string(
                                                     static_cast<std::size_t>(7 * i), '+')));
        ASSERT_TRUE(clients.back()->sendto(localport, requests.back()));
        std::optional<datagram> got = clients.back()->receive();
        ASSERT_TRUE(got) << "client " << i << " got no answer";
        ASSERT_EQ(textof(got->payload), answerprefix + textof(requests.back()));
        answers.push_back(got->payload);
    }
    // The oldest sessions close first, for either reason.
    for (int i = 0; i < c.closing; i++)
        ASSERT_TRUE(waitforconsole(
            "Session closed: " + clientname(clients[static_cast<std::size_t>(i)]->port) + ","))
            << "session " << i << " did not close";

    counted expected;
    expected[datagramsreceived("client")] = requests.size();
    expected[bytesreceived("client")] = payloadbytes(requests);
    expected[datagramssent("primary")] = requests.size();
    expected[bytessent("primary")] = payloadbytes(requests);
    expected[datagramsreceived("primary")] = answers.size();
    expected[bytesreceived("primary")] = payloadbytes(answers);
    expected[datagramssent("client")] = answers.size();
    expected[bytessent("client")] = payloadbytes(answers);
    expected[sessionsopened] = static_cast<unsigned long long>(c.clients);
    expected[sessionsopen] = static_cast<unsigned long long>(c.clients - c.closing);
    expected[sessionsclosed(c.reason)] = static_cast<unsigned long long>(c.closing);
    ASSERT_NO_FATAL_FAILURE(expectcounts(expected));
    std::vector<std::string> closedlines = lineswith(console(), "Session closed: ");
    EXPECT_EQ(closedlines.size(), static_cast<std::size_t>(c.closing));
    for (const std::string &line : closedlines)
        EXPECT_NE(line.find(std::string(", ") + c.line + ".\n"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    sessions, sessioncounts,
    testing::Values(
        sessioncase{"evicted", {"--max-sessions", "2"}, 4, "evicted", "the table was full", 2},
        sessioncase{"idle", {"--idle", "1"}, 3, "idle", "idle", 3}),
    [](const testing::TestParamInfo<sessioncase> &info) { return info.param.name; });

// The capture's writer held still while the largest datagrams come: the
// relay fills the capture's queue, finds it full and waits for the writer,
// which counts as one wait; once the writer goes on, the rest fits, every
// datagram reaches the primary and the files, and the counts are the
// case's own, each file's bytes its size.
TEST_F(counttest, arelaythatwaitsforthecaptureswritercountsthewait)
{
    SKIPUNDER(wine, "the program's threads are Wine's, which a Linux tracer cannot tell apart");
    settings.noreply = "1";
    settings.nosecondary = "1";
    settings.timeoutms = "1000";
    settings.usespyfile = "1";
    settings.rawspyfile = "1";
    ASSERT_NO_FATAL_FAILURE(startcounted());
    // Room at the primary for all that the relay passes on at once.
    forcereceivebuffer(primary.fd, 64 << 20);
    const std::set<int> before = threadsof(pid);
    udppeer client;
    std::vector<bytes> requests = {textbytes("first")};
    // The writer starts with the relay, at the first datagram.
    ASSERT_NO_FATAL_FAILURE(request(client, requests.back()));
    std::set<int> after = threadsof(pid);
    std::vector<int> started;
    for (int t : after)
        if (before.count(t) == 0)
            started.push_back(t);
    ASSERT_EQ(started.size(), 1u) << "not one thread started with the relay";
    {
        heldthread writer;
        ASSERT_TRUE(writer.hold(started[0])) << strerror(errno);
        // More than the queue (4 MB) holds: 64 of them fill it.
        const int largest = 70;
        for (int i = 0; i < largest; i++) {
            requests.push_back(patternbytes(largestudppayload, static_cast<unsigned>(i)));
            ASSERT_TRUE(client.sendto(localport, requests.back()));
        }
        samplemap now;
        auto deadline = std::chrono::steady_clock::now() + arrivallimit;
        do {
            ASSERT_NO_FATAL_FAILURE(scrape(&now));
        } while (now[capturewaits] == "0" && std::chrono::steady_clock::now() < deadline);
        EXPECT_EQ(now[capturewaits], "1") << "the relay did not wait for the writer";
    }
    for (std::size_t i = 1; i < requests.size(); i++) {
        std::optional<datagram> got = primary.receive();
        ASSERT_TRUE(got) << "datagram " << i << " did not reach the primary";
        ASSERT_EQ(got->payload, requests[i]) << "datagram " << i;
    }
    settlecapture();
    std::string spy = onlyspyfile();
    ASSERT_FALSE(spy.empty());
    counted expected;
    expected[datagramsreceived("client")] = requests.size();
    expected[bytesreceived("client")] = payloadbytes(requests);
    expected[datagramssent("primary")] = requests.size();
    expected[bytessent("primary")] = payloadbytes(requests);
    expected[capturebytes("spy")] = std::filesystem::file_size(workdir + "/" + spy);
    expected[capturebytes("pcap")] =
        std::filesystem::file_size(workdir + "/" + besidespyfile(spy, "pcap"));
    expected[capturewaits] = 1;
    ASSERT_NO_FATAL_FAILURE(expectcounts(expected));
}

// A count case in a network namespace of its own, where it forges packets
// on raw sockets and sets firewall rules. Skipped without root, and under
// Wine, whose sockets are made by its server outside the namespace.
class countnetwork : public privatenetwork, public counttest {
protected:
    void SetUp() override
    {
        if (!entered)
            GTEST_SKIP() << "a network namespace of its own needs root";
        SKIPUNDER(wine, "Wine's sockets are made by its server, which runs outside the network "
                        "namespace a test makes for itself; and Wine drops the refusal of a "
                        "connected UDP socket");
        counttest::SetUp();
    }
};

// The network's answers to a session's datagram to the primary: a real
// refusal (the primary's port closed) and forged ICMP and ICMPv6 answers
// of many kinds, met by the session's receive, or by its next send when
// the answer came while the relay was stopped. Each answer the system
// reports counts once, as the kind it is, and ends that session only (as
// failed; a send that met it counts as failed too); one the system gives
// to no call counts nothing and the session goes on: "too big", as the
// relay lets routers fragment, and on Linux the soft ones, which a socket
// hears of only with IP_RECVERR (host unreachable, no route).
struct answercountcase {
    const char *name;
    ipfamily family;
    icmpanswer answer;  // forged about the session's datagram; type -1: the
                        // primary's port closes, and the system answers
    bool onsend;        // the answer comes while the relay is stopped, and
                        // the client's next datagram meets it
    const char *kind;   // how it counts; null: not at all
};

void PrintTo(const answercountcase &c, std::ostream *os)
{
    *os << c.name;
}

class answercounts : public countnetwork,
                     public testing::WithParamInterface<answercountcase> {};

TEST_P(answercounts, countseachanswerasitskind)
{
    const answercountcase &c = GetParam();
    const char *loopback = loopbackof(c.family);
    if (c.family == ipv6) {
        ASSERT_TRUE(primary.bindat(loopback));
        settings.primaryaddr = loopback;
        settings.primaryport = std::to_string(primary.port);
    }
    settings.nosecondary = "1";
    settings.timeoutms = "1000";
    ASSERT_NO_FATAL_FAILURE(startcounted({"--sessions"}));
    udppeer client;
    std::vector<bytes> requests = {textbytes("the first")};
    std::vector<bytes> passed = requests;  // what reached the primary
    ASSERT_NO_FATAL_FAILURE(request(client, requests.back()));
    const int sessionport = primary.lastport;
    if (c.onsend) {
        ASSERT_NO_FATAL_FAILURE(pauserelay());
    }
    if (c.answer.type < 0) {
        primary.close();
        requests.push_back(textbytes("to a closed port"));
        passed.push_back(requests.back());
        ASSERT_TRUE(client.sendto(localport, requests.back()));
    } else {
        rawsender raw(nullptr, c.family);
        ASSERT_GE(raw.fd, 0) << "cannot open a raw socket";
        ASSERT_TRUE(raw.answer(c.answer, endof(loopback, 0), endof(loopback, sessionport),
                               endof(loopback, primary.port), 1280));
    }
    counted expected;
    if (c.onsend) {
        requests.push_back(textbytes("meets the answer"));
        ASSERT_TRUE(client.sendto(localport, requests.back()));
        ASSERT_NO_FATAL_FAILURE(resumerelay());
        expected[sendfailures("primary")] = 1;
    }
    if (c.kind != nullptr) {
        ASSERT_TRUE(waitforconsole("Session closed: " + clientname(client.port) + ","))
            << "the session did not end";
        expected[networkanswers("primary", c.kind)] = 1;
        expected[sessionsclosed("failed")] = 1;
    } else {
        // Nothing ends the session: the next datagram goes on its socket.
        std::this_thread::sleep_for(quietperiod);
        requests.push_back(textbytes("after the answer"));
        passed.push_back(requests.back());
        ASSERT_NO_FATAL_FAILURE(request(client, requests.back()));
        EXPECT_EQ(primary.lastport, sessionport);
        expected[sessionsopen] = 1;
    }
    expected[datagramsreceived("client")] = requests.size();
    expected[bytesreceived("client")] = payloadbytes(requests);
    expected[datagramssent("primary")] = passed.size();
    expected[bytessent("primary")] = payloadbytes(passed);
    expected[sessionsopened] = 1;
    ASSERT_NO_FATAL_FAILURE(expectcounts(expected));
}

INSTANTIATE_TEST_SUITE_P(
    kinds, answercounts,
    testing::Values(
        answercountcase{"closedport", ipv4, {-1, 0}, false, "refused"},
        answercountcase{"portunreachable", ipv4, {3, 3}, false, "refused"},
        answercountcase{"portunreachableonsend", ipv4, {3, 3}, true, "refused"},
        answercountcase{"hostunknown", ipv4, {3, 7}, false, "unreachable"},
        answercountcase{"adminprohibited", ipv4, {3, 13}, false, "unreachable"},
        answercountcase{"protocolunreachable", ipv4, {3, 2}, false, "other"},
        answercountcase{"hostisolated", ipv4, {3, 8}, false, "other"},
        answercountcase{"parameterproblem", ipv4, {12, 0}, false, "other"},
        answercountcase{"hostunreachable", ipv4, {3, 1}, false, nullptr},
        answercountcase{"fragmentationneeded", ipv4, {3, 4}, false, nullptr},
        answercountcase{"closedport6", ipv6, {-1, 0}, false, "refused"},
        answercountcase{"portunreachable6", ipv6, {1, 4}, false, "refused"},
        answercountcase{"adminprohibited6", ipv6, {1, 1}, false, "unreachable"},
        answercountcase{"adminprohibited6onsend", ipv6, {1, 1}, true, "unreachable"},
        answercountcase{"rejectroute6", ipv6, {1, 6}, false, "unreachable"},
        answercountcase{"parameterproblem6", ipv6, {4, 0}, false, "other"},
        answercountcase{"noroute6", ipv6, {1, 0}, false, nullptr},
        answercountcase{"packettoobig6", ipv6, {2, 0}, false, nullptr}),
    [](const testing::TestParamInfo<answercountcase> &info) { return info.param.name; });

// Datagrams from a source no reply can go to (UDP port 0), alone and amid
// a batch of an ordinary client's, with the one-client relay and with
// sessions: every one is relayed and counted as unanswerable, the
// primary's reply to the first goes nowhere and counts as dropped, and the
// client's replies reach it.
class unanswered : public countnetwork, public testing::WithParamInterface<bool> {};

TEST_P(unanswered, sourcesandrepliesthatnobodycananswerarecounted)
{
    const bool sessions = GetParam();
    settings.nosecondary = "1";
    settings.timeoutms = "1000";
    ASSERT_NO_FATAL_FAILURE(
        startcounted(sessions ? std::vector<std::string>{"--sessions"} : std::vector<std::string>{}));
    rawsender raw;
    ASSERT_GE(raw.fd, 0) << "cannot open a raw socket";
    const std::uint32_t loopback = addressof("127.0.0.1");
    const udpend portzero{loopback, 0};
    const udpend relayend{loopback, static_cast<std::uint16_t>(localport)};
    std::vector<bytes> requests;
    std::vector<bytes> replies;    // all the primary sent
    std::vector<bytes> delivered;  // those that reached the client

    requests.push_back(textbytes("from port 0"));
    ASSERT_TRUE(raw.udp(portzero, relayend, requests.back()));
    std::optional<datagram> got = primary.receive();
    ASSERT_TRUE(got) << "the datagram from port 0 did not reach the primary";
    ASSERT_EQ(got->payload, requests.back());
    replies.push_back(textbytes("to nobody"));
    ASSERT_TRUE(primary.reply(replies.back()));
    // Taken, and dropped, before any client can be answered.
    counted expected;
    expected[datagramsreceived("client")] = 1;
    expected[bytesreceived("client")] = requests.back().size();
    expected[datagramssent("primary")] = 1;
    expected[bytessent("primary")] = requests.back().size();
    expected[datagramsreceived("primary")] = 1;
    expected[bytesreceived("primary")] = replies.back().size();
    expected[unanswerable] = 1;
    expected[repliesdropped] = 1;
    if (sessions) {
        expected[sessionsopened] = 1;
        expected[sessionsopen] = 1;
    }
    ASSERT_NO_FATAL_FAILURE(expectcounts(expected));

    udppeer client;
    requests.push_back(textbytes("from the client"));
    ASSERT_NO_FATAL_FAILURE(request(client, requests.back()));
    replies.push_back(textbytes("to the client"));
    delivered.push_back(replies.back());
    ASSERT_NO_FATAL_FAILURE(answer(client, replies.back()));
    // A batch: the client, port 0 twice, the client.
    ASSERT_NO_FATAL_FAILURE(pauserelay());
    const std::vector<bytes> batch = {textbytes("client 1"), textbytes("zero 1"),
                                      textbytes("zero two"), textbytes("client 2")};
    for (std::size_t i = 0; i < batch.size(); i++) {
        bool fromzero = i == 1 || i == 2;
        ASSERT_TRUE(fromzero ? raw.udp(portzero, relayend, batch[i])
                             : client.sendto(localport, batch[i]));
        requests.push_back(batch[i]);
    }
    ASSERT_NO_FATAL_FAILURE(resumerelay());
    for (const bytes &b : batch) {
        got = primary.receive();
        ASSERT_TRUE(got) << textof(b) << " did not reach the primary";
        ASSERT_EQ(textof(got->payload), textof(b));
    }
    replies.push_back(textbytes("to the client again"));
    delivered.push_back(replies.back());
    ASSERT_NO_FATAL_FAILURE(answer(client, replies.back()));
    EXPECT_FALSE(client.pending()) << "the client got more";

    expected[datagramsreceived("client")] = requests.size();
    expected[bytesreceived("client")] = payloadbytes(requests);
    expected[datagramssent("primary")] = requests.size();
    expected[bytessent("primary")] = payloadbytes(requests);
    expected[datagramsreceived("primary")] = replies.size();
    expected[bytesreceived("primary")] = payloadbytes(replies);
    expected[datagramssent("client")] = delivered.size();
    expected[bytessent("client")] = payloadbytes(delivered);
    expected[unanswerable] = 3;
    if (sessions) {
        expected[sessionsopened] = 2;
        expected[sessionsopen] = 2;
    }
    ASSERT_NO_FATAL_FAILURE(expectcounts(expected));
}

INSTANTIATE_TEST_SUITE_P(relays, unanswered, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "sessions" : "oneclient");
                         });

// A session's send that the firewall refuses on the way out (no answer of
// the network: the system's own refusal): it counts as one failed send to
// the primary and a session closed as failed, and as no network answer;
// the client's next datagram opens a new session.
TEST_F(countnetwork, afailedsendcountsasfailedandasnoanswer)
{
    if (!runcommand("command -v nft >/dev/null"))
        GTEST_SKIP() << "nft (Debian package nftables) is missing";
    settings.nosecondary = "1";
    settings.timeoutms = "1000";
    ASSERT_NO_FATAL_FAILURE(startcounted({"--sessions"}));
    udppeer client;
    std::vector<bytes> requests = {textbytes("before the rule")};
    std::vector<bytes> passed = requests;
    ASSERT_NO_FATAL_FAILURE(request(client, requests.back()));
    ASSERT_TRUE(runcommand("nft add table ip dgrelaycount && "
                           "nft add chain ip dgrelaycount out "
                           "'{ type filter hook output priority 0; }' && "
                           "nft add rule ip dgrelaycount out udp dport " +
                           std::to_string(primary.port) + " drop"));
    requests.push_back(textbytes("refused on the way out"));
    ASSERT_TRUE(client.sendto(localport, requests.back()));
    ASSERT_TRUE(waitforconsole("Session closed: " + clientname(client.port) + ","))
        << "the session did not end";
    ASSERT_TRUE(runcommand("nft delete table ip dgrelaycount"));
    requests.push_back(textbytes("after the rule"));
    passed.push_back(requests.back());
    ASSERT_NO_FATAL_FAILURE(request(client, requests.back()));

    counted expected;
    expected[datagramsreceived("client")] = requests.size();
    expected[bytesreceived("client")] = payloadbytes(requests);
    expected[datagramssent("primary")] = passed.size();
    expected[bytessent("primary")] = payloadbytes(passed);
    expected[sendfailures("primary")] = 1;
    expected[sessionsopened] = 2;
    expected[sessionsopen] = 1;
    expected[sessionsclosed("failed")] = 1;
    ASSERT_NO_FATAL_FAILURE(expectcounts(expected));
}

// The relay stopped (SIGSTOP) while its receive buffer overflows, on the
// local socket (from the client) or on the primary's (its replies), with
// the one-client relay and with sessions; then it goes on; twice. What the
// receiver got and the dropped count add up to what was sent, exactly, and
// the count is the system's own of that socket; later datagrams, none of
// them dropped, tell the system's count again, and the counter stays where
// it is: it adds what the system's count grew by, never the count itself.
struct dropcase {
    const char *name;
    bool sessions;
    bool fromprimary;  // the primary's replies overflow, else the client's
};

void PrintTo(const dropcase &c, std::ostream *os)
{
    *os << c.name;
}

namespace {

// The drops each overflow makes at least, in chunks of floodchunk
// datagrams of floodsize bytes, and the most it sends.
const long long wanteddrops = 2000;
const int floodchunk = 2000;
const long long mostflood = 400000;
const std::size_t floodsize = 64;
// Room of the peer that receives all the relay passes on after the stop.
const int floodroom = 256 << 20;
const int overflows = 2;
const int laterdatagrams = 3;  // after each overflow

}  // namespace

class dropcounts : public counttest, public testing::WithParamInterface<dropcase> {
protected:
    std::vector<bytes> requests;  // what the client sent, but the floods
    std::vector<bytes> replies;   // what the primary sent, but the floods
    unsigned long long flooded = 0;  // the floods' datagrams that came through
    counted expected;

    // The counts of what passed each way so far, into expected.
    void countpassed(bool fromprimary)
    {
        const unsigned long long fromclient = fromprimary ? 0 : flooded;
        const unsigned long long fromtheprimary = fromprimary ? flooded : 0;
        expected[datagramsreceived("client")] = requests.size() + fromclient;
        expected[bytesreceived("client")] = payloadbytes(requests) + fromclient * floodsize;
        expected[datagramssent("primary")] = expected[datagramsreceived("client")];
        expected[bytessent("primary")] = expected[bytesreceived("client")];
        expected[datagramsreceived("primary")] = replies.size() + fromtheprimary;
        expected[bytesreceived("primary")] = payloadbytes(replies) + fromtheprimary * floodsize;
        expected[datagramssent("client")] = expected[datagramsreceived("primary")];
        expected[bytessent("client")] = expected[bytesreceived("primary")];
    }
};

TEST_P(dropcounts, addupwithwhatwasreceivedandareneveraddedagain)
{
    SKIPUNDER(wine, "Windows tells no count of a socket's drops, so the counter stays 0 there");
    SKIPUNDER(qemu, "qemu's user mode refuses SO_RXQ_OVFL, so no count of drops reaches the "
                    "program");
    const dropcase &c = GetParam();
    settings.nosecondary = "1";
    settings.timeoutms = "1000";
    ASSERT_NO_FATAL_FAILURE(startcounted(
        c.sessions ? std::vector<std::string>{"--sessions"} : std::vector<std::string>{}));
    udppeer client;
    udppeer &receiver = c.fromprimary ? client : primary;
    forcereceivebuffer(receiver.fd, floodroom);
    int room = 0;
    socklen_t length = sizeof room;
    ASSERT_EQ(getsockopt(receiver.fd, SOL_SOCKET, SO_RCVBUF, &room, &length), 0);
    if (room < floodroom)
        GTEST_SKIP() << "the receiving peer needs a receive buffer past net.core.rmem_max, "
                        "which only root may force";

    requests.push_back(textbytes("first"));
    ASSERT_NO_FATAL_FAILURE(request(client, requests.back()));
    if (c.fromprimary) {
        replies.push_back(textbytes("first reply"));
        ASSERT_NO_FATAL_FAILURE(answer(client, replies.back()));
    }
    // The socket that overflows: the local one, or the one the primary's
    // replies come to.
    const int watched = c.fromprimary ? primary.lastport : localport;
    ASSERT_EQ(kerneldrops(watched), 0) << "the system lists no socket on port " << watched;
    if (c.sessions) {
        expected[sessionsopened] = 1;
        expected[sessionsopen] = 1;
    }
    const bytes flood = patternbytes(floodsize, 7);
    long long lostbefore = 0;
    for (int round = 1; round <= overflows; round++) {
        ASSERT_NO_FATAL_FAILURE(pauserelay());
        long long sent = 0;
        while (sent < mostflood && kerneldrops(watched) - lostbefore < wanteddrops)
            for (int i = 0; i < floodchunk; i++, sent++)
                ASSERT_TRUE(c.fromprimary ? primary.reply(flood)
                                          : client.sendto(localport, flood));
        ASSERT_NO_FATAL_FAILURE(resumerelay());
        long long got = 0;
        while (receiver.receive(milliseconds(1000)))
            got++;
        const long long lost = kerneldrops(watched) - lostbefore;
        ASSERT_GE(lost, wanteddrops) << sent << " sent";
        ASSERT_EQ(got + lost, sent) << "datagrams were lost elsewhere than on the relay's socket";
        flooded += static_cast<unsigned long long>(got);
        lostbefore += lost;

        // The count comes with the datagrams queued after the drops: those
        // sent now, which are not dropped.
        expected[datagramsdropped(c.fromprimary ? "primary" : "local")] =
            static_cast<unsigned long long>(lostbefore);
        for (int later = 0; later < laterdatagrams; later++) {
            bytes payload = textbytes("later " + std::to_string(round) + "." +
                                      std::to_string(later));
            if (c.fromprimary) {
                replies.push_back(payload);
                ASSERT_NO_FATAL_FAILURE(answer(client, payload));
            } else {
                requests.push_back(payload);
                ASSERT_NO_FATAL_FAILURE(request(client, payload));
            }
            countpassed(c.fromprimary);
            ASSERT_NO_FATAL_FAILURE(expectcounts(expected))
                << "overflow " << round << ", datagram " << later + 1 << " after it";
        }
        ASSERT_EQ(kerneldrops(watched), lostbefore) << "the later datagrams were dropped";
    }
}

INSTANTIATE_TEST_SUITE_P(
    sockets, dropcounts,
    testing::Values(dropcase{"oneclientlocal", false, false},
                    dropcase{"oneclientprimary", false, true},
                    dropcase{"sessionslocal", true, false},
                    dropcase{"sessionsprimary", true, true}),
    [](const testing::TestParamInfo<dropcase> &info) { return info.param.name; });
