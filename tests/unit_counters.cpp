// The counters' texts and arithmetic: the Prometheus text (every metric
// with its HELP and TYPE lines before its samples, each sample with its
// labels and the value of its own slot, and a buffer too small for it cut
// but terminated, with -1), the statistics line (its sums, and a cut one),
// what a socket's count of drops adds (only what it grew by, across a wrap
// of its 32 bits too); and the relays' counted receive and send of a batch
// (receivebatch, sendbatch) on real sockets of the loopback.
#include "counters/counters.h"
#include "e2e/gaps.h"
#include "net/net.h"
#include "relay/loop.h"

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

namespace {

// A socket of the loopback connected to a port where nothing listens, or
// to a bound one (listening), closed with it; with the other's socket.
struct connectedpair {
    sockethandle s = invalidsocket;
    sockethandle peer = invalidsocket;

    explicit connectedpair(bool listening)
    {
        ipaddress loopback{};
        loopback.family = familyv4;
        loopback.bytes[0] = 127;
        loopback.bytes[3] = 1;
        peeraddress any{};
        sockaddressof(&loopback, 0, &any);
        peer = sockopen(familyv4);
        peeraddress name{};
        name.length = peeraddresssize;
        if (peer == invalidsocket || sockattach(peer, &any, attachbind) != 0 ||
            socklocalname(peer, &name) != 0)
            return;
        if (!listening) {
            sockclose(peer);
            peer = invalidsocket;
        }
        s = sockopen(familyv4);
        if (s != invalidsocket && sockattach(s, &name, attachconnect) != 0) {
            sockclose(s);
            s = invalidsocket;
        }
    }
    ~connectedpair()
    {
        for (sockethandle h : {s, peer})
            if (h != invalidsocket)
                sockclose(h);
    }
    connectedpair(const connectedpair &) = delete;
    connectedpair &operator=(const connectedpair &) = delete;

    // Sends one byte on s, and waits until s is readable (the answer to it
    // came, or a datagram).
    bool sendandwait()
    {
        batch[0][0] = 'a';
        batchlengths[0] = 1;
        int sent = 0;
        sendtarget to = {nullptr, nullptr, nullptr, answerspassed, nullptr};
        waitset set;
        set.count = 1;
        set.sockets[0] = s;
        return socksendall(s, batch[0], maxdatagramsize, batchlengths, 1, &to, &sent) ==
                   resultsuccess &&
               waitforreadable(&set, 5000) == 0 && set.ready[0];
    }
};

std::uint64_t answersto(int peer)
{
    std::uint64_t all = 0;
    for (int k = 0; k < answerclasses; k++)
        all += countread(counts.networkanswers[peer][k]);
    return all;
}

}  // namespace

// A receive that fails on the network's answer counts that answer once,
// as its kind; the receives after it that find nothing pending count
// nothing, whatever error the system kept from before.
TEST(receivebatch, countsafailedreceivesansweronceandapollthatfindsnothingnothing)
{
    ASSERT_EQ(socklibstartup(), 0);
    countersstart();
    {
        connectedpair p(false);
        ASSERT_NE(p.s, invalidsocket);
        // Wine never makes the socket readable with the refusal.
        bool refused = p.sendandwait();
        if (!refused && e2e::runningunder(e2e::wine)) {
            socklibcleanup();
            SKIPGAP(wine, "the platform shows no refusal to a connected socket");
        }
        ASSERT_TRUE(refused);
        std::uint32_t drops = 0;
        std::uint64_t bytes = 0;
        int n = receivebatch(p.s, 0, maxbatch, nullptr, peerprimary, dropprimary, &drops,
                             &bytes);
        if (n != -1) {
            socklibcleanup();
            GTEST_SKIP() << e2e::gapunder(e2e::wine)
                         << "the platform shows no refusal to a connected socket";
        }
        EXPECT_EQ(countread(counts.networkanswers[peerprimary][answerrefused]), 1u);
        for (int poll = 0; poll < 3; poll++)
            ASSERT_EQ(receivebatch(p.s, 0, maxbatch, nullptr, peerprimary, dropprimary, &drops,
                                   &bytes),
                      nothingpending);
        EXPECT_EQ(answersto(peerprimary), 1u);
        EXPECT_EQ(countread(counts.datagramsreceived[peerprimary]), 0u);
    }
    socklibcleanup();
}

// A received batch counts its datagrams and their bytes from its peer,
// and hands the bytes to the sends.
TEST(receivebatch, countsthedatagramsandbytesofabatch)
{
    ASSERT_EQ(socklibstartup(), 0);
    countersstart();
    {
        connectedpair p(true);
        ASSERT_NE(p.s, invalidsocket);
        const int lengths[] = {0, 7, 1400};
        for (int length : lengths) {
            batchlengths[0] = length;
            int sent = 0;
            sendtarget to = {nullptr, nullptr, nullptr, answersfail, nullptr};
            ASSERT_EQ(socksendall(p.s, batch[0], maxdatagramsize, batchlengths, 1, &to, &sent),
                      resultsuccess);
        }
        waitset set;
        set.count = 1;
        set.sockets[0] = p.peer;
        ASSERT_EQ(waitforreadable(&set, 5000), 0);
        std::uint32_t drops = 0;
        std::uint64_t bytes = 0;
        int got = 0;
        for (int tries = 0; got < 3 && tries < 100; tries++) {
            int n = receivebatch(p.peer, got, maxbatch - got, batchorigins + got, peerclient,
                                 droplocal, &drops, &bytes);
            if (n > 0)
                got += n;
        }
        ASSERT_EQ(got, 3);
        EXPECT_EQ(countread(counts.datagramsreceived[peerclient]), 3u);
        EXPECT_EQ(countread(counts.bytesreceived[peerclient]), 1407u);
        EXPECT_EQ(countread(counts.datagramsreceived[peerprimary]), 0u);
    }
    socklibcleanup();
}

// A send that fails in the middle of its batch (a datagram too large for
// IPv4) counts the datagrams and bytes that went out before it, and one
// failure; one that fails on the network's answer counts the answer too,
// as its kind, and no datagram.
TEST(sendbatch, countswhatwentoutafailureandtheanswersmet)
{
    ASSERT_EQ(socklibstartup(), 0);
    sockprobeoffload();
    countersstart();
    {
        connectedpair p(true);
        ASSERT_NE(p.s, invalidsocket);
        batchlengths[0] = 10;
        batchlengths[1] = maxdatagramsize;
        batchlengths[2] = 10;
        sendtarget to = {nullptr, nullptr, nullptr, answersfail, answeredby[peersecondary]};
        int sent = -1;
        EXPECT_EQ(sendbatch(p.s, 0, 3, &to, peersecondary, 20 + maxdatagramsize, &sent),
                  resultfailure);
        EXPECT_EQ(sent, 1);
        EXPECT_EQ(countread(counts.datagramssent[peersecondary]), 1u);
        EXPECT_EQ(countread(counts.bytessent[peersecondary]), 10u);
        EXPECT_EQ(countread(counts.sendfailures[peersecondary]), 1u);
        EXPECT_EQ(answersto(peersecondary), 0u);
    }
    {
        connectedpair p(false);
        ASSERT_NE(p.s, invalidsocket);
        // Wine never makes the socket readable with the refusal.
        bool refused = p.sendandwait();
        if (!refused && e2e::runningunder(e2e::wine)) {
            socklibcleanup();
            SKIPGAP(wine, "the platform shows no refusal to a connected socket");
        }
        ASSERT_TRUE(refused);
        batchlengths[0] = batchlengths[1] = 5;
        sendtarget to = {nullptr, nullptr, nullptr, answersfail, answeredby[peerprimary]};
        int sent = -1;
        int result = sendbatch(p.s, 0, 2, &to, peerprimary, 10, &sent);
        if (result == resultsuccess) {
            socklibcleanup();
            GTEST_SKIP() << e2e::gapunder(e2e::wine)
                         << "the platform shows no refusal to a connected socket";
        }
        EXPECT_EQ(sent, 0);
        EXPECT_EQ(countread(counts.datagramssent[peerprimary]), 0u);
        EXPECT_EQ(countread(counts.sendfailures[peerprimary]), 1u);
        EXPECT_EQ(countread(counts.networkanswers[peerprimary][answerrefused]), 1u);
        EXPECT_EQ(answersto(peerprimary), 1u);
        EXPECT_EQ(answeredby[peerprimary][netrefused], 0u) << "the answer stayed uncounted";
    }
    socklibcleanup();
}
