// Behaviours users rely on that no other case pins down: the order of a
// pass, what the secondary gets of a batch that the primary took only in
// part, the null device on closed standard descriptors, and the room the
// relay's receive buffers give a burst while it is held up.
#include "network.h"
#include "relayfixture.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

// Waits until the relay's process sleeps in its wait; true if it does
// within a second. Asleep means asleep at every look for 50 ms: after
// traffic the relay keeps looking for a moment, and under Wine a look is a
// call into Wine's server, during which the process sleeps too; 50 ms
// after the first look that finds it asleep, that moment is long past.
bool asleep(pid_t relay)
{
    const int settledlooks = 50;  // looks a ms apart that must find it asleep
    int settled = 0;
    for (int i = 0; i < 1000 + settledlooks && settled < settledlooks; i++) {
        settled = processstate(relay) == 'S' ? settled + 1 : 0;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return settled == settledlooks;
}

// A payload of size bytes that begins with its number, so that a burst of
// them shows which one is missing or out of place.
bytes numbered(unsigned number, std::size_t size)
{
    bytes data = patternbytes(size, number);
    for (std::size_t i = 0; i < 4 && i < size; i++)
        data[i] = static_cast<unsigned char>(number >> (8 * i));
    return data;
}

}  // namespace

// A pass takes the client's datagrams first, then the primary's replies:
// a reply that waits beside a datagram of a new client goes to that
// client, which sent last, not to the one before it.
TEST_F(relaytest, apasstakestheclientsdatagramsbeforethereplies)
{
    settings.timeoutms = "-1";
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer first;
    udppeer second;
    ASSERT_NO_FATAL_FAILURE(exchange(first, 1, withcopy));
    ASSERT_TRUE(asleep(pid)) << "the relay does not come to rest";

    ASSERT_NO_FATAL_FAILURE(pauserelay());
    bytes request = textbytes("from the second client");
    bytes reply = textbytes("a reply");
    ASSERT_TRUE(second.sendto(localport, request));
    ASSERT_TRUE(primary.reply(reply));
    ASSERT_NO_FATAL_FAILURE(resumerelay());

    std::optional<datagram> got = primary.receive();
    ASSERT_TRUE(got) << "the second client's datagram did not reach the primary";
    EXPECT_EQ(got->payload, request);
    got = second.receive();
    ASSERT_TRUE(got) << "the reply did not reach the client that sent last";
    EXPECT_EQ(got->payload, reply);
    EXPECT_FALSE(first.pending()) << "the reply went to the client before";
    EXPECT_EQ(console(), accepted);
}

// A batch that the primary takes only in part (a firewall's quota on the
// way to it runs out within the batch): the run ends with the send's
// message, and the secondary got exactly the datagrams the primary got,
// no more.
class shortbatch : public networktest {};

TEST_F(shortbatch, thesecondarygetswhattheprimarygot)
{
    const unsigned count = 5;
    const int quotabytes = 300;  // the IP packets of about three of them
    settings.timeoutms = "-1";
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    ASSERT_NO_FATAL_FAILURE(exchange(client, 1, withcopy));
    ASSERT_TRUE(asleep(pid)) << "the relay does not come to rest";

    ASSERT_NO_FATAL_FAILURE(pauserelay());
    ASSERT_TRUE(runcommand("nft add table ip dgrelaygap && "
                           "nft add chain ip dgrelaygap out "
                           "'{ type filter hook output priority 0; }' && "
                           "nft add rule ip dgrelaygap out udp dport " +
                           std::to_string(primary.port) + " quota over " +
                           std::to_string(quotabytes) + " bytes drop"));
    // Growing sizes: no two of them go out as one message.
    std::vector<bytes> batch;
    for (unsigned i = 0; i < count; i++) {
        batch.push_back(patternbytes(60 + 10 * i, i));
        ASSERT_TRUE(client.sendto(localport, batch.back()));
    }
    ASSERT_NO_FATAL_FAILURE(resumerelay());
    ASSERT_NO_FATAL_FAILURE(expectexitone());
    EXPECT_TRUE(linesmatch(console(), {accepted, sendfailed, clienterror})) << console();

    std::size_t got = 0;
    while (std::optional<datagram> d = primary.receive(quietperiod)) {
        ASSERT_LT(got, batch.size()) << "the primary got more than the batch";
        ASSERT_EQ(d->payload, batch[got]) << "datagram " << got << " at the primary";
        got++;
    }
    ASSERT_GT(got, 0u) << "the quota let nothing through";
    ASSERT_LT(got, batch.size()) << "the quota let everything through";
    for (std::size_t i = 0; i < got; i++) {
        std::optional<datagram> d = secondary.receive();
        ASSERT_TRUE(d) << "datagram " << i << " that the primary got did not reach the secondary";
        EXPECT_EQ(d->payload, batch[i]) << "datagram " << i << " at the secondary";
    }
    EXPECT_FALSE(secondary.pending()) << "the secondary got more than the primary (" << got
                                      << " datagrams)";
}
ENDSBYITSELF(shortbatch, thesecondarygetswhattheprimarygot);

// Started with all three standard descriptors closed, the program has the
// null device on each of them before it opens anything, so that no socket
// or file takes one of their numbers.
TEST_F(relaytest, closedstandarddescriptorsbecomethenulldevice)
{
    SKIPUNDER(wine, "Wine, started with standard descriptors closed, gives their numbers to "
                    "files of its own and does not run the program at all");
    options.closed = {0, 1, 2};
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    ASSERT_NO_FATAL_FAILURE(exchange(client, 1, withcopy));
    for (int fd = 0; fd <= 2; fd++) {
        std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        char target[PATH_MAX];
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        ASSERT_GT(n, 0) << "descriptor " << fd << " is not open: " << strerror(errno);
        EXPECT_EQ(std::string(target, static_cast<std::size_t>(n)), "/dev/null")
            << "descriptor " << fd;
    }
}

// The sockets the relay reads ask for a large receive buffer: a burst far
// beyond what a socket holds by default, sent while the relay is held up,
// all arrives once it goes on, from the client and from the primary.
class receivebuffer : public relaytest, public testing::WithParamInterface<bool> {};

TEST_P(receivebuffer, holdsaburstwhiletherelayisheldup)
{
    const bool fromprimary = GetParam();
    const std::size_t size = 64;
    const int probelimit = 60000;            // datagrams sent to measure a buffer
    const int relayasks = 4 << 20;           // the relay's documented request
    const int peerbuffer = 64 << 20;         // the peers' own, past any burst
    int byfault = datagramsheld(0, size, probelimit);
    int asked = datagramsheld(relayasks, size, probelimit);
    ASSERT_GT(byfault, 0) << "cannot measure a socket's receive buffer";
    // As many as a default socket holds four times over, within what the
    // system gives the relay (net.core.rmem_max caps its request).
    int burst = std::min(4 * byfault, asked * 3 / 4);
    if (burst <= byfault + byfault / 4)
        GTEST_SKIP() << "net.core.rmem_max leaves a socket that asks for more room no more "
                        "than the default: " << asked << " datagrams against " << byfault;
    settings.nosecondary = "1";
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    forcereceivebuffer(client.fd, peerbuffer);
    forcereceivebuffer(primary.fd, peerbuffer);
    ASSERT_NO_FATAL_FAILURE(exchange(client, 1));

    ASSERT_NO_FATAL_FAILURE(pauserelay());
    for (int i = 0; i < burst; i++) {
        bytes payload = numbered(static_cast<unsigned>(i), size);
        ASSERT_TRUE(fromprimary ? primary.reply(payload) : client.sendto(localport, payload));
    }
    ASSERT_NO_FATAL_FAILURE(resumerelay());
    udppeer &receiver = fromprimary ? client : primary;
    for (int i = 0; i < burst; i++) {
        std::optional<datagram> got = receiver.receive();
        ASSERT_TRUE(got) << "datagram " << i << " of " << burst << " did not arrive (a default "
                         << "socket holds " << byfault << ")";
        ASSERT_EQ(got->payload, numbered(static_cast<unsigned>(i), size))
            << "datagram " << i << " of " << burst;
    }
    EXPECT_TRUE(running()) << "wait status " << exitstatus;
    EXPECT_EQ(console(), accepted);
}

INSTANTIATE_TEST_SUITE_P(gaps, receivebuffer, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "replies" : "clientdatagrams";
                         });

// A backlog is relayed from one batch to the next without a wait between
// them: a relay that waited after each full batch of a flood (a pass of a
// full batch can take longer than the span in which the relay keeps
// looking after traffic) would pay for a wait per batch and fall behind
// the sender. The relay's waits are watched with strace; a wait with a
// limit that found a socket readable at once is one the backlog did not
// need (the sessions' relay asks its event set with a limit of 0 while it
// keeps looking). Both relays, the one for a client and the sessions'.
class backlog : public relaytest, public testing::WithParamInterface<bool> {};

TEST_P(backlog, isrelayedwithoutwaitsbetweenitsbatches)
{
    SKIPUNDER(wine, "strace sees Wine's own waits, not the program's");
    SKIPUNDER(qemu, "strace sees the emulator's waits, not the program's");
    SKIPUNDER(valgrind, "this relay is killed at the end");
    if (!runcommand("command -v strace >/dev/null"))
        GTEST_SKIP() << "strace (Debian package strace) is missing";
    // Half a kilobyte: a batch of them to two destinations outlasts the
    // span, and three batches fit in what the system's default limit
    // (net.core.rmem_max 212992) gives the relay's socket.
    const std::size_t size = 512;
    const int batches = 20;     // full batches of the relay's
    const int batchsize = 32;   // datagrams one receive takes at most
    const int probelimit = 60000;
    int room = datagramsheld(4 << 20, size, probelimit);
    int count = std::min(batches * batchsize, room * 3 / 4);
    if (count < 3 * batchsize)
        GTEST_SKIP() << "net.core.rmem_max leaves the relay room for " << room
                     << " datagrams of " << size << " B only";
    settings.timeoutms = "1000";
    writesettings();
    if (GetParam())
        options.arguments = {"--sessions"};
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    forcereceivebuffer(primary.fd, 64 << 20);
    forcereceivebuffer(secondary.fd, 64 << 20);
    ASSERT_NO_FATAL_FAILURE(exchange(client, 1, withcopy));
    ASSERT_TRUE(asleep(pid)) << "the relay does not come to rest";

    ASSERT_NO_FATAL_FAILURE(pauserelay());
    for (int i = 0; i < count; i++)
        ASSERT_TRUE(client.sendto(localport, numbered(static_cast<unsigned>(i), size)));
    // strace attaches to the stopped relay; its waits from here on are
    // written to the file, one line each with what it returned.
    const std::string trace = rootdir + "/waits.txt";
    pid_t tracer = launch({"strace", "-qq", "-e", "trace=poll,ppoll,select,pselect6,epoll_wait",
                           "-o", trace, "-p", std::to_string(pid)},
                          rootdir, rootdir + "/strace.out", rootdir + "/strace.err", {});
    ASSERT_GT(tracer, 0) << "strace did not start";
    tracerprocess tracerend(tracer);
    // strace has attached once the relay's status names a tracer; where
    // the system lets no process trace another (a container without the
    // right, the Yama setting), strace ends at once and says so.
    bool attached = false;
    for (int i = 0; i < 5000 && !attached; i++) {
        attached = readfile("/proc/" + std::to_string(pid) + "/status")
                       .find("TracerPid:\t" + std::to_string(tracer)) != std::string::npos;
        if (attached)
            break;
        if (tracerend.gone()) {
            std::string said = readfile(rootdir + "/strace.err");
            if (said.find("Operation not permitted") != std::string::npos)
                GTEST_SKIP() << "this system lets strace trace no process: " << said;
            FAIL() << "strace ended without attaching: " << said;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_TRUE(attached) << "strace did not attach: " << readfile(rootdir + "/strace.err");
    ASSERT_NO_FATAL_FAILURE(resumerelay());
    for (int i = 0; i < count; i++) {
        bytes expected = numbered(static_cast<unsigned>(i), size);
        std::optional<datagram> got = primary.receive();
        ASSERT_TRUE(got) << "datagram " << i << " of " << count << " did not reach the primary";
        ASSERT_EQ(got->payload, expected) << "datagram " << i << " at the primary";
        got = secondary.receive();
        ASSERT_TRUE(got) << "datagram " << i << " of " << count << " did not reach the secondary";
        ASSERT_EQ(got->payload, expected) << "datagram " << i << " at the secondary";
    }
    ASSERT_TRUE(tracerend.end()) << "strace did not end";

    // The first wait is the one the relay was stopped in, resumed or
    // started again, and a wait once the backlog is gone sleeps (it is
    // still asleep, or ends with 0 when the limit runs out); every other
    // wait with a limit that returned a readable socket was taken with the
    // backlog pending.
    std::istringstream lines(readfile(trace));
    std::string line;
    int waits = 0;
    int readywaits = 0;
    std::string shown;
    while (std::getline(lines, line)) {
        std::size_t equals = line.rfind(") = ");
        if (equals == std::string::npos || ++waits == 1 ||
            line.compare(equals, 5, ") = 0") == 0 || line.compare(equals, 6, ") = -1") == 0)
            continue;
        std::size_t comma = line.rfind(", ", equals);
        if (comma != std::string::npos && line.compare(comma, equals - comma, ", 0") == 0)
            continue;
        readywaits++;
        if (readywaits <= 3)
            shown += line + "\n";
    }
    EXPECT_EQ(readywaits, 0) << "the relay waited between the batches of a backlog of " << count
                             << " datagrams, " << readywaits << " times; the first:\n"
                             << shown;
    EXPECT_TRUE(running()) << "wait status " << exitstatus;
}

INSTANTIATE_TEST_SUITE_P(gaps, backlog, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "sessions" : "oneclient";
                         });

// The relay's first datagram carries what the relay asks of every datagram
// (the local address it was sent to, where the reply must come from),
// however soon after the bind it comes. strace holds each of the program's
// setsockopt calls for a while, and the client sends as soon as the port
// is bound: a relay that set the local socket's options after binding it
// would take that datagram without its local address and answer it from
// the system's choice. Both relays, the one for a client and the sessions'.
class firstdatagram : public relaytest, public testing::WithParamInterface<bool> {};

TEST_P(firstdatagram, isansweredfromtheaddressitwassentto)
{
    SKIPUNDER(wine, "strace sees Wine's own calls, not the program's");
    SKIPUNDER(valgrind, "this relay runs under strace, not under valgrind");
    if (!runcommand("command -v strace >/dev/null"))
        GTEST_SKIP() << "strace (Debian package strace) is missing";
    const char *const sentto = "127.0.0.2";
    writesettings();
    if (GetParam())
        options.arguments = {"--sessions"};
    pid_t tracer = -1;
    ASSERT_NO_FATAL_FAILURE(launchwithslowoptions(&tracer));
    tracerprocess tracerend(tracer);
    ASSERT_NO_FATAL_FAILURE(findtracedprogram(tracer, &tracerend));
    udppeer client;
    ASSERT_TRUE(client.sendto(sentto, localport, textbytes("first")));
    std::optional<datagram> got = primary.receive();
    ASSERT_TRUE(got) << "the first datagram did not reach the primary";
    EXPECT_EQ(got->payload, textbytes("first"));
    ASSERT_TRUE(primary.sendto(primary.lastport, textbytes("answer")));
    got = client.receive();
    ASSERT_TRUE(got) << "the answer did not reach the client";
    EXPECT_EQ(got->payload, textbytes("answer"));
    EXPECT_EQ(got->sourceaddress, sentto) << "the answer came from elsewhere";
    EXPECT_EQ(got->sourceport, localport);
}

INSTANTIATE_TEST_SUITE_P(gaps, firstdatagram, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "sessions" : "oneclient";
                         });
