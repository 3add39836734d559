// Sessions (--sessions): a session per client address and port, with a
// socket of its own to the primary, whose answers go to that client only,
// from the address it sent to. Many clients at once, a client that moves,
// datagrams of every size, sessions that end when idle, when the table is
// full or for a failure of their own, one that cannot open, the descriptor
// limit, a primary that is never read, the copies to the secondary, the
// capture, two processes on one port, real DNS clients of either family
// against a real DNS server, and the arguments that are refused.
#include "httppeers.h"
#include "network.h"
#include "pcapfile.h"
#include "relayfixture.h"
#include "sessionpeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

using clock = std::chrono::steady_clock;
using clients = std::vector<std::unique_ptr<udppeer>>;

const milliseconds pollstep(10);

// Clients of the cases that serve many at once: fewer under Wine, where
// every socket call of the program goes through Wine's server.
int manyclients(void)
{
    return runningunder(wine) ? 10 : 50;
}

// count clients, each bound to a port of its own.
void makeclients(clients *made, int count)
{
    for (int i = 0; i < count; i++) {
        made->push_back(std::make_unique<udppeer>());
        ASSERT_GT(made->back()->port, 0) << "cannot bind client " << i;
    }
}

std::string textof(const bytes &data)
{
    return std::string(data.begin(), data.end());
}

// Request n of client c; the echoing primary's answer to a request.
bytes requestof(std::size_t c, int n)
{
    return textbytes("client " + std::to_string(c) + " request " + std::to_string(n));
}

bytes answerto(const bytes &request)
{
    return textbytes(answerprefix + textof(request));
}

// The client and the request number of a request's payload; false when it
// is none.
bool parserequest(const bytes &payload, int *c, int *n)
{
    std::istringstream in(textof(payload));
    std::string client;
    std::string request;
    int who = -1;
    int number = -1;
    in >> client >> who >> request >> number;
    if (!in || client != "client" || request != "request" || in.peek() != EOF)
        return false;
    *c = who;
    *n = number;
    return true;
}

// Every client sends its requests first to last, all clients' requests
// before any answer is read; then each client must have the answers to its
// own requests, in order, from the local port, and nothing more.
void exchangeall(clients &all, int localport, int first, int count)
{
    for (int n = first; n < first + count; n++)
        for (std::size_t c = 0; c < all.size(); c++)
            ASSERT_TRUE(all[c]->sendto(localport, requestof(c, n)));
    for (std::size_t c = 0; c < all.size(); c++)
        for (int n = first; n < first + count; n++) {
            std::optional<datagram> got = all[c]->receive();
            ASSERT_TRUE(got) << "client " << c << " got no answer to its request " << n;
            ASSERT_EQ(textof(got->payload), textof(answerto(requestof(c, n))))
                << "client " << c << " got another's answer";
            ASSERT_EQ(got->sourceport, localport) << "client " << c;
        }
    std::this_thread::sleep_for(quietperiod);
    for (std::size_t c = 0; c < all.size(); c++)
        EXPECT_FALSE(all[c]->pending(milliseconds(0))) << "client " << c << " got more";
}

// Sends payload from client and expects the echoing primary's answer.
void roundtrip(udppeer &client, int localport, const std::string &payload)
{
    ASSERT_TRUE(client.sendto(localport, textbytes(payload)));
    std::optional<datagram> got = client.receive();
    ASSERT_TRUE(got) << "no answer to \"" << payload << "\"";
    EXPECT_EQ(textof(got->payload), answerprefix + payload);
}

// The line of a session that opened, or closed with its counts and reason.
std::string opened(int port)
{
    return sessionline(sessionopened, {clientname(port)});
}

std::string closed(int port, long long from, long long to, const std::string &reason)
{
    return sessionline(sessionclosed,
                       {clientname(port), std::to_string(from), std::to_string(to), reason});
}

std::size_t occurrences(const std::string &t, const std::string &line)
{
    std::size_t count = 0;
    for (std::size_t at = t.find(line); at != std::string::npos; at = t.find(line, at + 1))
        count++;
    return count;
}

// A UDP socket bound to address:port (0: a free port), or -1.
int boundsocket(const char *address, int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Sends payload from fd to address:port and returns the answer (empty
// when none comes), its source address into *from.
std::string exchangevia(int fd, const char *address, int port, const std::string &payload,
                        std::string *from)
{
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &to.sin_addr);
    if (sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&to),
               sizeof to) != static_cast<ssize_t>(payload.size()))
        return "";
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(arrivallimit.count())) != 1)
        return "";
    char buffer[4096];
    sockaddr_in source;
    socklen_t length = sizeof source;
    ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&source),
                         &length);
    if (n < 0)
        return "";
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &source.sin_addr, text, sizeof text);
    *from = text;
    return std::string(buffer, static_cast<std::size_t>(n));
}

// A thread that is joined whatever the case does after starting it.
struct joinedthread {
    std::thread t;
    template <class F>
    explicit joinedthread(F f) : t(f) {}
    ~joinedthread() { join(); }
    void join()
    {
        if (t.joinable())
            t.join();
    }
};

}  // namespace

// The program with --sessions, waiting at most a second at a time, with a
// primary that can answer every datagram on a thread of its own; more
// programs a case starts beside it are killed with it.
class sessiontest : public relaytest {
protected:
    std::unique_ptr<echoprimary> echo;
    std::vector<pid_t> others;

    void SetUp() override
    {
        relaytest::SetUp();
        settings.timeoutms = "1000";
    }

    void TearDown() override
    {
        echo.reset();
        for (pid_t p : others)
            killandreap(p);
        others.clear();
        relaytest::TearDown();
    }

    // Writes the settings and starts the program with --sessions and extra.
    void startsessions(const std::vector<std::string> &extra = {})
    {
        options.arguments = {"--sessions"};
        options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
        writesettings();
        ASSERT_NO_FATAL_FAILURE(startrelay());
    }

    // The primary answers every datagram from now on.
    void echoing() { echo = std::make_unique<echoprimary>(primary.fd); }

    // Waits until the program holds count descriptors; the last count seen.
    int waitfordescriptors(int count, milliseconds limit)
    {
        auto deadline = clock::now() + limit;
        int now = descriptorcount(pid);
        while (now != count && clock::now() < deadline) {
            std::this_thread::sleep_for(pollstep);
            now = descriptorcount(pid);
        }
        return now;
    }
};

// Many clients at once, in each of the relay's ways of waiting: every
// answer reaches the client whose request drew it and no other, and the
// primary sees each client on a source port of its own.
struct waitmode {
    const char *name;
    const char *timeoutms;
};

void PrintTo(const waitmode &w, std::ostream *os)
{
    *os << w.name;
}

class manyatonce : public sessiontest, public testing::WithParamInterface<waitmode> {};

TEST_P(manyatonce, eachanswerreachesonlytheclientwhoserequestdrewit)
{
    settings.timeoutms = GetParam().timeoutms;
    ASSERT_NO_FATAL_FAILURE(startsessions());
    echoing();
    clients all;
    ASSERT_NO_FATAL_FAILURE(makeclients(&all, manyclients()));
    const int rounds = 3;
    const int perround = 2;
    for (int r = 0; r < rounds; r++)
        ASSERT_NO_FATAL_FAILURE(exchangeall(all, localport, r * perround, perround));

    std::map<int, std::set<int>> portsof;  // client: the sources the primary saw
    for (const datagram &d : echo->received()) {
        int c = -1;
        int n = -1;
        ASSERT_TRUE(parserequest(d.payload, &c, &n)) << textof(d.payload);
        portsof[c].insert(d.sourceport);
    }
    std::set<int> every;
    for (std::size_t c = 0; c < all.size(); c++) {
        EXPECT_EQ(portsof[static_cast<int>(c)].size(), 1u)
            << "client " << c << " reached the primary from more than one port";
        every.insert(portsof[static_cast<int>(c)].begin(), portsof[static_cast<int>(c)].end());
    }
    EXPECT_EQ(every.size(), all.size()) << "clients shared a source port at the primary";
    std::string lines = console();
    for (std::size_t c = 0; c < all.size(); c++)
        EXPECT_EQ(occurrences(lines, opened(all[c]->port)), 1u) << "client " << c;
    EXPECT_TRUE(lineswith(lines, "Session closed: ").empty()) << lines;
}

INSTANTIATE_TEST_SUITE_P(sessions, manyatonce,
                         testing::Values(waitmode{"polling", "0"},
                                         waitmode{"waiting", "1000"},
                                         waitmode{"withoutlimit", "-1"}),
                         [](const testing::TestParamInfo<waitmode> &info) {
                             return info.param.name;
                         });

// A client that moves to a new port is a new session: the primary sees a
// new source port, and each session's answers go to its own client port;
// the old session lives on.
TEST_F(sessiontest, aclientthatmovestoanewportisanewsession)
{
    ASSERT_NO_FATAL_FAILURE(startsessions());
    udppeer first;
    udppeer moved;
    ASSERT_NO_FATAL_FAILURE(request(first, textbytes("from the first port")));
    int firstsource = primary.lastport;
    ASSERT_NO_FATAL_FAILURE(request(moved, textbytes("from the new port")));
    int movedsource = primary.lastport;
    EXPECT_NE(movedsource, firstsource) << "the primary sees both ports as one client";

    ASSERT_TRUE(primary.sendto(firstsource, textbytes("to the first port")));
    ASSERT_TRUE(primary.sendto(movedsource, textbytes("to the new port")));
    std::optional<datagram> got = moved.receive();
    ASSERT_TRUE(got) << "the new port got no answer";
    EXPECT_EQ(textof(got->payload), "to the new port");
    got = first.receive();
    ASSERT_TRUE(got) << "the first port got no answer";
    EXPECT_EQ(textof(got->payload), "to the first port");
    EXPECT_FALSE(first.pending());
    EXPECT_FALSE(moved.pending());

    ASSERT_NO_FATAL_FAILURE(request(first, textbytes("the first port again")));
    EXPECT_EQ(primary.lastport, firstsource) << "the first session did not live on";
    EXPECT_EQ(console(), accepted + opened(first.port) + opened(moved.port));
}

// Datagrams of every size UDP over IPv4 can carry pass through a session
// unchanged both ways, an empty one too; an empty one opens a session like
// any other.
class sessionsizes : public sessiontest, public testing::WithParamInterface<std::size_t> {};

TEST_P(sessionsizes, passunchangedbothways)
{
    const std::size_t size = GetParam();
    ASSERT_NO_FATAL_FAILURE(startsessions());
    udppeer client;
    ASSERT_NO_FATAL_FAILURE(request(client, patternbytes(size, 7), withcopy));
    ASSERT_NO_FATAL_FAILURE(answer(client, patternbytes(size, 8)));
    ASSERT_NO_FATAL_FAILURE(request(client, patternbytes(size, 9), withcopy));
    EXPECT_EQ(console(), accepted + opened(client.port));
}

INSTANTIATE_TEST_SUITE_P(sessions, sessionsizes,
                         testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{2048},
                                         std::size_t{65507}),
                         [](const testing::TestParamInfo<std::size_t> &info) {
                             return "bytes" + std::to_string(info.param);
                         });

// A session ends once it has gone --idle seconds without a datagram either
// way, with its counts; a client that keeps sending, or a primary that
// keeps answering, keeps its session open.
TEST_F(sessiontest, asessionendsafteritsidletimeandadatagrameitherwaykeepsitopen)
{
    const milliseconds idle(2000);
    const milliseconds step(200);
    ASSERT_NO_FATAL_FAILURE(startsessions({"--idle", "2"}));
    udppeer quiet;
    udppeer talking;
    udppeer answered;
    ASSERT_NO_FATAL_FAILURE(exchange(quiet, 1));
    auto quietsince = clock::now();
    ASSERT_NO_FATAL_FAILURE(exchange(talking, 3));
    ASSERT_NO_FATAL_FAILURE(exchange(answered, 5));
    int answeredsource = primary.lastport;
    long long talked = 1;
    long long answers = 1;
    std::string quietclosed = closed(quiet.port, 1, 1, closedidle);
    for (unsigned i = 0; clock::now() < quietsince + 2 * idle + step; i++) {
        ASSERT_NO_FATAL_FAILURE(request(talking, patternbytes(20, 100 + i)));
        talked++;
        ASSERT_TRUE(primary.sendto(answeredsource, patternbytes(25, 300 + i)));
        std::optional<datagram> got = answered.receive();
        ASSERT_TRUE(got) << "the answered session lost an answer";
        answers++;
        if (clock::now() < quietsince + idle / 2) {
            ASSERT_EQ(console().find(quietclosed), std::string::npos)
                << "the quiet session ended long before its idle time";
        }
        std::this_thread::sleep_for(step);
    }
    std::string lines = console();
    EXPECT_EQ(lineswith(lines, "Session closed: "), std::vector<std::string>{quietclosed});

    std::string talkingclosed = closed(talking.port, talked, 1, closedidle);
    std::string answeredclosed = closed(answered.port, 1, answers, closedidle);
    EXPECT_TRUE(waitforconsole(talkingclosed, idle + arrivallimit)) << talkingclosed;
    EXPECT_TRUE(waitforconsole(answeredclosed, idle + arrivallimit)) << answeredclosed;
    lines = console();
    EXPECT_EQ(lines.rfind(accepted + opened(quiet.port) + opened(talking.port) +
                              opened(answered.port) + quietclosed,
                          0),
              0u)
        << lines;
    EXPECT_EQ(lineswith(lines, "Session").size(), 6u) << lines;
    EXPECT_TRUE(running()) << "wait status " << exitstatus;
}

// An idle session's socket is closed at once: the program's descriptors
// come back to their count before the sessions.
TEST_F(sessiontest, idlesessionsgivebacktheirdescriptors)
{
    SKIPUNDER(wine, "a Windows program's sockets are handles that Wine's server keeps, not "
                    "descriptors of the program's process");
    const int count = 20;
    ASSERT_NO_FATAL_FAILURE(startsessions({"--idle", "1"}));
    // A first session sets the relay up; once it has ended, only the
    // sessions are left to count.
    udppeer first;
    ASSERT_NO_FATAL_FAILURE(exchange(first, 1));
    ASSERT_TRUE(waitforconsole(closed(first.port, 1, 1, closedidle), arrivallimit));
    // The line comes just before the socket is closed.
    std::this_thread::sleep_for(quietperiod);
    int before = descriptorcount(pid);
    ASSERT_GT(before, 0) << "cannot read the program's descriptors";

    clients all;
    ASSERT_NO_FATAL_FAILURE(makeclients(&all, count));
    for (std::size_t c = 0; c < all.size(); c++)
        ASSERT_NO_FATAL_FAILURE(exchange(*all[c], 10 + static_cast<unsigned>(c)));
    EXPECT_EQ(descriptorcount(pid), before + count) << "a session holds one socket";
    for (std::size_t c = 0; c < all.size(); c++)
        ASSERT_TRUE(waitforconsole(closed(all[c]->port, 1, 1, closedidle), arrivallimit))
            << "client " << c;
    EXPECT_EQ(waitfordescriptors(before, arrivallimit), before);
}

// A relay whose own wait is long or has no limit still wakes when the next
// session is due to end: a quiet session's line comes about its idle time
// after its last datagram, with no other traffic to wake the relay.
class idleunderalongwait : public sessiontest, public testing::WithParamInterface<waitmode> {};

TEST_P(idleunderalongwait, endsthesessionwithoutotherdatagrams)
{
    // Far past --idle 1, far short of the wait of 60 s: it bounds only
    // how long a relay that sleeps through the end can hang the case.
    const milliseconds endbound(10000);
    settings.timeoutms = GetParam().timeoutms;
    ASSERT_NO_FATAL_FAILURE(startsessions({"--idle", "1"}));
    udppeer quiet;
    ASSERT_NO_FATAL_FAILURE(exchange(quiet, 1));
    std::string quietclosed = closed(quiet.port, 1, 1, closedidle);
    EXPECT_TRUE(waitforconsole(quietclosed, endbound))
        << "the idle session did not end while the relay waited: " << console();
    EXPECT_EQ(lineswith(console(), "Session closed: "), std::vector<std::string>{quietclosed});
    EXPECT_TRUE(running()) << "wait status " << exitstatus;
}

INSTANTIATE_TEST_SUITE_P(sessions, idleunderalongwait,
                         testing::Values(waitmode{"withoutlimit", "-1"},
                                         waitmode{"waitingaminute", "60000"}),
                         [](const testing::TestParamInfo<waitmode> &info) {
                             return info.param.name;
                         });

// A full table under a flood of datagrams from new source ports (a forged
// or passing source each): every new source closes another quiet one, the
// table never holds more than --max-sessions, and the clients that keep
// talking lose no answer and keep their sessions.
TEST_F(sessiontest, afulltableunderafloodofnewportsstallsnoclientthatkeepstalking)
{
    const int tablesize = 16;
    const int talkers = 5;
    const int flood = runningunder(wine) ? 400 : 3000;
    const int floodburst = 20;
    const int leastrounds = 20;
    ASSERT_NO_FATAL_FAILURE(startsessions({"--max-sessions", std::to_string(tablesize)}));
    echoing();
    clients all;
    ASSERT_NO_FATAL_FAILURE(makeclients(&all, talkers));
    // The talkers have each sent more than once before the flood begins.
    ASSERT_NO_FATAL_FAILURE(exchangeall(all, localport, 0, 2));
    bool countable = !runningunder(wine);
    int before = descriptorcount(pid);

    // The flood goes a burst at a time, each once the primary has had the
    // one before: as fast as the relay takes it, never faster, so that no
    // receive buffer overflows and drops a talker's datagram.
    std::atomic<int> flooded(-1);
    joinedthread flooder([&] {
        int taken = 0;
        for (int sent = 0; sent < flood; sent += floodburst) {
            taken += sendfromfreshports(localport, sent, std::min(floodburst, flood - sent));
            auto deadline = clock::now() + arrivallimit;
            while (echo->countwith(floodprefix) < taken && clock::now() < deadline)
                std::this_thread::sleep_for(milliseconds(1));
        }
        flooded = taken;
    });
    int most = before;
    for (int r = 0; r < leastrounds || flooded < 0; r++) {
        ASSERT_NO_FATAL_FAILURE(exchangeall(all, localport, 2 + r, 1)) << "round " << r;
        most = std::max(most, descriptorcount(pid));
    }
    flooder.join();
    EXPECT_EQ(flooded, flood);
    if (countable) {
        EXPECT_LE(most, before + tablesize - talkers) << "more sessions than the table holds";
    }

    std::string lines = console();
    EXPECT_GT(lineswith(lines, "Session closed: ").size(), 0u) << "no session was closed";
    for (const std::string &line : lineswith(lines, "Session closed: ")) {
        EXPECT_TRUE(line.size() > closedfull.size() + 2 &&
                    line.compare(line.size() - closedfull.size() - 2, closedfull.size(),
                                 closedfull) == 0)
            << line;
    }
    for (std::size_t c = 0; c < all.size(); c++) {
        EXPECT_TRUE(lineswith(lines, "Session closed: " + clientname(all[c]->port) + ",").empty())
            << "talker " << c << " lost its session";
        EXPECT_EQ(occurrences(lines, opened(all[c]->port)), 1u)
            << "talker " << c << " was not found in the table";
    }
    EXPECT_TRUE(lineswith(lines, "Session not opened").empty()) << lines.substr(0, 2000);
    EXPECT_TRUE(running()) << "wait status " << exitstatus;
}

// The descriptor limit bounds the table: the program raises its soft limit
// to the hard one, says how many sessions that leaves room for, and then
// closes the oldest quiet session for a new client rather than fail to
// open one. Run as an unprivileged user, as a service would run it. With
// the metrics endpoint on, its descriptors are kept from the table too, so
// that a crowd of scrapers never takes one a session needs.
struct tablelimitcase {
    const char *name;
    int hardlimit;
    int room;  // what the program leaves the sessions
    bool metrics;
};

void PrintTo(const tablelimitcase &c, std::ostream *os)
{
    *os << c.name;
}

class descriptorlimit : public sessiontest, public testing::WithParamInterface<tablelimitcase> {};

INSTANTIATE_TEST_SUITE_P(
    sessions, descriptorlimit,
    testing::Values(tablelimitcase{"plain", 64, 64 - 32, false},
                    tablelimitcase{"metrics", 128, 128 - 32 - 66, true}),
    [](const testing::TestParamInfo<tablelimitcase> &info) { return info.param.name; });

TEST_P(descriptorlimit, boundsthetable)
{
    SKIPUNDER(wine, "Windows has no descriptor limit to raise or to meet");
    const tablelimitcase &c = GetParam();
    const int softlimit = 40;
    const int count = c.room + 8;
    if (geteuid() == 0)
        options.user = "nobody";
    options.descriptorlimit = softlimit;
    options.descriptorhardlimit = c.hardlimit;
    std::vector<std::string> arguments = {"--max-sessions", "1000"};
    if (c.metrics)
        arguments.insert(arguments.end(), {"--metrics", std::to_string(freetcpport())});
    ASSERT_NO_FATAL_FAILURE(startsessions(arguments));
    clients all;
    ASSERT_NO_FATAL_FAILURE(makeclients(&all, count));
    for (std::size_t i = 0; i < all.size(); i++)
        ASSERT_NO_FATAL_FAILURE(exchange(*all[i], static_cast<unsigned>(i))) << "client " << i;

    std::string lines = console();
    EXPECT_EQ(occurrences(lines, sessionline(sessionlimit, {std::to_string(c.room)})), 1u)
        << lines;
    std::vector<std::string> expected;
    for (int i = 0; i < count - c.room; i++)
        expected.push_back(closed(all[static_cast<std::size_t>(i)]->port, 1, 1, closedfull));
    EXPECT_EQ(lineswith(lines, "Session closed: "), expected);
    EXPECT_TRUE(lineswith(lines, "Session not opened").empty()) << lines;
}

// The secondary gets every datagram of every session, once, each client's
// in order, and so does the primary, each through its client's session:
// with room for all, and with a table so small that every datagram opens a
// session and closes another. The datagrams wait in the program's socket
// and meet it together, so its batches mix the clients.
struct copycase {
    const char *name;
    int clients;
    std::vector<std::string> arguments;
    int sessionsopened;  // Session opened lines
};

void PrintTo(const copycase &c, std::ostream *os)
{
    *os << c.name;
}

class secondarycopies : public sessiontest, public testing::WithParamInterface<copycase> {};

TEST_P(secondarycopies, haveeverydatagramofeverysession)
{
    const copycase &c = GetParam();
    const int perclient = 8;
    ASSERT_NO_FATAL_FAILURE(startsessions(c.arguments));
    clients all;
    ASSERT_NO_FATAL_FAILURE(makeclients(&all, c.clients));
    ASSERT_NO_FATAL_FAILURE(pauserelay());
    for (int n = 0; n < perclient; n++)
        for (std::size_t i = 0; i < all.size(); i++)
            ASSERT_TRUE(all[i]->sendto(localport, requestof(i, n)));
    ASSERT_NO_FATAL_FAILURE(resumerelay());

    for (udppeer *peer : {&secondary, &primary}) {
        const char *who = peer == &secondary ? "secondary" : "primary";
        std::map<int, int> next;  // client: its next request
        for (int k = 0; k < c.clients * perclient; k++) {
            std::optional<datagram> got = peer->receive();
            ASSERT_TRUE(got) << who << ": datagram " << k << " did not arrive";
            int client = -1;
            int n = -1;
            ASSERT_TRUE(parserequest(got->payload, &client, &n)) << who << ": "
                                                                 << textof(got->payload);
            EXPECT_EQ(n, next[client]++) << who << ": client " << client << " out of order";
        }
        EXPECT_FALSE(peer->pending()) << who << " got more than was sent";
    }
    EXPECT_EQ(lineswith(console(), "Session opened: ").size(),
              static_cast<std::size_t>(c.sessionsopened));
}

INSTANTIATE_TEST_SUITE_P(
    sessions, secondarycopies,
    testing::Values(copycase{"roomforall", 20, {}, 20},
                    copycase{"tablefull", 12, {"--max-sessions", "4"}, 12 * 8}),
    [](const testing::TestParamInfo<copycase> &info) { return info.param.name; });

// The capture holds every session's datagrams in the order the relay
// received them, both ways; the pcap file beside the spy file shows each
// with its ends, as tshark reads it: a client's from the client to the
// local port, an answer from the primary to its session's socket.
TEST_F(sessiontest, thecaptureholdseverysessionsdatagramsinorder)
{
    settings.usespyfile = "1";
    options.environment.push_back("TZ=UTC");
    ASSERT_NO_FATAL_FAILURE(startsessions());
    udppeer a;
    udppeer b;
    udppeer c;
    std::string expected;
    std::vector<std::string> records;  // source port, destination port, payload
    // A client's datagram, and the port of its session that the primary saw.
    auto fromclient = [&](udppeer &client, const std::string &payload, int *session) {
        ASSERT_NO_FATAL_FAILURE(request(client, textbytes(payload)));
        *session = primary.lastport;
        expected += captured(textbytes(payload), false);
        records.push_back(std::to_string(client.port) + "," + std::to_string(localport) + "," +
                          payload);
    };
    // The primary's answer on a session's socket, to its client.
    auto toclient = [&](udppeer &client, int session, const std::string &payload) {
        ASSERT_TRUE(primary.sendto(session, textbytes(payload)));
        std::optional<datagram> got = client.receive();
        ASSERT_TRUE(got) << "\"" << payload << "\" did not arrive";
        ASSERT_EQ(textof(got->payload), payload);
        expected += captured(textbytes(payload), false);
        records.push_back(std::to_string(primary.port) + "," + std::to_string(session) + "," +
                          payload);
    };
    int sa = 0;
    int sb = 0;
    int sc = 0;
    int again = 0;
    ASSERT_NO_FATAL_FAILURE(fromclient(a, "from a", &sa));
    ASSERT_NO_FATAL_FAILURE(fromclient(b, "from b", &sb));
    ASSERT_NO_FATAL_FAILURE(fromclient(c, "from c", &sc));
    ASSERT_NO_FATAL_FAILURE(toclient(c, sc, "to c"));
    ASSERT_NO_FATAL_FAILURE(toclient(a, sa, "to a"));
    ASSERT_NO_FATAL_FAILURE(fromclient(b, "b again", &again));
    EXPECT_EQ(again, sb);
    ASSERT_NO_FATAL_FAILURE(toclient(b, sb, "to b"));

    std::string spy;
    std::string pcap;
    auto deadline = clock::now() + arrivallimit;
    for (;;) {
        for (const std::string &name : filenames(workdir, "spy_")) {
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0)
                spy = workdir + "/" + name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".pcap") == 0)
                pcap = workdir + "/" + name;
        }
        if ((!spy.empty() && readfile(spy) == expected) || clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(pollstep);
    }
    ASSERT_FALSE(spy.empty()) << "no spy file: " << joined(filenames(workdir));
    EXPECT_EQ(readfile(spy), expected);

    if (!haveprogram("tshark"))
        GTEST_SKIP() << "tshark (Debian package tshark) is missing to read the pcap file";
    ASSERT_FALSE(pcap.empty()) << "no pcap file: " << joined(filenames(workdir));
    std::string fields = rootdir + "/fields.txt";
    ASSERT_TRUE(runcommand("tshark -r '" + pcap + "' -T fields -E separator=, -e ip.src " +
                           "-e udp.srcport -e ip.dst -e udp.dstport -e udp.payload > '" +
                           fields + "' 2>/dev/null"));
    std::string wanted;
    for (const std::string &r : records) {
        std::size_t one = r.find(',');
        std::size_t two = r.find(',', one + 1);
        std::string payload = r.substr(two + 1);
        std::string hex;
        char cell[3];
        for (unsigned char ch : payload) {
            snprintf(cell, sizeof cell, "%02x", ch);
            hex += cell;
        }
        wanted += "127.0.0.1," + r.substr(0, one) + ",127.0.0.1," +
                  r.substr(one + 1, two - one - 1) + "," + hex + "\n";
    }
    EXPECT_EQ(readfile(fields), wanted);
}

// The replies of many sessions that wait at once (the program stopped while
// the primary sends them, a few to each session in turn, more in all than
// one batch holds) are gathered from all of them in each wake-up and sent
// on together: each client gets its own, in order, from the local port,
// and nothing more; the pcap file holds every one of them once, each
// session's in order, after the requests, with the text capture in the
// same order; and each session's closing line counts its own replies.
TEST_F(sessiontest, repliesofmanysessionsmetatoncereacheachitsownclient)
{
    settings.usespyfile = "1";
    options.environment.push_back("TZ=UTC");
    ASSERT_NO_FATAL_FAILURE(startsessions({"--idle", "1"}));
    // To each session: those of the twelve overflow a batch, and the room
    // left splits a session's replies between two sends.
    const int replies = 6;
    clients all;
    ASSERT_NO_FATAL_FAILURE(makeclients(&all, 12));
    std::vector<int> sessionport;
    std::vector<bytes> requests;
    for (std::size_t c = 0; c < all.size(); c++) {
        requests.push_back(requestof(c, 0));
        ASSERT_NO_FATAL_FAILURE(request(*all[c], requests.back()));
        sessionport.push_back(primary.lastport);
    }
    // Even clients' replies are all of one length, so that the send may
    // join them in a run; odd clients' grow by one byte each.
    auto replyof = [](std::size_t c, int k) {
        std::string text = "reply " + std::to_string(k) + " to client " + std::to_string(c);
        if (c % 2 == 1)
            text += std::string(static_cast<std::size_t>(k), '+');
        return textbytes(text);
    };
    ASSERT_NO_FATAL_FAILURE(pauserelay());
    for (int k = 0; k < replies; k++)
        for (std::size_t c = 0; c < all.size(); c++)
            ASSERT_TRUE(primary.sendto(sessionport[c], replyof(c, k)));
    ASSERT_NO_FATAL_FAILURE(resumerelay());

    for (std::size_t c = 0; c < all.size(); c++)
        for (int k = 0; k < replies; k++) {
            std::optional<datagram> got = all[c]->receive();
            ASSERT_TRUE(got) << "client " << c << " got no reply " << k;
            ASSERT_EQ(textof(got->payload), textof(replyof(c, k))) << "client " << c;
            ASSERT_EQ(got->sourceport, localport) << "client " << c;
        }
    std::this_thread::sleep_for(quietperiod);
    for (std::size_t c = 0; c < all.size(); c++)
        EXPECT_FALSE(all[c]->pending(milliseconds(0))) << "client " << c << " got more";

    for (std::size_t c = 0; c < all.size(); c++)
        ASSERT_TRUE(waitforconsole(closed(all[c]->port, 1, replies, closedidle)))
            << "client " << c << ":\n" << console();
    std::string spy = onlyspyfile();
    ASSERT_FALSE(spy.empty());
    pcapcontent pcap = readpcap(readfile(workdir + "/" + pcapname(spy)));
    ASSERT_EQ(pcap.records.size(), all.size() * (1 + replies)) << "records in the pcap file";
    std::string text;
    std::map<int, int> nextof;  // session port: the reply it must show next
    for (std::size_t i = 0; i < pcap.records.size(); i++) {
        recordeddatagram d = decoderecord(pcap.records[i]);
        ASSERT_TRUE(d.wellformed) << "record " << i;
        text += captured(d.payload, false);
        if (i < all.size()) {
            EXPECT_EQ(d.sourceport, all[i]->port) << "record " << i;
            EXPECT_EQ(d.payload, requests[i]) << "record " << i;
            continue;
        }
        auto at = std::find(sessionport.begin(), sessionport.end(), d.destinationport);
        ASSERT_NE(at, sessionport.end()) << "record " << i << " to port " << d.destinationport;
        std::size_t c = static_cast<std::size_t>(at - sessionport.begin());
        EXPECT_EQ(d.sourceport, primary.port) << "record " << i;
        EXPECT_EQ(textof(d.payload), textof(replyof(c, nextof[d.destinationport]++)))
            << "record " << i;
    }
    EXPECT_EQ(spycontent(), text);
}

// With --reuseport two processes serve one port, each client staying with
// one of them: every client is answered, each by one process only, and
// both serve some.
TEST_F(sessiontest, reuseportletstwoprocessesserveoneport)
{
    SKIPUNDER(wine, "Windows has no SO_REUSEPORT: there --reuseport fails by design "
                    "(reuseportfailsonwindows)");
    ASSERT_NO_FATAL_FAILURE(startsessions({"--reuseport"}));
    std::string seconddir = rootdir + "/second";
    std::string secondconsole = rootdir + "/console2.txt";
    ASSERT_EQ(mkdir(seconddir.c_str(), 0755), 0);
    ASSERT_TRUE(writefile(seconddir + "/Varnok.txt", settingsfiletext(settings)));
    std::vector<std::string> command;
    ASSERT_NO_FATAL_FAILURE(programcommand(&command));
    pid_t second = launch(command, seconddir, secondconsole, rootdir + "/stderr2.txt", options);
    ASSERT_GT(second, 0);
    others.push_back(second);
    auto deadline = clock::now() + startuplimit;
    while (!processholdsudpport(second, localport)) {
        ASSERT_LT(clock::now(), deadline) << "the second process did not bind the port:\n"
                                          << readfile(secondconsole);
        ASSERT_FALSE(waitforexit(second, milliseconds(0)))
            << "the second process ended:\n" << readfile(secondconsole);
        std::this_thread::sleep_for(pollstep);
    }
    echoing();
    clients all;
    ASSERT_NO_FATAL_FAILURE(makeclients(&all, 40));
    ASSERT_NO_FATAL_FAILURE(exchangeall(all, localport, 0, 2));

    std::string one = console();
    std::string two = unixlines(readfile(secondconsole));
    for (std::size_t c = 0; c < all.size(); c++)
        EXPECT_EQ(occurrences(one, opened(all[c]->port)) + occurrences(two, opened(all[c]->port)),
                  1u)
            << "client " << c;
    EXPECT_GT(lineswith(one, "Session opened: ").size(), 0u) << "the first process served none";
    EXPECT_GT(lineswith(two, "Session opened: ").size(), 0u) << "the second process served none";
}

// Windows has no SO_REUSEPORT: there the option fails as the port is
// bound.
TEST_F(sessiontest, reuseportfailsonwindows)
{
    if (!runningunder(wine))
        SKIPGAP(linux, "only a Windows program lacks SO_REUSEPORT");
    options.arguments = {"--sessions", "--reuseport"};
    writesettings();
    ASSERT_NO_FATAL_FAILURE(launchrelay());
    ASSERT_NO_FATAL_FAILURE(expectexitone());
    EXPECT_EQ(console(), setsockoptfailed);
}
ENDSBYITSELF(sessiontest, reuseportfailsonwindows);

// Sessions in a network namespace of their own, where the firewall rules
// and routes a case sets go with it. Skipped without root or nft, and
// under Wine.
class sessionnetwork : public privatenetwork, public sessiontest {
protected:
    void SetUp() override
    {
        if (!entered)
            GTEST_SKIP() << "a network namespace of its own needs root";
        SKIPUNDER(wine, "Wine's sockets are made by its server, which runs outside the "
                        "network namespace a test makes for itself; and Wine drops the "
                        "refusal of a connected UDP socket");
        if (!runcommand("command -v nft >/dev/null"))
            GTEST_SKIP() << "nft (Debian package nftables) is missing";
        sessiontest::SetUp();
    }
};

// The primary's host refuses one session's socket (port unreachable, for
// the datagrams from that source port only): that session ends with a line
// that names its client, the other session and the relay go on, and the
// client's next datagram opens a new session.
TEST_F(sessionnetwork, aprimarythatrefusesonesessionendsthatsessiononly)
{
    ASSERT_NO_FATAL_FAILURE(startsessions());
    echoing();
    udppeer refused;
    udppeer other;
    ASSERT_NO_FATAL_FAILURE(roundtrip(refused, localport, "refused 1"));
    ASSERT_NO_FATAL_FAILURE(roundtrip(other, localport, "other 1"));
    int refusedsource = echo->sourceof(textbytes("refused 1"));
    int othersource = echo->sourceof(textbytes("other 1"));
    ASSERT_GT(refusedsource, 0);
    ASSERT_NE(refusedsource, othersource);
    ASSERT_TRUE(runcommand("nft add table ip dgrelaytest && "
                           "nft add chain ip dgrelaytest in "
                           "'{ type filter hook input priority 0; }' && "
                           "nft add rule ip dgrelaytest in udp sport " +
                           std::to_string(refusedsource) + " udp dport " +
                           std::to_string(primary.port) +
                           " reject with icmp type port-unreachable"));
    ASSERT_TRUE(refused.sendto(localport, textbytes("refused 2")));
    std::string endline =
        closed(refused.port, 2, 1, sessionline(closedrecv, {"Connection refused"}));
    ASSERT_TRUE(waitforconsole("Session closed: " + clientname(refused.port) + ","))
        << "the refused session did not end";
    EXPECT_EQ(lineswith(console(), "Session closed: "), std::vector<std::string>{endline});

    for (int i = 2; i <= 4; i++)
        ASSERT_NO_FATAL_FAILURE(roundtrip(other, localport, "other " + std::to_string(i)));
    EXPECT_EQ(echo->sourceof(textbytes("other 4")), othersource);
    ASSERT_TRUE(runcommand("nft delete table ip dgrelaytest"));
    ASSERT_NO_FATAL_FAILURE(roundtrip(refused, localport, "refused 3"));
    EXPECT_FALSE(refused.pending());
    EXPECT_EQ(console(), accepted + opened(refused.port) + opened(other.port) + endline +
                             opened(refused.port));
    EXPECT_TRUE(running()) << "wait status " << exitstatus;
}

// Among sessions whose replies wait at once (the program stopped
// meanwhile), one whose socket has an error to report (a forged port
// unreachable about its datagram to the primary) and one whose client
// cannot be answered (UDP source port 0): the failed receive ends that
// session only, with its line, and its replies go nowhere; the
// unanswerable client's replies go nowhere either; every other client gets
// its own, in order, and nothing more; and the relay and the other
// sessions go on.
TEST_F(sessionnetwork, afailedreceiveandanunanswerableclientamidwaitingrepliescostothersnothing)
{
    ASSERT_NO_FATAL_FAILURE(startsessions());
    rawsender raw;
    ASSERT_GE(raw.fd, 0) << "cannot open a raw socket";
    std::uint32_t loopback = addressof("127.0.0.1");
    udppeer a;
    udppeer failing;
    udppeer b;
    ASSERT_NO_FATAL_FAILURE(request(a, textbytes("from a")));
    int sa = primary.lastport;
    ASSERT_NO_FATAL_FAILURE(request(failing, textbytes("from the failing one")));
    int sf = primary.lastport;
    udpend portzero{loopback, 0};
    ASSERT_TRUE(raw.udp(portzero, udpend{loopback, static_cast<std::uint16_t>(localport)},
                        textbytes("from port 0")));
    std::optional<datagram> zero = primary.receive();
    ASSERT_TRUE(zero) << "the datagram from port 0 did not reach the primary";
    int sz = zero->sourceport;
    ASSERT_NO_FATAL_FAILURE(request(b, textbytes("from b")));
    int sb = primary.lastport;

    // In the order the program meets them: a, the unanswerable one, the
    // failing one, b.
    ASSERT_NO_FATAL_FAILURE(pauserelay());
    for (const std::string round : {"1", "2"})
        for (int port : {sa, sz, sf, sb})
            ASSERT_TRUE(primary.sendto(port, textbytes("to " + std::to_string(port) + " #" +
                                                       round)));
    ASSERT_TRUE(raw.answer(icmpanswer{3, 3}, loopback,
                           udpend{loopback, static_cast<std::uint16_t>(sf)},
                           udpend{loopback, static_cast<std::uint16_t>(primary.port)}));
    ASSERT_NO_FATAL_FAILURE(resumerelay());

    for (auto [client, port] : {std::pair<udppeer *, int>{&a, sa}, {&b, sb}})
        for (const std::string round : {"1", "2"}) {
            std::optional<datagram> got = client->receive();
            ASSERT_TRUE(got) << "client " << client->port << " got no reply #" << round;
            EXPECT_EQ(textof(got->payload), "to " + std::to_string(port) + " #" + round);
            EXPECT_EQ(got->sourceport, localport);
        }
    std::string endline =
        closed(failing.port, 1, 0, sessionline(closedrecv, {"Connection refused"}));
    ASSERT_TRUE(waitforconsole(endline)) << console();
    EXPECT_FALSE(a.pending()) << "a got more";
    EXPECT_FALSE(b.pending(milliseconds(0))) << "b got more";
    EXPECT_FALSE(failing.pending(milliseconds(0))) << "the failed session's replies went out";

    ASSERT_NO_FATAL_FAILURE(request(a, textbytes("a again")));
    EXPECT_EQ(primary.lastport, sa);
    ASSERT_NO_FATAL_FAILURE(answer(a, textbytes("to a again")));
    ASSERT_NO_FATAL_FAILURE(request(b, textbytes("b again")));
    EXPECT_EQ(primary.lastport, sb);
    ASSERT_NO_FATAL_FAILURE(answer(b, textbytes("to b again")));
    EXPECT_EQ(lineswith(console(), "Session closed: "), std::vector<std::string>{endline});
    EXPECT_TRUE(running()) << "wait status " << exitstatus;
}

// Each session's answers come from the local address its client sent to
// last, whatever the other sessions' clients sent to: here three addresses
// of the loopback, which the namespace holds alone.
TEST_F(sessionnetwork, eachsessionsanswerscomefromtheaddressitsclientsentto)
{
    ASSERT_NO_FATAL_FAILURE(startsessions());
    echoing();
    int x = boundsocket("127.0.0.1", 0);
    int y = boundsocket("127.0.0.1", 0);
    ASSERT_GE(x, 0);
    ASSERT_GE(y, 0);
    struct step {
        int fd;
        const char *to;
    } steps[] = {{x, "127.0.0.2"}, {y, "127.0.0.1"}, {x, "127.0.0.3"}, {y, "127.0.0.4"},
                 {x, "127.0.0.3"}, {y, "127.0.0.1"}};
    for (const step &st : steps) {
        std::string payload = std::string("to ") + st.to;
        std::string from;
        std::string got = exchangevia(st.fd, st.to, localport, payload, &from);
        EXPECT_EQ(got, answerprefix + payload);
        EXPECT_EQ(from, st.to) << "the answer to \"" << payload << "\" came from elsewhere";
    }
    close(x);
    close(y);
    EXPECT_EQ(lineswith(console(), "Session opened: ").size(), 2u);
}

// A run of one client's datagrams that the relay meets at once (the
// program stopped meanwhile), all but the last sent to one local address
// and the last to another: the session's replies come from the address of
// the run's last datagram, whether the batch opens the session or finds it
// open already (the parameter: whether it is open before the batch).
class latestaddressofabatch : public sessionnetwork, public testing::WithParamInterface<bool> {};

TEST_P(latestaddressofabatch, iswherethesessionsrepliescomefrom)
{
    const char *const earlier = "127.0.0.1";
    const char *const latest = "127.0.0.2";
    ASSERT_NO_FATAL_FAILURE(startsessions());
    udppeer client;
    ASSERT_GT(client.port, 0);
    if (GetParam()) {
        ASSERT_NO_FATAL_FAILURE(request(client, textbytes("before the batch")));
    }
    std::vector<bytes> requests;
    ASSERT_NO_FATAL_FAILURE(pauserelay());
    for (unsigned i = 0; i < 5; i++) {
        requests.push_back(patternbytes(40 + i, i));
        ASSERT_TRUE(client.sendto(i < 4 ? earlier : latest, localport, requests.back()));
    }
    ASSERT_NO_FATAL_FAILURE(resumerelay());
    for (std::size_t i = 0; i < requests.size(); i++) {
        std::optional<datagram> got = primary.receive();
        ASSERT_TRUE(got) << "request " << i << " did not reach the primary";
        ASSERT_EQ(got->payload, requests[i]) << "request " << i;
    }
    int session = primary.lastport;
    for (unsigned i = 0; i < 3; i++) {
        bytes reply = patternbytes(30 + i, 100 + i);
        ASSERT_TRUE(primary.sendto(session, reply));
        std::optional<datagram> got = client.receive();
        ASSERT_TRUE(got) << "reply " << i << " did not reach the client";
        EXPECT_EQ(got->payload, reply) << "reply " << i;
        EXPECT_EQ(got->sourceaddress, latest) << "reply " << i << " came from elsewhere";
        EXPECT_EQ(got->sourceport, localport) << "reply " << i;
    }
    EXPECT_EQ(console(), accepted + opened(client.port));
}

INSTANTIATE_TEST_SUITE_P(sessions, latestaddressofabatch, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "findsitopen" : "opensthesession";
                         });

// A client on another host that sends to the broadcast address of the
// network it shares with the relay: a broadcast address is no source, so
// the session's replies come from the address the system names for
// answering such a datagram, the relay's own on that network, and the
// relay goes on.
TEST_F(sessionnetwork, repliestoabroadcastcomefromtherelaysownaddress)
{
    const char *const own = "10.5.0.1";
    const char *const broadcast = "10.5.0.255";  // of 10.5.0.0/24
    const char *const clientaddress = "10.5.0.10";
    neighbour clients;
    ASSERT_TRUE(clients.make("bcl", {own}, clientaddress)) << "cannot make the clients' host";
    ASSERT_NO_FATAL_FAILURE(startsessions());
    namespacepeer client;
    ASSERT_TRUE(client.bindin(&clients.host, clientaddress));
    int on = 1;
    ASSERT_EQ(setsockopt(client.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
    for (unsigned r = 0; r < 3; r++) {
        bytes request = patternbytes(30, r);
        ASSERT_TRUE(client.sendto(broadcast, localport, request)) << "round " << r;
        std::optional<datagram> got = primary.receive();
        ASSERT_TRUE(got) << "round " << r << ": the broadcast did not reach the primary";
        ASSERT_EQ(got->payload, request) << "round " << r;
        bytes reply = patternbytes(20, 100 + r);
        ASSERT_TRUE(primary.reply(reply));
        got = client.receive();
        ASSERT_TRUE(got) << "round " << r << ": the reply did not reach the client";
        EXPECT_EQ(got->payload, reply) << "round " << r;
        EXPECT_EQ(got->sourceaddress, own) << "round " << r;
        EXPECT_EQ(got->sourceport, localport) << "round " << r;
    }
    EXPECT_TRUE(running()) << "wait status " << exitstatus;
    EXPECT_EQ(console(), accepted + sessionline(sessionopened, {std::string(clientaddress) + ":" +
                                                                std::to_string(client.port)}));
}

// Without replies the primary is never read, as it is without sessions: a
// refusal from it (its host's answer to one datagram, which the next send
// meets) costs no datagram that comes after it, once the primary takes
// them again.
TEST_F(sessionnetwork, withoutrepliesarefusalcostsnodatagramafterit)
{
    settings.noreply = "1";
    ASSERT_NO_FATAL_FAILURE(startsessions());
    udppeer client;
    ASSERT_NO_FATAL_FAILURE(request(client, textbytes("before")));
    ASSERT_TRUE(runcommand("nft add table ip dgrelaytest && "
                           "nft add chain ip dgrelaytest in "
                           "'{ type filter hook input priority 0; }' && "
                           "nft add rule ip dgrelaytest in udp dport " +
                           std::to_string(primary.port) +
                           " reject with icmp type port-unreachable"));
    ASSERT_TRUE(client.sendto(localport, textbytes("refused")));
    // The refusal is back at the relay long before this.
    std::this_thread::sleep_for(quietperiod);
    ASSERT_TRUE(runcommand("nft delete table ip dgrelaytest"));
    for (int i = 1; i <= 3; i++) {
        bytes payload = textbytes("after " + std::to_string(i));
        ASSERT_TRUE(client.sendto(localport, payload));
        std::optional<datagram> got = primary.receive();
        ASSERT_TRUE(got) << "\"after " << i << "\" did not reach the primary";
        EXPECT_EQ(textof(got->payload), textof(payload));
    }
    EXPECT_TRUE(running()) << "wait status " << exitstatus;
}

// A session that cannot open (its socket cannot be connected to the
// primary: no route there yet) is named with the system's reason; its
// datagram still goes to the secondary, the relay goes on, and the
// client's next datagram opens the session once the route is there.
TEST_F(sessionnetwork, asessionthatcannotopenisnamedandtherelaygoeson)
{
    settings.primaryaddr = "192.0.2.5";
    ASSERT_NO_FATAL_FAILURE(startsessions());
    udppeer client;
    bytes first = textbytes("no route yet");
    ASSERT_TRUE(client.sendto(localport, first));
    std::optional<datagram> got = secondary.receive();
    ASSERT_TRUE(got) << "the secondary did not get the datagram";
    EXPECT_EQ(got->payload, first);
    std::string notopenedline =
        sessionline(sessionnotopened, {clientname(client.port), "Network is unreachable"});
    ASSERT_TRUE(waitforconsole(notopenedline)) << notopenedline;

    // The primary's address on the loopback: now the session can open,
    // and the client is served.
    ASSERT_TRUE(runcommand("ip addr add 192.0.2.5/32 dev lo"));
    int there = boundsocket("192.0.2.5", primary.port);
    ASSERT_GE(there, 0) << "cannot bind 192.0.2.5:" << primary.port;
    bytes second = textbytes("a route at last");
    ASSERT_TRUE(client.sendto(localport, second));
    char buffer[256];
    sockaddr_in from;
    socklen_t length = sizeof from;
    pollfd p = {there, POLLIN, 0};
    ssize_t n = poll(&p, 1, static_cast<int>(arrivallimit.count())) == 1
                    ? recvfrom(there, buffer, sizeof buffer, 0,
                               reinterpret_cast<sockaddr *>(&from), &length)
                    : -1;
    bool answered = n >= 0 && sendto(there, "back", 4, 0, reinterpret_cast<sockaddr *>(&from),
                                     length) == 4;
    close(there);
    ASSERT_EQ(n, static_cast<ssize_t>(second.size())) << "the primary did not get it";
    EXPECT_EQ(bytes(buffer, buffer + n), second);
    ASSERT_TRUE(answered);
    got = client.receive();
    ASSERT_TRUE(got) << "the answer did not reach the client";
    EXPECT_EQ(textof(got->payload), "back");
    EXPECT_EQ(console(), accepted + notopenedline + opened(client.port));
    EXPECT_TRUE(running()) << "wait status " << exitstatus;
}

// What fails outside the sessions ends the relay as without them: a send
// to the secondary that every try fails (its route is gone). Every open
// session is closed with its counts before the program ends.
TEST_F(sessionnetwork, afailedsendtothesecondaryendstherelayandeverysession)
{
    // Datagrams to this network leave over the loopback and reach nobody,
    // until the route is taken away.
    ASSERT_TRUE(runcommand("ip route add 192.0.2.0/24 dev lo"));
    settings.secondaryaddr = "192.0.2.5";
    ASSERT_NO_FATAL_FAILURE(startsessions());
    udppeer a;
    udppeer b;
    ASSERT_NO_FATAL_FAILURE(exchange(a, 1));
    ASSERT_NO_FATAL_FAILURE(exchange(b, 3));
    ASSERT_TRUE(runcommand("ip route del 192.0.2.0/24 dev lo"));
    bytes last = textbytes("after the route is gone");
    ASSERT_TRUE(a.sendto(localport, last));
    ASSERT_NO_FATAL_FAILURE(expectexitone());
    std::optional<datagram> got = primary.receive();
    ASSERT_TRUE(got) << "the primary did not get the last datagram";
    EXPECT_EQ(got->payload, last);
    // The sessions close in an order of the program's choosing.
    std::string lines = console();
    std::string start = accepted + opened(a.port) + opened(b.port) + sendfailed;
    EXPECT_EQ(lines.rfind(start, 0), 0u) << lines;
    std::vector<std::string> closes = lineswith(lines, "Session closed: ");
    std::sort(closes.begin(), closes.end());
    std::vector<std::string> expected = {closed(a.port, 2, 1, closedended),
                                         closed(b.port, 1, 1, closedended)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(closes, expected);
    EXPECT_EQ(lines.size(), start.size() + expected[0].size() + expected[1].size() +
                                clienterror.size())
        << lines;
    EXPECT_EQ(lines.substr(lines.size() - std::min(lines.size(), clienterror.size())),
              clienterror);
}
ENDSBYITSELF(sessionnetwork, afailedsendtothesecondaryendstherelayandeverysession);

// A send on the local socket that fails (the namespace's firewall drops
// what goes to one client) ends the relay, also when the replies of
// several sessions go out together: the reply before the failing one
// reaches its client, and each session's closing line counts its own that
// went out.
TEST_F(sessionnetwork, afailedsendtooneclientendstherelaywitheachsessionscount)
{
    ASSERT_NO_FATAL_FAILURE(startsessions());
    udppeer a;
    udppeer b;
    ASSERT_NO_FATAL_FAILURE(request(a, textbytes("from a")));
    int sa = primary.lastport;
    ASSERT_NO_FATAL_FAILURE(request(b, textbytes("from b")));
    int sb = primary.lastport;
    ASSERT_TRUE(runcommand("nft add table ip dgrelaytest && "
                           "nft add chain ip dgrelaytest out "
                           "'{ type filter hook output priority 0; }' && "
                           "nft add rule ip dgrelaytest out udp sport " +
                           std::to_string(localport) + " udp dport " + std::to_string(b.port) +
                           " drop"));
    // a's reply first, so that it goes out before b's fails.
    ASSERT_NO_FATAL_FAILURE(pauserelay());
    ASSERT_TRUE(primary.sendto(sa, textbytes("to a")));
    ASSERT_TRUE(primary.sendto(sb, textbytes("to b")));
    ASSERT_NO_FATAL_FAILURE(resumerelay());
    ASSERT_NO_FATAL_FAILURE(expectexitone());

    std::optional<datagram> got = a.receive();
    ASSERT_TRUE(got) << "a did not get its reply";
    EXPECT_EQ(textof(got->payload), "to a");
    EXPECT_FALSE(b.pending(milliseconds(0)));
    std::string lines = console();
    std::string start = accepted + opened(a.port) + opened(b.port) + sendtofailed +
                        sessionline(sendtoreason, {"Operation not permitted"});
    EXPECT_EQ(lines.rfind(start, 0), 0u) << lines;
    std::vector<std::string> closes = lineswith(lines, "Session closed: ");
    std::sort(closes.begin(), closes.end());
    std::vector<std::string> expected = {closed(a.port, 1, 1, closedended),
                                         closed(b.port, 1, 0, closedended)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(closes, expected);
    EXPECT_EQ(lines.substr(lines.size() - std::min(lines.size(), clienterror.size())),
              clienterror);
}
ENDSBYITSELF(sessionnetwork, afailedsendtooneclientendstherelaywitheachsessionscount);

// Real DNS clients through the relay to a real DNS server: dig queries,
// each once only (+tries=1), to dnsmasq, which answers each name with an
// address of its own; every dig gets its own name's answer. With sessions
// the digs of a family ask at once; without them one at a time, since the
// replies go to the latest client. Over IPv4 alone, and with dig -4 and
// dig -6 taking turns through one socket of both families (--bind ::) to a
// server that listens on ::1 only.
struct dnscase {
    const char *name;
    const char *bind;    // --bind, or null for none
    const char *listen;  // where the server listens, and the primary
    std::vector<ipfamily> families;  // of the digs, in turn
    bool sessions;
    int count;      // digs of each family
    int winecount;  // the same under Wine
};

void PrintTo(const dnscase &c, std::ostream *os)
{
    *os << c.name;
}

class dnstest : public relaytest, public testing::WithParamInterface<dnscase> {
protected:
    dnsserver dns;

    void SetUp() override
    {
        relaytest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!haveprogram("dig"))
            GTEST_SKIP() << "dig (Debian package bind9-dnsutils) is missing";
        if (!haveprogram("dnsmasq"))
            GTEST_SKIP() << "dnsmasq (Debian package dnsmasq-base) is missing";
    }
};

TEST_P(dnstest, digsgeteachitsownanswer)
{
    const dnscase &c = GetParam();
    const std::size_t families = c.families.size();
    const std::size_t count = static_cast<std::size_t>(runningunder(wine) ? c.winecount : c.count);
    std::vector<dnsanswer> answers;
    std::vector<std::vector<std::string>> names(families);
    for (std::size_t i = 0; i < families * count; i++) {
        std::string name = "q" + std::to_string(i) + ".example.test";
        names[i % families].push_back(name);
        answers.push_back({name, "192.0.2." + std::to_string(i + 1)});
    }
    std::string dnsdir = rootdir + "/dns";
    ASSERT_EQ(mkdir(dnsdir.c_str(), 0755), 0);
    ASSERT_TRUE(dns.start(dnsdir, answers, c.listen))
        << "dnsmasq did not come up on " << c.listen << ":\n"
        << readfile(dnsdir + "/dnsmasq-1.err");
    settings.primaryaddr = c.listen;
    settings.primaryport = std::to_string(dns.port);
    // As a DNS relay is run: it waits for the resolver's answers.
    settings.timeoutms = "1000";
    options.arguments =
        runarguments(c.bind, c.sessions ? std::vector<std::string>{"--sessions"}
                                        : std::vector<std::string>{});
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());

    std::vector<std::vector<std::string>> got(families);
    if (c.sessions) {
        for (std::size_t f = 0; f < families; f++)
            got[f] = rundigs(dnsdir, localport, names[f], loopbackof(c.families[f]));
    } else {
        for (std::size_t i = 0; i < count; i++)
            for (std::size_t f = 0; f < families; f++) {
                std::vector<std::string> one =
                    rundigs(dnsdir, localport, {names[f][i]}, loopbackof(c.families[f]));
                got[f].push_back(one.empty() ? std::string() : one[0]);
            }
    }
    std::size_t right = 0;
    for (std::size_t f = 0; f < families; f++)
        for (std::size_t i = 0; i < count; i++) {
            const dnsanswer &expected = answers[families * i + f];
            EXPECT_EQ(got[f][i], expected.address)
                << "dig " << (c.families[f] == ipv6 ? "-6 " : "-4 ") << expected.name;
            right += got[f][i] == expected.address;
        }
    EXPECT_EQ(right, answers.size()) << right << " of " << answers.size() << " right answers";
    std::string lines = console();
    EXPECT_EQ(lines.find("::ffff:"), std::string::npos) << lines;
    if (c.sessions) {
        EXPECT_EQ(lineswith(lines, "Session opened: ").size(), answers.size()) << lines;
        for (ipfamily family : c.families)
            EXPECT_EQ(lineswith(lines, family == ipv6 ? "Session opened: [::1]:"
                                                      : "Session opened: 127.0.0.1:")
                          .size(),
                      count)
                << lines;
    } else {
        EXPECT_EQ(lines, accepted);
    }
}

INSTANTIATE_TEST_SUITE_P(
    sessions, dnstest,
    testing::Values(
        dnscase{"ipv4_parallel", nullptr, "127.0.0.1", {ipv4}, true, 20, 8},
        dnscase{"ipv4andipv6_dualstacksessions", "::", "::1", {ipv4, ipv6}, true, 8, 4},
        dnscase{"ipv4andipv6_dualstackoneatatime", "::", "::1", {ipv4, ipv6}, false, 8, 4}),
    [](const testing::TestParamInfo<dnscase> &info) { return info.param.name; });

// Arguments that are refused: a bad value of --idle or --max-sessions, or
// a session option without --sessions. What was wrong goes to standard
// error, nothing to standard output, and the program exits with status 2
// without relaying.
struct argumentcase {
    const char *name;
    std::vector<std::string> arguments;
    const char *problem;  // what a refused line says was wrong
};

void PrintTo(const argumentcase &c, std::ostream *os)
{
    *os << c.name;
}

class refusedarguments : public sessiontest, public testing::WithParamInterface<argumentcase> {};

TEST_P(refusedarguments, saywhatiswrongandexittwo)
{
    options.arguments = GetParam().arguments;
    writesettings();
    ASSERT_NO_FATAL_FAILURE(launchrelay());
    ASSERT_TRUE(waitforend()) << "the program did not end";
    ASSERT_TRUE(WIFEXITED(exitstatus)) << "wait status " << exitstatus;
    EXPECT_EQ(WEXITSTATUS(exitstatus), 2);
    std::string errors = unixlines(readfile(errorpath));
    EXPECT_EQ(errors, refusal(GetParam().problem));
    EXPECT_EQ(console(), "");
}
ENDSBYITSELF(refusedarguments, saywhatiswrongandexittwo);

INSTANTIATE_TEST_SUITE_P(
    sessions, refusedarguments,
    testing::Values(
        argumentcase{"idlezero", {"--sessions", "--idle", "0"},
                     "'--idle' takes a whole number from 1 to 86400, not '0'"},
        argumentcase{"idleaboveaday", {"--sessions", "--idle", "86401"},
                     "'--idle' takes a whole number from 1 to 86400, not '86401'"},
        argumentcase{"idlenegative", {"--sessions", "--idle", "-5"},
                     "'--idle' takes a whole number from 1 to 86400, not '-5'"},
        argumentcase{"idlenotanumber", {"--sessions", "--idle", "ten"},
                     "'--idle' takes a whole number from 1 to 86400, not 'ten'"},
        argumentcase{"idlewithaunit", {"--sessions", "--idle", "10s"},
                     "'--idle' takes a whole number from 1 to 86400, not '10s'"},
        argumentcase{"idlebeyond32bits", {"--sessions", "--idle", "4294967356"},
                     "'--idle' takes a whole number from 1 to 86400, not '4294967356'"},
        argumentcase{"idlewithoutvalue", {"--sessions", "--idle"},
                     "'--idle' needs a value"},
        argumentcase{"maxzero", {"--sessions", "--max-sessions", "0"},
                     "'--max-sessions' takes a whole number from 1 to 1000000, not '0'"},
        argumentcase{"maxaboveamillion", {"--sessions", "--max-sessions", "1000001"},
                     "'--max-sessions' takes a whole number from 1 to 1000000, not '1000001'"},
        argumentcase{"maxempty", {"--sessions", "--max-sessions", ""},
                     "'--max-sessions' takes a whole number from 1 to 1000000, not ''"},
        argumentcase{"maxfraction", {"--sessions", "--max-sessions", "1.5"},
                     "'--max-sessions' takes a whole number from 1 to 1000000, not '1.5'"},
        argumentcase{"maxwithoutvalue", {"--max-sessions", "--sessions"},
                     "'--max-sessions' takes a whole number from 1 to 1000000, not '--sessions'"},
        argumentcase{"idlewithoutsessions", {"--idle", "60"},
                     "'--idle' needs '--sessions'"},
        argumentcase{"maxwithoutsessions", {"--max-sessions", "10"},
                     "'--max-sessions' needs '--sessions'"},
        argumentcase{"reuseportwithoutsessions", {"--reuseport"},
                     "'--reuseport' needs '--sessions'"}),
    [](const testing::TestParamInfo<argumentcase> &info) { return info.param.name; });

// The bounds of the values are taken, and the options may come in any
// order: the program serves a client through a session.
class acceptedarguments : public sessiontest, public testing::WithParamInterface<argumentcase> {};

TEST_P(acceptedarguments, starttherelaywithsessions)
{
    options.arguments = GetParam().arguments;
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    ASSERT_NO_FATAL_FAILURE(exchange(client, 1));
    EXPECT_EQ(lineswith(console(), "Session opened: "), std::vector<std::string>{opened(client.port)});
    EXPECT_TRUE(running()) << "wait status " << exitstatus;
}

INSTANTIATE_TEST_SUITE_P(
    sessions, acceptedarguments,
    testing::Values(
        argumentcase{"idleleast", {"--sessions", "--idle", "1"}, ""},
        argumentcase{"idlemost", {"--sessions", "--idle", "86400"}, ""},
        argumentcase{"maxleast", {"--sessions", "--max-sessions", "1"}, ""},
        argumentcase{"maxmost", {"--sessions", "--max-sessions", "1000000"}, ""},
        argumentcase{"optionsfirst", {"--idle", "30", "--max-sessions", "8", "--sessions"}, ""}),
    [](const testing::TestParamInfo<argumentcase> &info) { return info.param.name; });
