// The counters' texts and arithmetic: the Prometheus text (every metric
// with its HELP and TYPE lines before its samples, each sample with its
// labels and the value of its own slot, and a buffer too small for it cut
// but terminated, with -1), the statistics line (its sums, and a cut one),
// and what a socket's count of drops adds (only what it grew by, across a
// wrap of its 32 bits too).
#include "counters/counters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Room for the whole text, and for what a cut one must leave alone.
const int textroom = 16384;
const char canary = '\x5a';

// Every counter slot, with the sample that shows it.
struct slot {
    std::atomic<std::uint64_t> *counter;
    std::string sample;
};

std::vector<slot> everyslot(void)
{
    const char *peers[counterpeers] = {"client", "primary", "secondary"};
    const char *kinds[answerclasses] = {"refused", "unreachable", "too_big", "other"};
    std::vector<slot> slots;
    for (int p : {peerclient, peerprimary}) {
        slots.push_back({&counts.datagramsreceived[p],
                         std::string("dgrelay_datagrams_received_total{from=\"") + peers[p] +
                             "\"}"});
        slots.push_back({&counts.bytesreceived[p],
                         std::string("dgrelay_bytes_received_total{from=\"") + peers[p] + "\"}"});
    }
    for (int p = 0; p < counterpeers; p++) {
        const std::string to = std::string("{to=\"") + peers[p] + "\"}";
        slots.push_back({&counts.datagramssent[p], "dgrelay_datagrams_sent_total" + to});
        slots.push_back({&counts.bytessent[p], "dgrelay_bytes_sent_total" + to});
        slots.push_back({&counts.sendfailures[p], "dgrelay_send_failures_total" + to});
        for (int k = 0; k < answerclasses; k++)
            slots.push_back({&counts.networkanswers[p][k],
                             std::string("dgrelay_network_answers_total{to=\"") + peers[p] +
                                 "\",kind=\"" + kinds[k] + "\"}"});
    }
    slots.push_back({&counts.dropped[droplocal], "dgrelay_datagrams_dropped_total{socket=\"local\"}"});
    slots.push_back(
        {&counts.dropped[dropprimary], "dgrelay_datagrams_dropped_total{socket=\"primary\"}"});
    slots.push_back({&counts.unanswerable, "dgrelay_datagrams_unanswerable_total"});
    slots.push_back({&counts.repliesdropped, "dgrelay_replies_dropped_total"});
    slots.push_back({&counts.sessionsopen, "dgrelay_sessions_open"});
    slots.push_back({&counts.sessionsopened, "dgrelay_sessions_opened_total"});
    const char *reasons[closereasons] = {"idle", "evicted", "failed"};
    for (int r = 0; r < closereasons; r++)
        slots.push_back({&counts.sessionsclosed[r],
                         std::string("dgrelay_sessions_closed_total{reason=\"") + reasons[r] +
                             "\"}"});
    slots.push_back(
        {&counts.capturebytes[capturespy], "dgrelay_capture_bytes_written_total{file=\"spy\"}"});
    slots.push_back(
        {&counts.capturebytes[capturepcap], "dgrelay_capture_bytes_written_total{file=\"pcap\"}"});
    slots.push_back({&counts.writerwaits, "dgrelay_capture_waits_total"});
    return slots;
}

// Gives every slot a value of its own (and one the largest a counter
// holds), and the start a time with milliseconds.
std::map<std::string, std::string> fillslots(void)
{
    countersstart();
    std::map<std::string, std::string> values;
    std::uint64_t value = 1000;
    for (const slot &s : everyslot()) {
        s.counter->store(value);
        values[s.sample] = std::to_string(value);
        value += 17;
    }
    counts.writerwaits.store(UINT64_MAX);
    values["dgrelay_capture_waits_total"] = "18446744073709551615";
    starttimens = 1712345678123456789LL;
    return values;
}

std::string render(void)
{
    std::vector<char> text(textroom);
    int n = countersprometheus(text.data(), textroom);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, textroom);
    EXPECT_EQ(static_cast<std::size_t>(n), strlen(text.data()));
    return std::string(text.data());
}

// The metric family a sample's name belongs to: the name before its labels.
std::string familyof(const std::string &sample)
{
    return sample.substr(0, sample.find_first_of("{ "));
}

}  // namespace

// The whole text, read as Prometheus does: each family once, its HELP and
// its TYPE (counter for a name ending in _total, else gauge) before its
// samples, each sample of the family just declared, one per slot with the
// slot's own value, the start time with its milliseconds and the version
// as a label of the value 1, nothing else, and a newline at the end.
TEST(countersprometheus, declareseveryfamilyandshowseveryslotwithitsvalue)
{
    std::map<std::string, std::string> values = fillslots();
    values["dgrelay_start_time_seconds"] = "1712345678.123";
    std::string text = render();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::istringstream in(text);
    std::string line;
    std::set<std::string> families;
    std::string declared;  // the family whose TYPE came last
    std::string helped;    // the family whose HELP came last
    std::map<std::string, std::string> shown;
    bool version = false;
    while (std::getline(in, line)) {
        ASSERT_FALSE(line.empty()) << "an empty line";
        std::istringstream words(line);
        std::string first, name, rest;
        words >> first;
        if (first == "#") {
            words >> rest >> name;
            std::string after;
            std::getline(words, after);
            ASSERT_FALSE(after.size() < 2) << "nothing after " << rest << " of " << name;
            if (rest == "HELP") {
                EXPECT_TRUE(families.insert(name).second) << name << " is declared twice";
                helped = name;
            } else {
                ASSERT_EQ(rest, "TYPE") << line;
                EXPECT_EQ(name, helped) << "TYPE without its HELP before it";
                const bool total = name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
                EXPECT_EQ(after, total ? " counter" : " gauge") << name;
                declared = name;
            }
            continue;
        }
        EXPECT_EQ(familyof(first), declared) << "a sample of another family than declared: "
                                             << line;
        std::string value;
        words >> value;
        EXPECT_TRUE(words.eof() || (words >> rest, rest.empty())) << "more than a value: " << line;
        if (familyof(first) == "dgrelay_build_info") {
            EXPECT_EQ(first.compare(0, 28, "dgrelay_build_info{version=\""), 0) << line;
            EXPECT_GT(first.size(), 30u) << "no version";
            EXPECT_EQ(value, "1");
            version = true;
            continue;
        }
        EXPECT_TRUE(shown.emplace(first, value).second) << first << " is shown twice";
    }
    EXPECT_TRUE(version) << "no build info";
    EXPECT_EQ(shown, values);
}

// A buffer of any size too small for the text (none at all included) gets
// -1 and a terminated text within its size, never a byte past it; one
// byte more than the text is enough.
TEST(countersprometheus, abuffertoosmallgetsminusoneandstaysterminated)
{
    fillslots();
    std::string whole = render();
    const int length = static_cast<int>(whole.size());
    std::vector<char> text(static_cast<std::size_t>(length) + 16);
    for (int size = 0; size <= length + 1; size++) {
        memset(text.data(), canary, text.size());
        int n = countersprometheus(text.data(), size);
        if (size == length + 1) {
            EXPECT_EQ(n, length);
            EXPECT_EQ(std::string(text.data()), whole);
        } else {
            ASSERT_EQ(n, -1) << "size " << size;
            if (size > 0) {
                ASSERT_NE(memchr(text.data(), '\0', static_cast<std::size_t>(size)), nullptr)
                    << "size " << size << ": not terminated";
                ASSERT_EQ(whole.compare(0, strlen(text.data()), text.data()), 0)
                    << "size " << size << ": not the text's beginning";
            }
        }
        for (std::size_t i = static_cast<std::size_t>(size); i < text.size(); i++)
            ASSERT_EQ(text[i], canary) << "size " << size << ": written at " << i;
    }
}

// The statistics line: the client's datagrams and bytes, each way's
// datagrams, and the sums of failed sends (every destination), answers
// (every destination and kind) and drops (both sockets), then the sessions
// open.
TEST(countersline, sumsthemaincounters)
{
    fillslots();
    counts.writerwaits.store(0);
    counts.datagramsreceived[peerclient].store(12);
    counts.bytesreceived[peerclient].store(3456);
    counts.datagramssent[peerprimary].store(11);
    counts.datagramssent[peersecondary].store(10);
    counts.datagramsreceived[peerprimary].store(9);
    counts.datagramssent[peerclient].store(8);
    std::uint64_t failures = 0, answers = 0;
    for (int p = 0; p < counterpeers; p++) {
        const std::uint64_t peer = static_cast<std::uint64_t>(p);
        counts.sendfailures[p].store(peer + 1);
        failures += peer + 1;
        for (int k = 0; k < answerclasses; k++) {
            counts.networkanswers[p][k].store(10 * peer + static_cast<std::uint64_t>(k));
            answers += 10 * peer + static_cast<std::uint64_t>(k);
        }
    }
    counts.dropped[droplocal].store(5);
    counts.dropped[dropprimary].store(UINT32_MAX);
    counts.sessionsopen.store(3);
    char text[counterslinesize];
    int n = countersline(text, sizeof text);
    std::string expected =
        "Counters: from client 12 (3456 bytes), to primary 11, to secondary 10, from primary 9, "
        "to client 8; failed sends " +
        std::to_string(failures) + ", network answers " + std::to_string(answers) +
        ", dropped 4294967300; sessions open 3.\n";
    EXPECT_EQ(std::string(text), expected);
    EXPECT_EQ(n, static_cast<int>(expected.size()));
}

// The longest line (every counter at its largest) fits counterslinesize; a
// buffer too small for a line gets -1 and a terminated text within it.
TEST(countersline, fitsitsroomandacutlinegetsminusone)
{
    fillslots();
    for (const slot &s : everyslot())
        s.counter->store(UINT64_MAX);
    char text[counterslinesize];
    int n = countersline(text, sizeof text);
    ASSERT_GT(n, 0);
    ASSERT_LT(n, counterslinesize);
    const std::string whole(text);
    EXPECT_EQ(whole.back(), '\n');
    for (int size : {0, 1, 2, n / 2, n}) {
        std::vector<char> room(static_cast<std::size_t>(n) + 8, canary);
        EXPECT_EQ(countersline(room.data(), size), -1) << "size " << size;
        if (size > 0) {
            EXPECT_NE(memchr(room.data(), '\0', static_cast<std::size_t>(size)), nullptr)
                << "size " << size;
        }
        for (std::size_t i = static_cast<std::size_t>(size); i < room.size(); i++)
            ASSERT_EQ(room[i], canary) << "size " << size << ": written at " << i;
    }
}

// What a socket's count of drops adds, read after read: what it grew by
// since the read before, also across the wrap of its 32 bits; a read that
// tells the same count adds nothing.
TEST(countdrops, addswhatthesystemscountgrewby)
{
    struct step {
        std::uint32_t told;
        std::uint64_t total;  // the counter after it
    };
    struct sequence {
        const char *name;
        std::uint32_t before;  // what the socket told before the first step
        std::vector<step> steps;
    };
    const std::vector<sequence> sequences = {
        {"fromnothing", 0, {{300, 300}, {300, 300}, {300, 300}, {301, 301}}},
        {"acrossthewrap", 0xfffffff0u, {{0xfffffffeu, 14}, {0x10u, 32}, {0x10u, 32}, {0x11u, 33}}},
        {"fromthetop", 0xffffffffu, {{0, 1}, {0, 1}}},
        {"awholeroundless", 1, {{0, 0xffffffffu}}},
    };
    for (const sequence &s : sequences) {
        std::atomic<std::uint64_t> counter(0);
        std::uint32_t last = s.before;
        for (std::size_t i = 0; i < s.steps.size(); i++) {
            countdrops(counter, &last, s.steps[i].told);
            EXPECT_EQ(counter.load(), s.steps[i].total) << s.name << ", step " << i;
            EXPECT_EQ(last, s.steps[i].told) << s.name << ", step " << i;
        }
    }
}
