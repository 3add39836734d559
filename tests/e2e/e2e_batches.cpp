// What the relay finds pending at once it takes a batch at a time, each way.
// The program is stopped while the datagrams are sent, so that they all
// wait in its sockets and it meets them together when it goes on.
#include "relayfixture.h"

#include "pcapfile.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

// A batch from a client that changes its address in the middle: every
// datagram reaches the destinations in order, and the replies that follow
// go to the latest address, that of the batch's last datagram.
TEST_F(batchtest, repliesfollowthelatestaddressofabatch)
{
    ASSERT_NO_FATAL_FAILURE(startrun());
    udppeer moved;
    ASSERT_GT(moved.port, 0);
    std::vector<bytes> requests;
    std::vector<bytes> replies;
    ASSERT_NO_FATAL_FAILURE(pauserelay());
    for (unsigned i = 0; i < 5; i++) {
        requests.push_back(patternbytes(40 + i, i));
        ASSERT_TRUE((i < 3 ? client : moved).sendto(localport, requests.back()));
    }
    ASSERT_NO_FATAL_FAILURE(resumerelay());
    ASSERT_NO_FATAL_FAILURE(expectonly(primary, requests, "primary"));
    ASSERT_NO_FATAL_FAILURE(expectonly(secondary, requests, "secondary"));
    for (unsigned i = 0; i < 4; i++) {
        replies.push_back(patternbytes(30 + i, 100 + i));
        ASSERT_TRUE(primary.reply(replies.back()));
    }
    ASSERT_NO_FATAL_FAILURE(expectonly(moved, replies, "the moved client"));
    EXPECT_FALSE(client.pending()) << "the old address got a reply";
    EXPECT_EQ(console(), accepted);
}

// A batch with datagrams of 2049 and 65,507 bytes in its middle, from
// either side: every datagram, those before and after them included, is
// relayed whole and in order in its direction, and the run goes on until
// it ends as it always does. (The same batch one way ends in a network
// namespace of its own: see onewaylargebatch.)
struct largebatchcase {
    const char *name;
    bool fromprimary;
    const char *timeoutms;
};

void PrintTo(const largebatchcase &c, std::ostream *os)
{
    *os << c.name;
}

class largeinbatch : public batchtest, public testing::WithParamInterface<largebatchcase> {};

TEST_P(largeinbatch, isrelayedwholeandinorder)
{
    const largebatchcase &c = GetParam();
    settings.timeoutms = c.timeoutms;
    ASSERT_NO_FATAL_FAILURE(startrun());
    std::vector<bytes> batch;
    for (unsigned i = 0; i < 6; i++) {
        // Both ends of the ordinary range, 0 and 2048, come before them.
        int size = i == 0 ? 0 : i == 1 ? largestdatagram : 50 + static_cast<int>(i);
        batch.push_back(patternbytes(static_cast<std::size_t>(size), i));
    }
    batch.push_back(patternbytes(largestdatagram + 1, 9));
    batch.push_back(patternbytes(largestudppayload, 10));
    for (unsigned i = 0; i < 3; i++)
        batch.push_back(textbytes("after " + std::to_string(i)));
    ASSERT_NO_FATAL_FAILURE(pauserelay());
    for (const bytes &payload : batch)
        ASSERT_TRUE(c.fromprimary ? primary.reply(payload) : client.sendto(localport, payload));
    ASSERT_NO_FATAL_FAILURE(resumerelay());
    if (c.fromprimary) {
        ASSERT_NO_FATAL_FAILURE(expectonly(client, batch, "client"));
        EXPECT_FALSE(secondary.pending()) << "the secondary got a reply";
    } else {
        ASSERT_NO_FATAL_FAILURE(expectonly(primary, batch, "primary"));
        ASSERT_NO_FATAL_FAILURE(expectonly(secondary, batch, "secondary"));
        EXPECT_FALSE(client.pending()) << "the client got a datagram of its own";
    }
    EXPECT_EQ(console(), accepted);
    ASSERT_TRUE(running()) << "wait status " << exitstatus;

    ASSERT_NO_FATAL_FAILURE(endrun(client, withcopy));
    if (IsSkipped())
        return;
    EXPECT_EQ(console(), accepted + primaryrefused + clienterror);
}
ENDSBYITSELF(largeinbatch, isrelayedwholeandinorder);

INSTANTIATE_TEST_SUITE_P(
    cases, largeinbatch,
    testing::Values(largebatchcase{"fromclient", false, "0"},
                    largebatchcase{"fromclientwaiting", false, "1000"},
                    largebatchcase{"fromprimary", true, "0"},
                    largebatchcase{"fromprimarywaiting", true, "1000"}),
    [](const testing::TestParamInfo<largebatchcase> &info) { return info.param.name; });

// The spy file holds what the relay took from each side at once, every
// datagram whole and each side's in order. (Where the platform has batches
// the client's batch comes whole before the primary's or after it; without
// them the two alternate.) The pcap file holds the same datagrams in the
// same order, one record each.
class spybatch : public batchtest, public testing::WithParamInterface<bool> {};

TEST_P(spybatch, recordsbothbatchesinorderofreception)
{
    const bool raw = GetParam();
    settings.usespyfile = "1";
    settings.rawspyfile = raw ? "1" : "0";
    ASSERT_NO_FATAL_FAILURE(startrun());
    std::string expected = captured(textbytes("hello"), raw);
    std::vector<bytes> requests;
    std::vector<bytes> replies;
    ASSERT_NO_FATAL_FAILURE(pauserelay());
    for (unsigned i = 0; i < 4; i++) {
        requests.push_back(patternbytes(100 + i, i));
        ASSERT_TRUE(client.sendto(localport, requests.back()));
        replies.push_back(patternbytes(60 + i, 50 + i));
        ASSERT_TRUE(primary.reply(replies.back()));
    }
    ASSERT_NO_FATAL_FAILURE(resumerelay());
    ASSERT_NO_FATAL_FAILURE(expectonly(primary, requests, "primary"));
    ASSERT_NO_FATAL_FAILURE(expectonly(client, replies, "client"));
    std::string name = onlyspyfile();
    ASSERT_FALSE(name.empty());
    std::string file = readfile(workdir + "/" + name);
    ASSERT_EQ(file.compare(0, expected.size(), expected), 0) << "the first datagram is missing";
    // Each record in the file is the next one of one side or the other.
    std::vector<bytes> order = {textbytes("hello")};
    std::size_t at = expected.size();
    std::size_t c = 0;
    std::size_t p = 0;
    while (at < file.size()) {
        std::string next;
        if (c < requests.size() && file.compare(at, captured(requests[c], raw).size(),
                                                captured(requests[c], raw)) == 0) {
            order.push_back(requests[c]);
            next = captured(requests[c++], raw);
        } else if (p < replies.size() && file.compare(at, captured(replies[p], raw).size(),
                                                      captured(replies[p], raw)) == 0) {
            order.push_back(replies[p]);
            next = captured(replies[p++], raw);
        } else {
            break;
        }
        at += next.size();
    }
    EXPECT_TRUE(pcappayloads(readpcap(readfile(workdir + "/" + pcapname(name)))) == order)
        << "the pcap file does not hold the text capture's datagrams in its order";
    EXPECT_EQ(at, file.size()) << "the file holds something else at " << at;
    EXPECT_EQ(c, requests.size()) << "client datagrams are missing or out of order";
    EXPECT_EQ(p, replies.size()) << "primary datagrams are missing or out of order";
}

INSTANTIATE_TEST_SUITE_P(forms, spybatch, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "raw" : "hex");
                         });

// A relay that waits (a positive or a negative limit) sleeps while nothing
// comes; one that polls (0) keeps running. Seen from outside, in the
// program's scheduler state between datagrams.
struct idlecase {
    const char *name;
    const char *timeoutms;
    bool noreply;
    bool sleeps;
};

void PrintTo(const idlecase &c, std::ostream *os)
{
    *os << c.name;
}

class idle : public batchtest, public testing::WithParamInterface<idlecase> {};

TEST_P(idle, waitsorpollsasthelimitsays)
{
    const idlecase &c = GetParam();
    if (!c.sleeps) {
        SKIPUNDER(wine, "a relay that polls under Wine spends much of its time waiting for "
                        "Wine's server, so it is often seen asleep");
    }
    const int samples = 50;
    settings.timeoutms = c.timeoutms;
    settings.noreply = c.noreply ? "1" : "0";
    ASSERT_NO_FATAL_FAILURE(startrun());
    int sleeping = 0;
    for (int round = 0; round < 2; round++) {
        // Past the few passes that look without a wait after traffic.
        std::this_thread::sleep_for(milliseconds(100));
        for (int i = 0; i < samples; i++) {
            char state = relaystate();
            ASSERT_NE(state, 0) << "the program is gone";
            sleeping += state == 'S';
            std::this_thread::sleep_for(milliseconds(2));
        }
        unsigned seed = 10 + static_cast<unsigned>(round);
        if (c.noreply) {
            bytes payload = patternbytes(64, seed);
            ASSERT_TRUE(client.sendto(localport, payload));
            std::optional<datagram> got = primary.receive();
            ASSERT_TRUE(got) << "a datagram did not reach the primary";
            ASSERT_EQ(got->payload, payload);
            ASSERT_TRUE(secondary.receive()) << "a datagram was not copied";
        } else {
            ASSERT_NO_FATAL_FAILURE(exchange(client, seed, withcopy));
        }
    }
    if (c.sleeps) {
        EXPECT_EQ(sleeping, 2 * samples) << "the relay ran while nothing came";
    } else {
        EXPECT_LT(sleeping, samples) << "the relay slept with a limit of 0";
    }
}

INSTANTIATE_TEST_SUITE_P(
    limits, idle,
    testing::Values(idlecase{"polling", "0", false, false},
                    idlecase{"waitinglimited", "1000", false, true},
                    idlecase{"waitingunlimited", "-1", false, true},
                    idlecase{"onewaywaitinglimited", "1000", true, true},
                    idlecase{"onewaywaitingunlimited", "-1", true, true}),
    [](const testing::TestParamInfo<idlecase> &info) { return info.param.name; });
