// The relay seen from its peers: forwarding and fan-out, replies, the ends
// of a run, waits, and the console.
#include "relayfixture.h"

#include <chrono>
#include <string>
#include <vector>

using namespace e2e;

namespace {

using clock = std::chrono::steady_clock;

// Sends count datagrams one at a time from sender to toport, each only after
// the one before it reached receiver, all within budget. Returns how many
// arrived unchanged.
int lockstep(udppeer &sender, int toport, udppeer &receiver, int count,
             milliseconds budget, unsigned seed, bool answer = false)
{
    auto deadline = clock::now() + budget;
    for (int i = 0; i < count; i++) {
        bytes payload = patternbytes(16 + i % 64, seed + i);
        if (!(answer ? sender.reply(payload) : sender.sendto(toport, payload)))
            return i;
        auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now());
        if (left.count() <= 0)
            return i;
        std::optional<datagram> got = receiver.receive(left);
        if (!got || got->payload != payload)
            return i;
    }
    return count;
}

}  // namespace

// Datagrams of every size up to the largest pass unchanged and in order,
// client to both destinations (primary first) and primary back to client,
// on the path with replies and on the one-way path alike.
struct sizecase {
    int size;
    bool oneway;
};

void PrintTo(const sizecase &c, std::ostream *os)
{
    *os << c.size << (c.oneway ? " one way" : "");
}

class payloadsize : public relaytest, public testing::WithParamInterface<sizecase> {};

TEST_P(payloadsize, passesunchangedinordereitherway)
{
    const int size = GetParam().size;
    const bool oneway = GetParam().oneway;
    const int count = 4;
    settings.noreply = oneway ? "1" : "0";
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;

    std::vector<bytes> sent;
    for (int i = 0; i < count; i++) {
        sent.push_back(patternbytes(static_cast<std::size_t>(size), i));
        ASSERT_TRUE(client.sendto(localport, sent.back()));
    }
    for (int i = 0; i < count; i++) {
        std::optional<datagram> first = primary.receive();
        std::optional<datagram> second = secondary.receive();
        ASSERT_TRUE(first) << "datagram " << i << " did not reach the primary";
        ASSERT_TRUE(second) << "datagram " << i << " did not reach the secondary";
        EXPECT_EQ(first->payload, sent[i]) << "primary, datagram " << i << ": "
                                           << hexdump(first->payload);
        EXPECT_EQ(second->payload, sent[i]) << "secondary, datagram " << i << ": "
                                            << hexdump(second->payload);
        EXPECT_LE(first->kerneltimens, second->kerneltimens)
            << "datagram " << i << " reached the secondary before the primary";
    }

    std::vector<bytes> answers;
    for (int i = 0; i < count; i++) {
        answers.push_back(patternbytes(static_cast<std::size_t>(size), 100 + i));
        ASSERT_TRUE(primary.reply(answers.back()));
    }
    for (int i = 0; i < count && !oneway; i++) {
        std::optional<datagram> got = client.receive();
        ASSERT_TRUE(got) << "reply " << i << " did not reach the client";
        EXPECT_EQ(got->payload, answers[i]) << "reply " << i << ": " << hexdump(got->payload);
        EXPECT_EQ(got->sourceport, localport) << "replies leave from the local port";
    }
    if (oneway) {
        EXPECT_FALSE(client.pending()) << "an answer was relayed one way";
    }
    EXPECT_FALSE(secondary.pending()) << "the secondary got more than the copies";
    EXPECT_EQ(console(), accepted);
    EXPECT_TRUE(running());
}

INSTANTIATE_TEST_SUITE_P(sizes, payloadsize,
                         testing::Values(sizecase{0, false}, sizecase{1, false},
                                         sizecase{100, false}, sizecase{2047, false},
                                         sizecase{2048, false}, sizecase{0, true},
                                         sizecase{1, true}, sizecase{2047, true},
                                         sizecase{2048, true}),
                         [](const testing::TestParamInfo<sizecase> &info) {
                             return "bytes" + std::to_string(info.param.size) +
                                    (info.param.oneway ? "oneway" : "");
                         });

// A datagram longer than 2048 bytes, up to the largest that UDP carries,
// is relayed whole in its direction and goes nowhere else; the run goes on
// as before (the next exchange passes) and ends as it always does. (The
// same sizes one way are rows of the table of sizes.)
struct largecase {
    const char *name;
    bool fromprimary;
    int size;
};

void PrintTo(const largecase &c, std::ostream *os)
{
    *os << c.name;
}

class largedatagram : public relaytest, public testing::WithParamInterface<largecase> {};

TEST_P(largedatagram, isrelayedwholeandtherungoeson)
{
    const largecase &c = GetParam();
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    ASSERT_NO_FATAL_FAILURE(request(client, textbytes("first"), withcopy));

    bytes big = patternbytes(static_cast<std::size_t>(c.size), 7);
    if (c.fromprimary) {
        ASSERT_NO_FATAL_FAILURE(answer(client, big));
    } else {
        ASSERT_NO_FATAL_FAILURE(request(client, big, withcopy));
    }
    EXPECT_FALSE(primary.pending()) << "the primary got more than the datagram";
    EXPECT_FALSE(secondary.pending()) << "the secondary got more than the datagram";
    EXPECT_FALSE(client.pending()) << "the client got more than the datagram";
    ASSERT_NO_FATAL_FAILURE(exchange(client, 20, withcopy));
    EXPECT_EQ(console(), accepted);
    ASSERT_TRUE(running()) << "wait status " << exitstatus;

    ASSERT_NO_FATAL_FAILURE(endrun(client, withcopy));
    if (IsSkipped())
        return;
    EXPECT_EQ(console(), accepted + primaryrefused + clienterror);
}
ENDSBYITSELF(largedatagram, isrelayedwholeandtherungoeson);

INSTANTIATE_TEST_SUITE_P(
    cases, largedatagram,
    testing::Values(largecase{"fromclient", false, largestdatagram + 1},
                    largecase{"fromclientlargest", false, largestudppayload},
                    largecase{"fromprimary", true, largestdatagram + 1},
                    largecase{"fromprimarylargest", true, largestudppayload}),
    [](const testing::TestParamInfo<largecase> &info) { return info.param.name; });

// Whoever sent the most recent datagram gets the next replies.
TEST_F(relaytest, repliesgotothemostrecentsender)
{
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer one;
    udppeer two;
    struct step {
        udppeer *sender;
        udppeer *other;
    } steps[] = {{&one, &two}, {&two, &one}, {&two, &one}, {&one, &two}};
    unsigned seed = 0;
    for (const step &s : steps) {
        bytes request = patternbytes(32, seed++);
        ASSERT_TRUE(s.sender->sendto(localport, request));
        std::optional<datagram> got = primary.receive();
        ASSERT_TRUE(got);
        ASSERT_EQ(got->payload, request);
        bytes answer = patternbytes(48, seed++);
        ASSERT_TRUE(primary.reply(answer));
        got = s.sender->receive();
        ASSERT_TRUE(got) << "the most recent sender got no reply";
        EXPECT_EQ(got->payload, answer);
        EXPECT_FALSE(s.other->pending()) << "an earlier sender got the reply";
    }
    EXPECT_EQ(console(), accepted);
}

// An empty datagram is a datagram: it is relayed as one, either way, and
// the run goes on.
TEST_F(relaytest, emptydatagramsarerelayedeitherway)
{
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    ASSERT_TRUE(client.sendto(localport, bytes()));
    std::optional<datagram> got = primary.receive();
    ASSERT_TRUE(got) << "the empty datagram did not reach the primary";
    EXPECT_TRUE(got->payload.empty()) << hexdump(got->payload);
    got = secondary.receive();
    ASSERT_TRUE(got) << "the empty datagram did not reach the secondary";
    EXPECT_TRUE(got->payload.empty()) << hexdump(got->payload);

    bytes next = textbytes("next");
    ASSERT_TRUE(client.sendto(localport, next));
    got = primary.receive();
    ASSERT_TRUE(got) << "the run did not go on after an empty datagram";
    EXPECT_EQ(got->payload, next);
    ASSERT_TRUE(secondary.receive());

    ASSERT_TRUE(primary.reply(bytes()));
    got = client.receive();
    ASSERT_TRUE(got) << "the empty reply did not reach the client";
    EXPECT_TRUE(got->payload.empty()) << hexdump(got->payload);
    bytes answer = textbytes("answer");
    ASSERT_TRUE(primary.reply(answer));
    got = client.receive();
    ASSERT_TRUE(got) << "the run did not go on after an empty reply";
    EXPECT_EQ(got->payload, answer);

    EXPECT_EQ(console(), accepted);
    EXPECT_TRUE(running());
}

// The primary is read for replies: when nothing listens there, its refusal
// ends the run.
TEST_F(relaytest, nothingattheprimaryendstherunwhenrepliesarerelayed)
{
    SKIPUNDER(wine, "Wine drops the refusal (ICMP port unreachable) of a connected UDP socket: "
                    "its select never shows it and recv and send do not return it (only "
                    "SO_ERROR keeps it), so a missing primary does not end the run there, as it "
                    "does on Windows (select readable, then recv fails with WSAECONNRESET)");
    settings.primaryport = std::to_string(unusedudpport());
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    // The refusal is seen on the next receive or send, whichever comes
    // first: keep sending until the run ends.
    for (int i = 0; i < 10 && running(); i++) {
        ASSERT_TRUE(client.sendto(localport, patternbytes(20, i)));
        waitforend(milliseconds(1000));
    }
    ASSERT_NO_FATAL_FAILURE(expectexitone());
    std::string text = console();
    EXPECT_TRUE(linesmatch(text, {accepted, recvfailed, clienterror}) ||
                linesmatch(text, {accepted, sendfailed, clienterror}))
        << text;
}
ENDSBYITSELF(relaytest, nothingattheprimaryendstherunwhenrepliesarerelayed);

// A destination that is never read may refuse every datagram: that is no
// failure, and the other destination still gets every one of them.
struct unreadcase {
    const char *name;
    bool closedprimary;  // else the secondary is the one without a listener
};

void PrintTo(const unreadcase &c, std::ostream *os)
{
    *os << c.name;
}

class unreaddestination : public relaytest, public testing::WithParamInterface<unreadcase> {};

TEST_P(unreaddestination, refusalsdonotendtherun)
{
    const unreadcase &c = GetParam();
    const int count = 100;
    std::string closed = std::to_string(unusedudpport());
    (c.closedprimary ? settings.primaryport : settings.secondaryport) = closed;
    settings.noreply = c.closedprimary ? "1" : "0";
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    udppeer &watcher = c.closedprimary ? secondary : primary;
    for (int i = 0; i < count; i++) {
        bytes payload = patternbytes(10 + i, i);
        ASSERT_TRUE(client.sendto(localport, payload));
        std::optional<datagram> got = watcher.receive();
        ASSERT_TRUE(got) << "datagram " << i << " did not arrive";
        ASSERT_EQ(got->payload, payload) << "datagram " << i;
        if (!c.closedprimary) {
            bytes answer = patternbytes(5 + i, 1000 + i);
            ASSERT_TRUE(primary.reply(answer));
            got = client.receive();
            ASSERT_TRUE(got) << "reply " << i << " did not arrive";
            ASSERT_EQ(got->payload, answer) << "reply " << i;
        }
    }
    EXPECT_EQ(console(), accepted);
    EXPECT_TRUE(running());
}

INSTANTIATE_TEST_SUITE_P(
    cases, unreaddestination,
    testing::Values(unreadcase{"secondary", false}, unreadcase{"primarywithnoreplies", true}),
    [](const testing::TestParamInfo<unreadcase> &info) { return info.param.name; });

// Console lines are in the output file as soon as they are printed, while
// the program runs, and a kill loses none of them.
TEST_F(relaytest, consolelinesarewrittenatonceandsurviveakill)
{
    settings.noreply = "";
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    const std::string expected = invalid + accepted;
    udppeer client;
    ASSERT_TRUE(client.sendto(localport, textbytes("hello")));
    ASSERT_TRUE(primary.receive());
    // The datagram was forwarded, so both lines have been printed.
    EXPECT_EQ(console(), expected);
    EXPECT_TRUE(running());
    killrelay();
    EXPECT_EQ(console(), expected);
}

// The relay's waits wake on whichever side has a datagram: with any wait
// limit, datagrams flowing one way only are never held back by the wait
// for the other way. Each step goes only after the one before arrived; a
// relay that held a datagram for a whole 2000 ms wait would need well over
// the budget for all of them.
class waitlimit : public relaytest, public testing::WithParamInterface<const char *> {};

TEST_P(waitlimit, neitherdirectionwaitsfortheother)
{
    const int count = 30;
    const milliseconds budget(20000);
    settings.timeoutms = GetParam();
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    bytes hello = textbytes("hello");
    ASSERT_TRUE(client.sendto(localport, hello));
    ASSERT_TRUE(primary.receive());

    // Only the client talks; the primary never answers.
    ASSERT_EQ(lockstep(client, localport, primary, count, budget, 0), count);
    // Only the primary talks; the client is quiet.
    ASSERT_EQ(lockstep(primary, 0, client, count, budget, 500, true), count);
    // Both at once: a reply and a request cross.
    for (int i = 0; i < 5; i++) {
        bytes answer = patternbytes(12, 900 + i);
        bytes request = patternbytes(14, 950 + i);
        ASSERT_TRUE(primary.reply(answer));
        ASSERT_TRUE(client.sendto(localport, request));
        std::optional<datagram> a = client.receive();
        std::optional<datagram> r = primary.receive();
        ASSERT_TRUE(a && r) << "crossing pair " << i;
        EXPECT_EQ(a->payload, answer);
        EXPECT_EQ(r->payload, request);
    }
    EXPECT_TRUE(running());
    EXPECT_EQ(console(), accepted);
}

INSTANTIATE_TEST_SUITE_P(limits, waitlimit, testing::Values("0", "1", "2000", "-1"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             std::string text = info.param;
                             return text[0] == '-' ? std::string("unlimited") : "ms" + text;
                         });

// A burst that the relay takes in one go, with datagrams of 2049 and 65,507
// bytes among the others: every datagram reaches both destinations intact
// and in order, and the run goes on.
struct burstcase {
    const char *name;
    const char *noreply;
    const char *timeoutms;
};

void PrintTo(const burstcase &c, std::ostream *os)
{
    *os << c.name;
}

class burst : public relaytest, public testing::WithParamInterface<burstcase> {};

TEST_P(burst, everydatagramlargeonesincludedarrivesinorder)
{
    const burstcase &c = GetParam();
    const int count = 50;
    settings.noreply = c.noreply;
    settings.timeoutms = c.timeoutms;
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    std::vector<bytes> sent;
    for (int i = 0; i < count; i++) {
        sent.push_back(patternbytes(1 + (i * 37) % largestdatagram, 300 + i));
        if (i == count / 2) {
            sent.push_back(patternbytes(largestdatagram + 1, 9));
            sent.push_back(patternbytes(largestudppayload, 10));
        }
    }
    for (int i = 0; i < 3; i++)
        sent.push_back(textbytes("after " + std::to_string(i)));
    for (const bytes &payload : sent)
        ASSERT_TRUE(client.sendto(localport, payload));

    for (udppeer *peer : {&primary, &secondary}) {
        for (std::size_t i = 0; i < sent.size(); i++) {
            std::optional<datagram> got = peer->receive();
            ASSERT_TRUE(got) << "datagram " << i << " did not arrive";
            ASSERT_EQ(got->payload, sent[i]) << "datagram " << i;
        }
    }
    EXPECT_FALSE(primary.pending()) << "the primary got more than the burst";
    EXPECT_FALSE(secondary.pending()) << "the secondary got more than the burst";
    EXPECT_EQ(console(), accepted);
    EXPECT_TRUE(running()) << "wait status " << exitstatus;
}

INSTANTIATE_TEST_SUITE_P(
    cases, burst,
    testing::Values(burstcase{"onewaypolling", "1", "0"}, burstcase{"onewaywaiting", "1", "1000"},
                    burstcase{"replypolling", "0", "0"}, burstcase{"replywaiting", "0", "1000"}),
    [](const testing::TestParamInfo<burstcase> &info) { return info.param.name; });
