// Datagrams of every size UDP carries over IPv4, from none to 65,507 bytes:
// each is relayed unchanged, both ways, in every configuration, and is in
// the capture whole, in either form; the run goes on after it.
#include "relayfixture.h"

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace e2e;

namespace {

using clock = std::chrono::steady_clock;

// The sizes: none, the largest of the relay's old buffer and one more, a
// jumbo frame's payload, and the largest of all.
const int sizes[] = {0, 2048, 2049, 9000, largestudppayload};

// The text capture of the run: the one spy_*.txt file in dir (the pcap file
// beside it is not read here), or empty when there is not exactly one.
std::string textcapture(const std::string &dir)
{
    std::vector<std::string> texts;
    for (const std::string &name : filenames(dir, "spy_"))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0)
            texts.push_back(name);
    return texts.size() == 1 ? readfile(dir + "/" + texts[0]) : std::string();
}

// Waits until the text capture in dir is exactly expected; true if so.
bool waitfortextcapture(const std::string &dir, const std::string &expected)
{
    auto deadline = clock::now() + arrivallimit;
    while (textcapture(dir) != expected) {
        if (clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

// The bytes of a capture for a failure message: its size and where it
// first differs from what was expected.
std::string capturediff(const std::string &got, const std::string &expected)
{
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at])
        at++;
    return "the capture holds " + std::to_string(got.size()) + " bytes, not " +
           std::to_string(expected.size()) + "; the first difference is at " +
           std::to_string(at);
}

struct configuration {
    const char *name;
    bool replies;
    bool secondary;
    bool raw;  // the capture's form, else hex
};

const configuration configurations[] = {
    {"replieshex", true, true, false},
    {"repliesraw", true, true, true},
    {"repliesnosecondaryhex", true, false, false},
    {"repliesnosecondaryraw", true, false, true},
    {"onewayhex", false, true, false},
    {"onewayraw", false, true, true},
    {"onewaynosecondaryhex", false, false, false},
    {"onewaynosecondaryraw", false, false, true},
};

}  // namespace

class sizetable : public spytest,
                  public testing::WithParamInterface<std::tuple<configuration, int>> {};

// One datagram of the size from the client, to the primary and (when it is
// on) the secondary; one from the primary back to the client, which only a
// relay with replies passes; then an ordinary one, to show that the run
// goes on. Every peer gets exactly its datagrams, byte for byte, and the
// capture holds each received datagram whole, in order.
TEST_P(sizetable, eachdatagramisrelayedandcapturedwhole)
{
    const configuration &c = std::get<0>(GetParam());
    const std::size_t size = static_cast<std::size_t>(std::get<1>(GetParam()));
    const copying copy = c.secondary ? withcopy : nocopy;
    settings.noreply = c.replies ? "0" : "1";
    settings.nosecondary = c.secondary ? "0" : "1";
    settings.rawspyfile = c.raw ? "1" : "0";
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;

    bytes out = patternbytes(size, 1);
    ASSERT_NO_FATAL_FAILURE(request(client, out, copy));
    std::string expected = captured(out, c.raw);
    bytes back = patternbytes(size, 2);
    if (c.replies) {
        ASSERT_NO_FATAL_FAILURE(answer(client, back));
        expected += captured(back, c.raw);
    } else {
        ASSERT_TRUE(primary.reply(back));
        EXPECT_FALSE(client.pending()) << "a reply was relayed one way";
    }
    bytes next = textbytes("next");
    ASSERT_NO_FATAL_FAILURE(request(client, next, copy));
    expected += captured(next, c.raw);

    EXPECT_FALSE(primary.pending()) << "the primary got more than the requests";
    EXPECT_FALSE(secondary.pending()) << "the secondary got more than the copies";
    EXPECT_FALSE(client.pending()) << "the client got more than the reply";
    EXPECT_TRUE(waitfortextcapture(workdir, expected))
        << capturediff(textcapture(workdir), expected);
    EXPECT_EQ(console(), accepted);
    EXPECT_TRUE(running()) << "wait status " << exitstatus;
}

INSTANTIATE_TEST_SUITE_P(
    udpsizes, sizetable,
    testing::Combine(testing::ValuesIn(configurations), testing::ValuesIn(sizes)),
    [](const testing::TestParamInfo<std::tuple<configuration, int>> &info) {
        return std::string(std::get<0>(info.param).name) + "bytes" +
               std::to_string(std::get<1>(info.param));
    });

// A one-way run that meets the sizes as one batch (the program is stopped
// while they are sent): both destinations get every datagram whole and in
// order, the capture holds them whole, and the run, which reads nothing
// back, ends when its sends fail (in a network namespace of its own, so
// that a firewall rule can make them fail), with the capture closed whole.
struct onewaycase {
    const char *name;
    bool raw;
    const char *timeoutms;
};

void PrintTo(const onewaycase &c, std::ostream *os)
{
    *os << c.name;
}

class onewaylargebatch : public networktest, public testing::WithParamInterface<onewaycase> {};

TEST_P(onewaylargebatch, isrelayedandcapturedwholeuntiltherunends)
{
    const onewaycase &c = GetParam();
    settings.noreply = "1";
    settings.usespyfile = "1";
    settings.rawspyfile = c.raw ? "1" : "0";
    settings.timeoutms = c.timeoutms;
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    bytes hello = textbytes("hello");
    ASSERT_NO_FATAL_FAILURE(request(client, hello, withcopy));
    std::string expected = captured(hello, c.raw);

    std::vector<bytes> batch;
    for (int size : sizes)
        batch.push_back(patternbytes(static_cast<std::size_t>(size), 40 + size % 7));
    batch.push_back(textbytes("after"));
    ASSERT_NO_FATAL_FAILURE(pauserelay());
    for (const bytes &payload : batch)
        ASSERT_TRUE(client.sendto(localport, payload));
    ASSERT_NO_FATAL_FAILURE(resumerelay());
    for (udppeer *peer : {&primary, &secondary}) {
        for (std::size_t i = 0; i < batch.size(); i++) {
            std::optional<datagram> got = peer->receive();
            ASSERT_TRUE(got) << "datagram " << i << " did not arrive";
            ASSERT_EQ(got->payload, batch[i]) << "datagram " << i << ": "
                                              << hexdump(got->payload);
        }
    }
    for (const bytes &payload : batch)
        expected += captured(payload, c.raw);
    EXPECT_TRUE(waitfortextcapture(workdir, expected))
        << capturediff(textcapture(workdir), expected);
    ASSERT_TRUE(running()) << "wait status " << exitstatus;

    ASSERT_NO_FATAL_FAILURE(endonewayrun(client));
    EXPECT_EQ(console(), accepted + sendfailed + clienterror);
    EXPECT_FALSE(secondary.pending()) << "the secondary got what the primary could not";
    expected += captured(enddatagram, c.raw);
    std::string file = textcapture(workdir);
    EXPECT_EQ(file, expected) << capturediff(file, expected);
}
ENDSBYITSELF(onewaylargebatch, isrelayedandcapturedwholeuntiltherunends);

INSTANTIATE_TEST_SUITE_P(cases, onewaylargebatch,
                         testing::Values(onewaycase{"hexpolling", false, "0"},
                                         onewaycase{"rawwaiting", true, "-1"}),
                         [](const testing::TestParamInfo<onewaycase> &info) {
                             return std::string(info.param.name);
                         });
