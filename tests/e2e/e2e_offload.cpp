// The relay hands the system each run of equal-sized datagrams of a batch
// as one send, which the system cuts into the datagrams again. Seen from
// outside nothing of that may show: every destination gets each datagram
// it was sent, whole, once and in order, the capture holds them one by
// one, a path of a small MTU carries what it carried before (no datagram
// split that fitted, none larger than it takes), and a send the system
// refuses goes again, datagram by datagram, without loss or doubling.
//
// Peers that send trains (one message that the system keeps whole up to a
// socket that takes trains) see the same: the relay splits each into its
// datagrams for the destinations, the capture and the reply address, and
// the datagrams it holds beyond one batch go on without more traffic.
//
// The batches are queued while the program is stopped, so that it finds
// them pending together, as a burst would be.
#include "network.h"
#include "offloadfixture.h"
#include "relayfixture.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace e2e;

namespace {

// Room for a whole batch at each peer while the case reads another.
const int peerbuffer = 8 << 20;
// The port of the far host's socket, in a namespace of its own.
const int farport = 27300;
// A port of the far host where nothing listens.
const int fardiscardport = 27301;
// What the far host's cable is narrowed to while the relay runs, and the
// payload that then fills it (less the IPv4 and UDP headers).
const int narrowmtu = 1280;
const int narrowpayload = narrowmtu - 28;
// The second datagram size of the small path: more than its MTU carries.
const int overmtu = 2000;

// Expects the datagrams of a batch at a peer, in order, each whole.
template <typename peer>
void expectbatch(peer &p, const std::vector<bytes> &expected, const std::string &who)
{
    for (std::size_t i = 0; i < expected.size(); i++) {
        std::optional<datagram> got = p.receive();
        ASSERT_TRUE(got) << who << ": datagram " << i << " of " << expected.size() << " ("
                         << expected[i].size() << " bytes) did not arrive";
        ASSERT_EQ(got->payload.size(), expected[i].size()) << who << ": datagram " << i;
        ASSERT_TRUE(got->payload == expected[i])
            << who << ": datagram " << i << " is not the one sent: " << hexdump(got->payload);
    }
}

// A datagram as the capture must hold it, with the ports of its pcap record.
struct capturedrecord {
    bytes payload;
    int sourceport;
    int destinationport;
};

// The batches, each queued at once: runs of equal sizes (the last of a run
// may be shorter), sizes that differ from their neighbours, empty
// datagrams between them, up to the largest datagram.
struct batchshape {
    const char *name;
    std::vector<sizerun> runs;
};

const std::vector<batchshape> batchshapes = {
    // Runs of equal sizes back to back.
    {"equalruns", {{fullpayload, 6}, {2048, 5}, {8192, 3}, {1, 6}}},
    // Runs that end in a shorter datagram; the next size starts a run.
    {"shorterlast",
     {{2048, 3}, {1000, 1}, {fullpayload, 4}, {1, 1}, {8192, 2}, {2048, 1},
      {fullpayload, 2}, {fullpayload - 1, 1}}},
    // Empty datagrams between runs and at both ends of the batch.
    {"emptybetween",
     {{0, 1}, {fullpayload, 2}, {0, 1}, {fullpayload, 2}, {0, 2}, {2048, 1}, {0, 1}, {1, 2},
      {0, 1}}},
    // Every size once, growing then shrinking: a longer datagram never
    // belongs to the run before it.
    {"unequal",
     {{1, 1}, {fullpayload, 1}, {2048, 1}, {8192, 1}, {65507, 1}, {8192, 1}, {2048, 1},
      {fullpayload, 1}, {1, 1}}},
    // More than one batch of 2048 bytes: 32 of them are more than one
    // datagram may hold in all.
    {"pastonebatch", {{2048, 34}}},
    // 8192 bytes: eight are more than one datagram may hold in all.
    {"bytelimit", {{8192, 9}, {1, 20}}},
    // The largest datagram: two of them never fit one send; then after a
    // short one, and before an empty one.
    {"largest", {{65507, 2}, {1, 1}, {65507, 1}, {0, 1}}},
};

enum captureform { nocapture, hexcapture, rawcapture };

// One configuration of the relay.
struct relayconfig {
    std::string name;
    bool replies;
    bool secondary;
    captureform capture;
};

void PrintTo(const relayconfig &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<relayconfig> relayconfigs()
{
    const char *const forms[] = {"nocapture", "hex", "raw"};
    std::vector<relayconfig> configs;
    for (bool replies : {true, false})
        for (bool secondary : {true, false})
            for (captureform form : {nocapture, hexcapture, rawcapture})
                configs.push_back(relayconfig{std::string(replies ? "replies" : "oneway") +
                                                  (secondary ? "_secondary_" : "_nosecondary_") +
                                                  forms[form],
                                              replies, secondary, form});
    return configs;
}

class offloadedbatches : public batchtest, public testing::WithParamInterface<relayconfig> {
protected:
    std::vector<capturedrecord> recorded;  // everything the relay received, in order

    void SetUp() override
    {
        batchtest::SetUp();
        for (int fd : {primary.fd, secondary.fd, client.fd})
            if (fd >= 0)
                forcereceivebuffer(fd, peerbuffer);
    }

    // The end of a case: no peer got more than was sent its way, the relay
    // runs without a word, and the capture (when on) holds everything
    // received, in both of its files.
    void expectrunend()
    {
        const relayconfig &c = GetParam();
        EXPECT_FALSE(primary.pending()) << "the primary got more than was sent";
        EXPECT_FALSE(secondary.pending()) << "the secondary got something more";
        EXPECT_FALSE(client.pending()) << "the client got more than the primary sent";
        EXPECT_TRUE(running()) << "wait status " << exitstatus;
        EXPECT_EQ(console(), accepted);
        if (c.capture == nocapture) {
            EXPECT_TRUE(filenames(workdir, "spy_").empty()) << joined(filenames(workdir, "spy_"));
        } else {
            ASSERT_NO_FATAL_FAILURE(expectcapture(c.capture == rawcapture));
        }
    }

    // Starts the run in the configuration of the case; its first datagram
    // is the first one recorded.
    void startconfigured()
    {
        const relayconfig &c = GetParam();
        settings.noreply = c.replies ? "0" : "1";
        settings.nosecondary = c.secondary ? "0" : "1";
        settings.usespyfile = c.capture == nocapture ? "0" : "1";
        settings.rawspyfile = c.capture == rawcapture ? "1" : "0";
        options.environment.push_back("TZ=UTC");
        ASSERT_NO_FATAL_FAILURE(startrun());
        recorded.push_back(capturedrecord{textbytes("hello"), client.port, localport});
    }

    // Queues a batch from the client or from the primary while the relay
    // is stopped, and notes it for the capture.
    void queue(const std::vector<bytes> &batch, bool fromprimary)
    {
        ASSERT_NO_FATAL_FAILURE(pauserelay());
        for (std::size_t i = 0; i < batch.size(); i++)
            ASSERT_TRUE(fromprimary ? primary.reply(batch[i]) : client.sendto(localport, batch[i]))
                << "datagram " << i << " could not be sent";
        ASSERT_NO_FATAL_FAILURE(resumerelay());
        for (const bytes &d : batch)
            recorded.push_back(fromprimary ? capturedrecord{d, primary.port, primary.lastport}
                                           : capturedrecord{d, client.port, localport});
    }

    // Queues messages (trains or single datagrams) from the client or from
    // the primary while the relay is stopped, and notes their datagrams for
    // the capture; returns them in order in *sent.
    void queuetrains(const std::vector<trainsend> &sends, bool fromprimary, unsigned *seed,
                     std::vector<bytes> *sent)
    {
        sent->clear();
        ASSERT_NO_FATAL_FAILURE(pauserelay());
        for (std::size_t i = 0; i < sends.size(); i++) {
            std::vector<bytes> train = makebatch(trainsizes(sends[i]), seed);
            int failed = fromprimary ? sendtrain(primary.fd, primary.lastport, train)
                                     : sendtrain(client.fd, localport, train);
            ASSERT_EQ(failed, 0) << "message " << i << " could not be sent: " << strerror(failed);
            sent->insert(sent->end(), train.begin(), train.end());
        }
        ASSERT_NO_FATAL_FAILURE(resumerelay());
        for (const bytes &d : *sent)
            recorded.push_back(fromprimary ? capturedrecord{d, primary.port, primary.lastport}
                                           : capturedrecord{d, client.port, localport});
    }

    // Expects the text capture and the pcap file to hold every datagram
    // recorded, whole and in order.
    void expectcapture(bool raw)
    {
        capturefiles files;
        std::string why;
        ASSERT_TRUE(findcapture(workdir, &files, &why)) << why;
        std::string expected;
        for (const capturedrecord &r : recorded)
            expected += captured(r.payload, raw);
        std::string text = readfile(files.text);
        auto differ = std::mismatch(text.begin(), text.end(), expected.begin(), expected.end());
        EXPECT_TRUE(text == expected)
            << "the text capture (" << text.size() << " bytes, " << expected.size()
            << " expected) differs from byte " << (differ.first - text.begin()) << " on";
        std::vector<pcapdatagram> records;
        ASSERT_TRUE(readpcapdatagrams(readfile(files.pcap), &records, &why)) << why;
        ASSERT_EQ(records.size(), recorded.size()) << "records in the pcap file";
        for (std::size_t i = 0; i < records.size(); i++) {
            EXPECT_EQ(records[i].sourceport, recorded[i].sourceport) << "pcap record " << i;
            EXPECT_EQ(records[i].destinationport, recorded[i].destinationport)
                << "pcap record " << i;
            ASSERT_TRUE(records[i].payload == recorded[i].payload)
                << "pcap record " << i << " (" << records[i].payload.size() << " bytes, "
                << recorded[i].payload.size() << " expected): " << hexdump(records[i].payload);
        }
    }
};

// Every batch of the table, one after the other in one run: each peer gets
// the datagrams sent its way in order and nothing else, and the capture
// (when on) holds everything received, in both of its files.
TEST_P(offloadedbatches, arrivewholeandinorderatpeersandinthecapture)
{
    const relayconfig &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startconfigured());
    unsigned seed = 1000;
    for (const batchshape &shape : batchshapes) {
        std::vector<int> sizes = batchsizes(shape.runs);
        std::string name = shape.name;
        std::vector<bytes> requests = makebatch(sizes, &seed);
        ASSERT_NO_FATAL_FAILURE(queue(requests, false)) << name;
        ASSERT_NO_FATAL_FAILURE(expectbatch(primary, requests, name + ", at the primary"));
        if (c.secondary) {
            ASSERT_NO_FATAL_FAILURE(expectbatch(secondary, requests, name + ", at the secondary"));
        }
        if (!c.replies)
            continue;
        std::vector<bytes> replies = makebatch(sizes, &seed);
        ASSERT_NO_FATAL_FAILURE(queue(replies, true)) << name;
        ASSERT_NO_FATAL_FAILURE(expectbatch(client, replies, name + ", replies at the client"));
    }
    ASSERT_NO_FATAL_FAILURE(expectrunend());
}

// The trains, each shape queued at once: segments of 1, 1472 and 8192
// bytes, with a shorter last one, more segments than one batch, more
// trains than one batch receive takes, and single datagrams (an empty one
// too) between trains. The shapes follow each other in one run, so that a
// read after trains and one after single datagrams both come.
struct trainshape {
    const char *name;
    std::vector<trainsend> sends;
};

const std::vector<trainshape> trainshapes = {
    {"onebyte", {{1, 40, 0}}},
    {"fullpayload", {{fullpayload, 44, 0}}},
    {"largeshorterlast", {{8192, 7, 1000}}},
    {"singlesaround",
     {{300, 1, 0}, {1000, 3, 0}, {0, 1, 0}, {fullpayload, 5, 100}, {65507, 1, 0}, {2048, 4, 1},
      {1, 1, 0}}},
    {"singlesonly", {{100, 1, 0}, {200, 1, 0}, {100, 1, 0}}},
    {"moretrainsthanabatch", {std::vector<trainsend>(40, trainsend{8, 4, 0})}},
    {"shortlastonly", {{fullpayload, 1, 1}, {5, 1, 0}, {8192, 2, 8191}}},
};

// Trains from the client and, as replies, from the primary: each peer gets
// every datagram once, on its own, in order and whole, and the capture
// holds one record per datagram.
TEST_P(offloadedbatches, trainsarriveasdatagramsatpeersandinthecapture)
{
    const relayconfig &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startconfigured());
    unsigned seed = 5000;
    for (const trainshape &shape : trainshapes) {
        std::string name = shape.name;
        std::vector<bytes> requests;
        ASSERT_NO_FATAL_FAILURE(queuetrains(shape.sends, false, &seed, &requests)) << name;
        ASSERT_NO_FATAL_FAILURE(expectbatch(primary, requests, name + ", at the primary"));
        if (c.secondary) {
            ASSERT_NO_FATAL_FAILURE(expectbatch(secondary, requests, name + ", at the secondary"));
        }
        if (!c.replies)
            continue;
        std::vector<bytes> replies;
        ASSERT_NO_FATAL_FAILURE(queuetrains(shape.sends, true, &seed, &replies)) << name;
        ASSERT_NO_FATAL_FAILURE(expectbatch(client, replies, name + ", replies at the client"));
    }
    ASSERT_NO_FATAL_FAILURE(expectrunend());
}

INSTANTIATE_TEST_SUITE_P(configurations, offloadedbatches, testing::ValuesIn(relayconfigs()),
                         [](const testing::TestParamInfo<relayconfig> &info) {
                             return info.param.name;
                         });

// A train and a datagram from another client port, found in one receive:
// the replies go to the latest sender, whichever came last.
struct sendercase {
    const char *name;
    bool trainlast;  // the train comes after the other client's datagram
};

void PrintTo(const sendercase &c, std::ostream *os)
{
    *os << c.name;
}

class trainsender : public batchtest, public testing::WithParamInterface<sendercase> {};

TEST_P(trainsender, repliesgotothelatestsender)
{
    const sendercase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startrun());
    udppeer other;
    ASSERT_GT(other.port, 0);
    unsigned seed = 1;
    // A train first, so that the relay reads the next ones as it reads
    // after trains.
    std::vector<bytes> before = makebatch(trainsizes({100, 3, 0}), &seed);
    ASSERT_EQ(sendtrain(client.fd, localport, before), 0);
    ASSERT_NO_FATAL_FAILURE(expectbatch(primary, before, "the train before, at the primary"));
    ASSERT_NO_FATAL_FAILURE(expectbatch(secondary, before, "the train before, at the secondary"));
    std::vector<bytes> train = makebatch(trainsizes({fullpayload, 3, 7}), &seed);
    bytes single = patternbytes(50, seed++);
    ASSERT_NO_FATAL_FAILURE(pauserelay());
    if (!c.trainlast) {
        ASSERT_EQ(sendtrain(client.fd, localport, train), 0);
    }
    ASSERT_TRUE(other.sendto(localport, single));
    if (c.trainlast) {
        ASSERT_EQ(sendtrain(client.fd, localport, train), 0);
    }
    ASSERT_NO_FATAL_FAILURE(resumerelay());
    std::vector<bytes> expected = train;
    expected.insert(c.trainlast ? expected.begin() : expected.end(), single);
    ASSERT_NO_FATAL_FAILURE(expectbatch(primary, expected, "at the primary"));
    ASSERT_NO_FATAL_FAILURE(expectbatch(secondary, expected, "at the secondary"));
    std::vector<bytes> replies = makebatch({20, 30}, &seed);
    for (const bytes &r : replies)
        ASSERT_TRUE(primary.reply(r));
    udppeer &latest = c.trainlast ? client : other;
    udppeer &earlier = c.trainlast ? other : client;
    ASSERT_NO_FATAL_FAILURE(expectbatch(latest, replies, "replies at the latest sender"));
    EXPECT_FALSE(earlier.pending()) << "the earlier sender got a reply";
}

INSTANTIATE_TEST_SUITE_P(order, trainsender,
                         testing::Values(sendercase{"trainlast", true},
                                         sendercase{"trainfirst", false}),
                         [](const testing::TestParamInfo<sendercase> &info) {
                             return std::string(info.param.name);
                         });

// A relay that sleeps between datagrams (timeoutms 1000), woken by a train
// of more datagrams than one batch takes, in either direction: the
// datagrams it still holds after the first batch count as readable, so all
// arrive without any more traffic.
TEST_F(batchtest, asleeprelaypassesatrainlargerthanabatchwhole)
{
    settings.timeoutms = "1000";
    ASSERT_NO_FATAL_FAILURE(startrun());
    unsigned seed = 1;
    std::vector<bytes> requests = makebatch(trainsizes({1, 40, 0}), &seed);
    ASSERT_NO_FATAL_FAILURE(pauserelay());
    ASSERT_EQ(sendtrain(client.fd, localport, requests), 0);
    ASSERT_NO_FATAL_FAILURE(resumerelay());
    ASSERT_NO_FATAL_FAILURE(expectbatch(primary, requests, "at the primary"));
    ASSERT_NO_FATAL_FAILURE(expectbatch(secondary, requests, "at the secondary"));
    std::vector<bytes> replies = makebatch(trainsizes({100, 40, 0}), &seed);
    ASSERT_NO_FATAL_FAILURE(pauserelay());
    ASSERT_EQ(sendtrain(primary.fd, primary.lastport, replies), 0);
    ASSERT_NO_FATAL_FAILURE(resumerelay());
    ASSERT_NO_FATAL_FAILURE(expectbatch(client, replies, "replies at the client"));
    EXPECT_FALSE(primary.pending()) << "the primary got more than was sent";
    EXPECT_FALSE(client.pending()) << "the client got more than the primary sent";
}

// --sessions, sleeping between datagrams: trains of two clients, found
// interleaved in one receive, reach the primary each on its client's
// session socket, in order, and whole at the secondary; trains of replies
// to each session reach its client only.
TEST_F(relaytest, sessiontrainsgoeachtoitsownsessionandback)
{
    settings.timeoutms = "1000";
    options.arguments = {"--sessions"};
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    for (int fd : {primary.fd, secondary.fd})
        forcereceivebuffer(fd, peerbuffer);
    udppeer clients[2];
    int sessionport[2] = {0, 0};
    for (int i = 0; i < 2; i++) {
        bytes hello = textbytes("hello " + std::to_string(i));
        ASSERT_NO_FATAL_FAILURE(request(clients[i], hello, withcopy));
        sessionport[i] = primary.lastport;
    }
    ASSERT_NE(sessionport[0], sessionport[1]) << "two clients, one session";
    unsigned seed = 1;
    std::vector<bytes> sent[2];
    std::vector<bytes> all;
    const trainsend sends[] = {{1, 40, 0}, {fullpayload, 5, 9}, {64, 3, 0}, {100, 1, 0}};
    ASSERT_NO_FATAL_FAILURE(pauserelay());
    for (int round = 0; round < 2; round++)
        for (int i = 0; i < 2; i++) {
            std::vector<bytes> train = makebatch(trainsizes(sends[2 * round + i]), &seed);
            ASSERT_EQ(sendtrain(clients[i].fd, localport, train), 0);
            sent[i].insert(sent[i].end(), train.begin(), train.end());
            all.insert(all.end(), train.begin(), train.end());
        }
    ASSERT_NO_FATAL_FAILURE(resumerelay());
    ASSERT_NO_FATAL_FAILURE(expectbatch(secondary, all, "at the secondary"));
    std::size_t next[2] = {0, 0};
    for (std::size_t k = 0; k < all.size(); k++) {
        std::optional<datagram> got = primary.receive();
        ASSERT_TRUE(got) << "datagram " << k << " of " << all.size() << " did not arrive";
        int i = got->sourceport == sessionport[0] ? 0 : got->sourceport == sessionport[1] ? 1 : -1;
        ASSERT_GE(i, 0) << "datagram " << k << " came from port " << got->sourceport
                        << ", no session's";
        ASSERT_LT(next[i], sent[i].size()) << "client " << i << "'s session sent more";
        ASSERT_TRUE(got->payload == sent[i][next[i]])
            << "client " << i << "'s datagram " << next[i] << " is not the one sent ("
            << got->payload.size() << " bytes, " << sent[i][next[i]].size() << " expected)";
        next[i]++;
    }
    std::vector<bytes> replies[2];
    ASSERT_NO_FATAL_FAILURE(pauserelay());
    for (int i = 0; i < 2; i++) {
        replies[i] = makebatch(trainsizes(sends[i]), &seed);
        ASSERT_EQ(sendtrain(primary.fd, sessionport[i], replies[i]), 0);
    }
    ASSERT_NO_FATAL_FAILURE(resumerelay());
    for (int i = 0; i < 2; i++)
        ASSERT_NO_FATAL_FAILURE(expectbatch(clients[i], replies[i],
                                            "replies at client " + std::to_string(i)));
    EXPECT_FALSE(primary.pending()) << "the primary got more than was sent";
    EXPECT_FALSE(secondary.pending()) << "the secondary got something more";
    for (int i = 0; i < 2; i++)
        EXPECT_FALSE(clients[i].pending()) << "client " << i << " got another's reply";
}

// Who sits at the far host, behind its cable of the small MTU: the primary
// (its replies read, on a connected socket; or never read, on a detached
// one), the secondary, or the client that the primary's replies go to.
enum farend { farprimary, farprimaryoneway, farsecondary, farclient };

const char *const farendnames[] = {"primary", "primaryoneway", "secondary", "client"};

// A relay with one of its peers at a far host; the others are on the
// loopback of the case's own namespace.
class farendtest : public networktest {
protected:
    farnetwork network;
    namespacepeer far;
    udppeer client;
    farend end = farprimary;

    // Makes the far host on path and its socket.
    void makefar(linkpath path)
    {
        if (!runcommand("command -v ethtool >/dev/null"))
            GTEST_SKIP() << "ethtool (Debian package ethtool) is missing";
        ASSERT_TRUE(network.make(path)) << "cannot make the far host";
        ASSERT_TRUE(far.bindin(&network.far, network.address(), farport, peerbuffer))
            << "cannot bind " << network.address() << ":" << farport << " at the far host";
        for (int fd : {primary.fd, secondary.fd, client.fd})
            forcereceivebuffer(fd, peerbuffer);
    }

    // Writes the settings for which peer is far, starts the relay and
    // passes a first datagram through it.
    void startfar(farend which)
    {
        end = which;
        if (which == farprimary || which == farprimaryoneway) {
            settings.primaryaddr = network.address();
            settings.primaryport = std::to_string(farport);
        }
        settings.noreply = which == farprimaryoneway ? "1" : "0";
        if (which == farsecondary) {
            settings.secondaryaddr = network.address();
            settings.secondaryport = std::to_string(farport);
        }
        writesettings();
        ASSERT_NO_FATAL_FAILURE(startrelay());
        bytes hello = textbytes("hello");
        std::vector<bytes> first = {hello};
        if (which == farclient) {
            ASSERT_TRUE(far.sendto(nearaddress, localport, hello));
        } else {
            ASSERT_TRUE(client.sendto(localport, hello));
        }
        bool primaryfar = which == farprimary || which == farprimaryoneway;
        if (primaryfar) {
            ASSERT_NO_FATAL_FAILURE(expectbatch(far, first, "the first datagram"));
        } else {
            ASSERT_NO_FATAL_FAILURE(expectbatch(primary, first, "the first datagram"));
        }
        if (which == farsecondary) {
            ASSERT_NO_FATAL_FAILURE(expectbatch(far, first, "the first datagram's copy"));
        } else {
            ASSERT_NO_FATAL_FAILURE(expectbatch(secondary, first, "the first datagram's copy"));
        }
    }

    // Queues a batch towards the far peer while the relay is stopped, then
    // expects it there, and at the local destination when it is one.
    void passbatch(const std::vector<bytes> &batch, const std::string &name)
    {
        ASSERT_NO_FATAL_FAILURE(pauserelay());
        for (std::size_t i = 0; i < batch.size(); i++)
            ASSERT_TRUE(end == farclient ? primary.reply(batch[i])
                                         : client.sendto(localport, batch[i]))
                << name << ": datagram " << i << " could not be sent";
        ASSERT_NO_FATAL_FAILURE(resumerelay());
        ASSERT_NO_FATAL_FAILURE(
            expectbatch(far, batch, name + ", at the far " + farendnames[end]));
        if (end == farprimary || end == farprimaryoneway) {
            ASSERT_NO_FATAL_FAILURE(expectbatch(secondary, batch, name + ", at the secondary"));
        } else if (end == farsecondary) {
            ASSERT_NO_FATAL_FAILURE(expectbatch(primary, batch, name + ", at the primary"));
        }
    }

    // Expects that nothing more came anywhere and the relay goes on.
    void expectnothingmore()
    {
        EXPECT_FALSE(far.pending()) << "the far " << farendnames[end] << " got something more";
        EXPECT_FALSE(primary.pending()) << "the primary got something more";
        EXPECT_FALSE(secondary.pending()) << "the secondary got something more";
        EXPECT_FALSE(client.pending()) << "the client got something more";
        EXPECT_TRUE(running()) << "wait status " << exitstatus;
        EXPECT_EQ(console(), accepted);
    }
};

// The small path: runs of datagrams that fill its MTU and runs of ones
// that it must fragment, from each side of the relay, on a direct cable
// (the relay's own device has the small MTU) and through a router (the
// relay's device takes 9000 bytes, the router's next cable 1500).
struct pathcase {
    std::string name;
    linkpath path;
    farend far;
};

void PrintTo(const pathcase &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<pathcase> pathcases()
{
    std::vector<pathcase> cases;
    for (linkpath path : {directlink, routedlink})
        for (farend far : {farprimary, farprimaryoneway, farsecondary, farclient})
            cases.push_back(pathcase{std::string(path == directlink ? "direct_" : "routed_") +
                                         farendnames[far],
                                     path, far});
    return cases;
}

class smallmtupath : public farendtest, public testing::WithParamInterface<pathcase> {
protected:
    void SetUp() override
    {
        farendtest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(makefar(GetParam().path));
    }
};

// Every datagram arrives whole and in order; the ones that fill the MTU
// each as one packet, the longer ones as the two fragments that IP makes
// of them without any offload. The device that puts them on the far
// cable cuts no runs itself (no UDP segmentation offload), so that what
// the far host counts is what a wire would carry.
TEST_P(smallmtupath, carriesdatagramsthatfitwholeandfragmentsonlythelongerones)
{
    const pathcase &c = GetParam();
    ASSERT_TRUE(network.lasthopcommand("ethtool -K LASTHOP tx-udp-segmentation off >/dev/null"));
    ASSERT_TRUE(network.countpackets()) << "cannot set the packet counters at the far host";
    ASSERT_NO_FATAL_FAILURE(startfar(c.far));
    std::vector<int> sizes = batchsizes({{fullpayload, 6},
                                         {overmtu, 6},
                                         {fullpayload, 4},
                                         {overmtu, 4},
                                         {fullpayload, 1},
                                         {overmtu, 1}});
    unsigned seed = 1;
    std::vector<bytes> batch = makebatch(sizes, &seed);
    ASSERT_NO_FATAL_FAILURE(passbatch(batch, "the batch"));
    expectnothingmore();
    long long full = std::count(sizes.begin(), sizes.end(), fullpayload);
    long long longer = std::count(sizes.begin(), sizes.end(), overmtu);
    std::optional<long long> fullpackets = network.counter("full");
    std::optional<long long> fragments = network.counter("fragments");
    ASSERT_TRUE(fullpackets && fragments) << "cannot read the far host's counters";
    EXPECT_EQ(*fullpackets, full) << "unfragmented packets that fill the MTU";
    EXPECT_EQ(*fragments, 2 * longer) << "fragments";
}

INSTANTIATE_TEST_SUITE_P(paths, smallmtupath, testing::ValuesIn(pathcases()),
                         [](const testing::TestParamInfo<pathcase> &info) {
                             return info.param.name;
                         });

// A run the system will not send as one: the relay's device has no
// checksum offload (which made older kernels refuse every run on it), or
// its MTU shrinks under a relay that has sent runs that filled the old
// one. The runs go again datagram by datagram: none lost, none doubled,
// the order kept, and the relay goes on.
enum refusal { nochecksumoffload, shrinkingmtu };

struct refusalcase {
    std::string name;
    refusal how;
    farend far;
};

void PrintTo(const refusalcase &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<refusalcase> refusalcases()
{
    std::vector<refusalcase> cases;
    for (farend far : {farprimary, farprimaryoneway, farsecondary, farclient}) {
        cases.push_back(
            refusalcase{std::string("nochecksumoffload_") + farendnames[far], nochecksumoffload, far});
        cases.push_back(
            refusalcase{std::string("shrinkingmtu_") + farendnames[far], shrinkingmtu, far});
    }
    return cases;
}

class refusedrun : public farendtest, public testing::WithParamInterface<refusalcase> {
protected:
    void SetUp() override
    {
        farendtest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(makefar(directlink));
    }

    // Whether a socket of this namespace has a run of two datagrams that
    // fill the old MTU refused on the way to the far host, as the relay's
    // would: 0 when it is taken, else the errno. Noted in the test's
    // properties, since whether a device without checksum offload refuses
    // runs depends on the kernel.
    int runrefused()
    {
        int refused = segmentedsend(network.address(), fardiscardport, fullpayload, 2, true);
        RecordProperty("runrefused", refused == 0 ? "no" : strerror(refused));
        return refused;
    }
};

TEST_P(refusedrun, goesagaindatagrambydatagram)
{
    const refusalcase &c = GetParam();
    if (c.how == nochecksumoffload) {
        ASSERT_TRUE(runcommand(std::string("ethtool -K ") + neardevice + " tx off >/dev/null"));
        runrefused();
    }
    ASSERT_NO_FATAL_FAILURE(startfar(c.far));
    unsigned seed = 1;
    // Runs that fill the MTU first, so that the relay has sent some.
    std::vector<bytes> before = makebatch(batchsizes({{fullpayload, 4}, {1000, 3}, {1, 2}}), &seed);
    ASSERT_NO_FATAL_FAILURE(passbatch(before, "the batch before"));
    if (c.how == shrinkingmtu) {
        std::string mtu = std::to_string(narrowmtu);
        ASSERT_TRUE(runcommand(std::string("ip link set ") + neardevice + " mtu " + mtu));
        ASSERT_TRUE(network.farcommand(std::string("ip link set ") + fardevice + " mtu " + mtu));
        ASSERT_NE(runrefused(), 0) << "the narrowed path takes a run it cannot carry: "
                                      "nothing makes the relay's run be refused";
    }
    // The refused run after one that goes, in the middle of a batch; then
    // runs that the path takes again, shorter ones included.
    std::vector<bytes> refusedbatch = makebatch(
        batchsizes({{1000, 2}, {fullpayload, 5}, {narrowpayload, 3}, {fullpayload, 2}, {0, 1},
                    {fullpayload, 3}}),
        &seed);
    ASSERT_NO_FATAL_FAILURE(passbatch(refusedbatch, "the batch with the refused run"));
    std::vector<bytes> after =
        makebatch(batchsizes({{fullpayload, 4}, {narrowpayload, 4}, {1, 1}}), &seed);
    ASSERT_NO_FATAL_FAILURE(passbatch(after, "the batch after"));
    expectnothingmore();
}

INSTANTIATE_TEST_SUITE_P(refusals, refusedrun, testing::ValuesIn(refusalcases()),
                         [](const testing::TestParamInfo<refusalcase> &info) {
                             return info.param.name;
                         });

}  // namespace
