// The pcap file beside the text capture, read by tshark as a user reads it:
// every datagram the relay received in a record of its own, in order, with
// its arrival time and its real addresses and ports; a DNS exchange that
// tshark decodes as DNS; a full disk and a size limit, which leave whole
// records only; no room for a second file, without which the text capture
// goes on alone; a truncation from outside; the end of a run; and a run
// with an IPv6 destination, whose file holds records of both families.
#include "relayfixture.h"

#include "pcapfile.h"
#include "toolpeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace e2e;

namespace {

// The sides whose datagrams the relay receives, and records.
enum side { clientside = 0, primaryside = 1, sides = 2 };

// The record a datagram must have, from what the peers sent and saw.
struct expectedrecord {
    std::string source;
    int sourceport = 0;
    std::string destination;
    int destinationport = 0;
    bytes payload;
};

// The records of one step of a case, each side's in order, and the test's
// clock around the step: from before its first send to after its last
// datagram arrived. In a queued step the two sides' records may come in
// either order, as the relay took its batches, and their datagrams had all
// arrived by the time the stopped relay was resumed (arrivedby; 0 in the
// other steps).
struct recordgroup {
    std::vector<expectedrecord> lanes[sides];
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::int64_t arrivedby = 0;
};

// What tshark is asked of each record, in this order.
const std::vector<std::string> recordfields = {
    "frame.time_epoch", "ip.src",    "udp.srcport", "ip.dst",        "udp.dstport",
    "udp.payload",      "ip.len",    "udp.length",  "frame.len",     "frame.cap_len",
    "ip.checksum.status", "udp.checksum.status"};
enum recordfield {
    fieldtime,
    fieldsource,
    fieldsourceport,
    fielddestination,
    fielddestinationport,
    fieldpayload,
    fieldiplength,
    fieldudplength,
    fieldframelength,
    fieldcapturedlength,
    fieldipchecksum,
    fieldudpchecksum,
    fieldcount
};
// tshark's checksum states: 0 bad, 1 good (2 unverified, 3 not present).
const std::string checksumbad = "0";
const std::string checksumgood = "1";

// Whether tshark's row shows the expected record.
bool rowshows(const std::vector<std::string> &row, const expectedrecord &e)
{
    return row[fieldsource] == e.source && row[fieldsourceport] == std::to_string(e.sourceport) &&
           row[fielddestination] == e.destination &&
           row[fielddestinationport] == std::to_string(e.destinationport) &&
           fieldbytes(row[fieldpayload]) == e.payload;
}

std::string describe(const expectedrecord &e)
{
    return e.source + ":" + std::to_string(e.sourceport) + " -> " + e.destination + ":" +
           std::to_string(e.destinationport) + ", " + std::to_string(e.payload.size()) +
           " bytes";
}

std::string describe(const std::vector<std::string> &row)
{
    return row[fieldsource] + ":" + row[fieldsourceport] + " -> " + row[fielddestination] +
           ":" + row[fielddestinationport] + ", " +
           std::to_string(fieldbytes(row[fieldpayload]).size()) + " bytes";
}

}  // namespace

// A relay that records, in a working directory that a case may make a
// small file system of its own; the local time in UTC.
class pcaptest : public edgetest {
protected:
    void SetUp() override
    {
        edgetest::SetUp();
        settings.usespyfile = "1";
        options.environment.push_back("TZ=UTC");
    }

    // Mounts a tmpfs with room for kib KiB and for inodes files and
    // directories on the working directory. Skips the test where that is
    // not allowed.
    void smalldisk(int kib, int inodes)
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting a small file system needs root";
        std::string mountoptions = "size=" + std::to_string(kib) +
                                   "k,nr_inodes=" + std::to_string(inodes) + ",mode=0755";
        ASSERT_EQ(mount("tmpfs", workdir.c_str(), "tmpfs", 0, mountoptions.c_str()), 0)
            << strerror(errno);
        mounted = true;
    }

    // The path of the pcap file beside the one text capture; empty (and a
    // failure) when the pair is not there.
    std::string pcappath()
    {
        std::string name = onlyspyfile();
        return name.empty() ? std::string() : workdir + "/" + pcapname(name);
    }

    // The header of a pcap file, as the test reads it: a pcap file of
    // version 2.4 whose records are raw IPv4 packets, with a snapshot
    // length that holds the largest datagram, made of whole records.
    void expectheader(const pcapcontent &pcap)
    {
        ASSERT_TRUE(pcap.header) << "no pcap header (" << pcap.size << " bytes)";
        EXPECT_EQ(pcap.major, 2u);
        EXPECT_EQ(pcap.minor, 4u);
        EXPECT_GE(pcap.snapshot, ipudpbytes + largestudp);
        EXPECT_EQ(pcap.linktype, linktypeipv4);
        EXPECT_EQ(pcap.wholeend, pcap.size) << "the file ends in a record cut short";
    }

    // tshark's rows of the records of the file at path, checked for what
    // every record must show: lengths that agree with the payload, the
    // packet stored whole, a good IPv4 header checksum and no bad UDP one.
    void readrecords(const std::string &path, std::vector<std::vector<std::string>> *rows)
    {
        std::string why;
        ASSERT_TRUE(tsharkrows(path, {}, recordfields, rootdir, rows, &why)) << why;
        for (std::size_t i = 0; i < rows->size(); i++) {
            const std::vector<std::string> &row = (*rows)[i];
            ASSERT_EQ(row.size(), static_cast<std::size_t>(fieldcount))
                << "record " << i << " is no UDP packet";
            std::size_t n = fieldbytes(row[fieldpayload]).size();
            EXPECT_EQ(row[fieldiplength], std::to_string(ipudpbytes + n)) << "record " << i;
            EXPECT_EQ(row[fieldudplength], std::to_string(8 + n)) << "record " << i;
            EXPECT_EQ(row[fieldframelength], std::to_string(ipudpbytes + n)) << "record " << i;
            EXPECT_EQ(row[fieldcapturedlength], row[fieldframelength]) << "record " << i;
            EXPECT_EQ(row[fieldipchecksum], checksumgood) << "record " << i;
            EXPECT_NE(row[fieldudpchecksum], checksumbad) << "record " << i;
        }
    }

    // Whether tshark's rows are whole records of the sent datagrams, in
    // order, each one there or not at all; which ones are there goes to
    // *held.
    static bool rowsofsent(const std::vector<std::vector<std::string>> &rows,
                           const std::vector<bytes> &sent, std::vector<bool> *held)
    {
        held->assign(sent.size(), false);
        std::size_t r = 0;
        for (std::size_t i = 0; i < sent.size() && r < rows.size(); i++)
            if (fieldbytes(rows[r][fieldpayload]) == sent[i]) {
                (*held)[i] = true;
                r++;
            }
        return r == rows.size();
    }
};

// Every record against what the peers sent and saw: the source and
// destination address and port, the payload, the order, and a time within
// the test's own clock around it; the text capture beside it holds the same
// datagrams in the same order.
enum stepkind {
    fromclient,         // the client sends, the primary (and the secondary) get it
    fromprimary,        // the primary answers, the client gets it
    unreadfromprimary,  // the primary sends, and the relay, without replies, never reads it
    queued,             // count from each side that reads, sent while the relay is stopped
};

struct pcapstep {
    stepkind kind;
    std::size_t size;
    int count;
};

struct pcapcase {
    const char *name;
    bool noreply;
    bool nosecondary;
    bool raw;
    const char *timeoutms;
    const char *clientaddress;  // the client's own address
    const char *relayaddress;   // the local address it sends to
    const char *primaryaddress;
    std::vector<pcapstep> steps;
};

void PrintTo(const pcapcase &c, std::ostream *os)
{
    *os << c.name;
}

class pcaprecords : public pcaptest, public testing::WithParamInterface<pcapcase> {
protected:
    // The relay's socket to the primary, as the primary sees it.
    std::string relayaddress;
    int relayport = 0;
    unsigned seed = 1;

    // The client sends payload; the primary, and the secondary unless
    // switched off, get it unchanged. Its record goes to *g.
    void clientsends(addressedpeer &client, const bytes &payload, recordgroup *g)
    {
        const pcapcase &c = GetParam();
        ASSERT_TRUE(client.sendto(c.relayaddress, localport, payload));
        g->lanes[clientside].push_back(
            {client.address, client.port, c.relayaddress, localport, payload});
    }

    void primarygets(addressedpeer &server, const bytes &payload)
    {
        std::optional<addresseddatagram> got = server.receive();
        ASSERT_TRUE(got) << "a datagram did not reach the primary";
        ASSERT_TRUE(got->payload == payload) << hexdump(got->payload);
        relayaddress = got->sourceaddress;
        relayport = got->sourceport;
        if (GetParam().nosecondary)
            return;
        std::optional<datagram> copy = secondary.receive();
        ASSERT_TRUE(copy) << "a datagram did not reach the secondary";
        ASSERT_TRUE(copy->payload == payload) << hexdump(copy->payload);
    }

    // The primary answers with payload, to the relay's socket to it;
    // recorded in *g unless the relay never reads it.
    void primarysends(addressedpeer &server, const bytes &payload, recordgroup *g)
    {
        ASSERT_TRUE(server.reply(payload));
        if (GetParam().noreply)
            return;
        g->lanes[primaryside].push_back(
            {server.address, server.port, relayaddress, relayport, payload});
    }

    void clientgets(addressedpeer &client, const bytes &payload)
    {
        std::optional<addresseddatagram> got = client.receive();
        ASSERT_TRUE(got) << "an answer did not reach the client";
        ASSERT_TRUE(got->payload == payload) << hexdump(got->payload);
    }

    // Runs one step of the case.
    void runstep(const pcapstep &s, addressedpeer &client, addressedpeer &server,
                 recordgroup *g)
    {
        g->from = realtimens();
        if (s.kind == fromclient) {
            bytes payload = patternbytes(s.size, seed++);
            ASSERT_NO_FATAL_FAILURE(clientsends(client, payload, g));
            ASSERT_NO_FATAL_FAILURE(primarygets(server, payload));
        } else if (s.kind == fromprimary || s.kind == unreadfromprimary) {
            bytes payload = patternbytes(s.size, seed++);
            ASSERT_NO_FATAL_FAILURE(primarysends(server, payload, g));
            if (s.kind == fromprimary) {
                ASSERT_NO_FATAL_FAILURE(clientgets(client, payload));
            }
        } else {
            std::vector<bytes> requests;
            std::vector<bytes> answers;
            ASSERT_NO_FATAL_FAILURE(pauserelay());
            for (int i = 0; i < s.count; i++) {
                requests.push_back(patternbytes(s.size + static_cast<std::size_t>(i), seed++));
                ASSERT_NO_FATAL_FAILURE(clientsends(client, requests.back(), g));
                if (GetParam().noreply)
                    continue;
                answers.push_back(patternbytes(s.size + static_cast<std::size_t>(i), seed++));
                ASSERT_NO_FATAL_FAILURE(primarysends(server, answers.back(), g));
            }
            g->arrivedby = realtimens();
            ASSERT_NO_FATAL_FAILURE(resumerelay());
            for (const bytes &r : requests) {
                ASSERT_NO_FATAL_FAILURE(primarygets(server, r));
            }
            for (const bytes &a : answers) {
                ASSERT_NO_FATAL_FAILURE(clientgets(client, a));
            }
        }
        g->to = realtimens();
    }
};

TEST_P(pcaprecords, showeverydatagramwithitsendsandtimeinorder)
{
    const pcapcase &c = GetParam();
    addressedpeer client(c.clientaddress);
    addressedpeer server(c.primaryaddress);
    ASSERT_GT(client.port, 0) << "cannot bind the client to " << c.clientaddress;
    ASSERT_GT(server.port, 0) << "cannot bind the primary to " << c.primaryaddress;
    settings.noreply = c.noreply ? "1" : "0";
    settings.nosecondary = c.nosecondary ? "1" : "0";
    settings.rawspyfile = c.raw ? "1" : "0";
    settings.timeoutms = c.timeoutms;
    settings.primaryaddr = c.primaryaddress;
    settings.primaryport = std::to_string(server.port);
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());

    std::vector<recordgroup> groups;
    for (const pcapstep &s : c.steps) {
        groups.emplace_back();
        ASSERT_NO_FATAL_FAILURE(runstep(s, client, server, &groups.back()));
    }
    EXPECT_EQ(console(), accepted);

    std::string path = pcappath();
    ASSERT_FALSE(path.empty());
    pcapcontent pcap = readpcap(readfile(path));
    ASSERT_NO_FATAL_FAILURE(expectheader(pcap));
    std::vector<std::vector<std::string>> rows;
    ASSERT_NO_FATAL_FAILURE(readrecords(path, &rows));
    EXPECT_EQ(rows.size(), pcap.records.size()) << "tshark and the test count the records apart";
    // A time stored in us may stand up to 999 ns before the moment itself.
    const std::int64_t resolution = pcap.nanoseconds ? 1 : 1000;

    std::size_t r = 0;
    std::int64_t lasttime[sides] = {0, 0};
    std::string text;  // the text capture of the records, in their order
    for (std::size_t g = 0; g < groups.size(); g++) {
        std::size_t next[sides] = {0, 0};
        const recordgroup &group = groups[g];
        std::size_t count = group.lanes[clientside].size() + group.lanes[primaryside].size();
        for (std::size_t k = 0; k < count; k++, r++) {
            ASSERT_LT(r, rows.size()) << "the file ends before the records of step " << g;
            const std::vector<std::string> &row = rows[r];
            int lane = -1;
            for (int l = clientside; l < sides && lane < 0; l++)
                if (next[l] < group.lanes[l].size() && rowshows(row, group.lanes[l][next[l]]))
                    lane = l;
            if (lane < 0) {
                std::string wanted;
                for (int l = clientside; l < sides; l++)
                    if (next[l] < group.lanes[l].size())
                        wanted += " or " + describe(group.lanes[l][next[l]]);
                FAIL() << "record " << r << " of step " << g << " shows " << describe(row)
                       << ", not" << wanted.substr(3);
            }
            const expectedrecord &e = group.lanes[lane][next[lane]++];
            text += captured(e.payload, c.raw);
            std::int64_t t = epochns(row[fieldtime]);
            EXPECT_GT(t + resolution, group.from) << "record " << r << " is older than its step";
            EXPECT_LE(t, group.to) << "record " << r << " is newer than its step";
            EXPECT_GE(t, lasttime[lane]) << "record " << r << " is older than the one before";
            // The system's own arrival time, where it tells one: not the
            // time the relay took the datagram. Windows tells none, and
            // qemu's user mode refuses the socket option that asks for it
            // (SO_TIMESTAMPNS): the relay's clock stands in there.
            if (group.arrivedby != 0 && !runningunder(wine) && !runningunder(qemu)) {
                EXPECT_LE(t, group.arrivedby)
                    << "record " << r << " has the time the relay took it, not its arrival";
            }
            lasttime[lane] = t;
        }
    }
    EXPECT_EQ(r, rows.size()) << "the file holds more records than datagrams were received";
    EXPECT_EQ(spycontent(), text) << "the text capture does not hold the same datagrams";
}

INSTANTIATE_TEST_SUITE_P(
    cases, pcaprecords,
    testing::Values(
        pcapcase{"defaults", false, false, false, "0", "127.0.0.1", "127.0.0.1", "127.0.0.1",
                 {{fromclient, 40, 1}, {fromprimary, 30, 1}, {fromclient, 1, 1},
                  {fromprimary, 1400, 1}, {fromclient, 2048, 1}, {fromprimary, 3000, 1}}},
        pcapcase{"oneway", true, false, false, "0", "127.0.0.1", "127.0.0.1", "127.0.0.1",
                 {{fromclient, 40, 1}, {unreadfromprimary, 30, 1}, {fromclient, 100, 1}}},
        pcapcase{"nosecondarywaiting", false, true, false, "1000", "127.0.0.1", "127.0.0.1",
                 "127.0.0.1",
                 {{fromclient, 40, 1}, {fromprimary, 30, 1}, {fromclient, 50, 1},
                  {fromprimary, 60, 1}}},
        pcapcase{"rawtext", false, false, true, "0", "127.0.0.1", "127.0.0.1", "127.0.0.1",
                 {{fromclient, 300, 1}, {fromprimary, 300, 1}, {fromclient, 20, 1}}},
        pcapcase{"empty", false, false, false, "0", "127.0.0.1", "127.0.0.1", "127.0.0.1",
                 {{fromclient, 0, 1}, {fromprimary, 0, 1}, {fromclient, 0, 1},
                  {fromprimary, 0, 1}}},
        pcapcase{"largest", false, false, true, "0", "127.0.0.1", "127.0.0.1", "127.0.0.1",
                 {{fromclient, largestudp, 1}, {fromprimary, largestudp, 1},
                  {fromclient, 10, 1}}},
        pcapcase{"queued", false, false, false, "0", "127.0.0.1", "127.0.0.1", "127.0.0.1",
                 {{fromclient, 10, 1}, {queued, 100, 4}, {fromclient, 20, 1}}},
        pcapcase{"queuedwaiting", false, true, false, "1000", "127.0.0.1", "127.0.0.1",
                 "127.0.0.1", {{fromclient, 10, 1}, {queued, 500, 6}}},
        pcapcase{"queuedoneway", true, false, true, "0", "127.0.0.1", "127.0.0.1", "127.0.0.1",
                 {{fromclient, 10, 1}, {queued, 200, 5}, {fromclient, 20, 1}}},
        pcapcase{"otheraddresses", false, false, false, "0", "127.0.0.3", "127.0.0.2",
                 "127.0.0.4",
                 {{fromclient, 40, 1}, {fromprimary, 30, 1}, {queued, 60, 3},
                  {fromclient, 50, 1}}}),
    [](const testing::TestParamInfo<pcapcase> &info) { return info.param.name; });

// A DNS query relayed to a DNS server (dnsmasq) and its answer relayed back
// to dig: tshark decodes both records as DNS, the query name and the answer,
// once told that the two non-standard ports carry DNS.
TEST_F(pcaptest, adnsexchangedecodesasdns)
{
    const char *name = "example.test";
    const char *address = "192.0.2.7";
    // A free UDP port may have its TCP twin taken, which dnsmasq wants
    // too: another port is tried then.
    const int dnsattempts = 3;
    int dnsport = 0;
    toolpeer dns;
    for (int attempt = 0; attempt < dnsattempts && dnsport == 0; attempt++) {
        int port = freeudpport();
        ASSERT_GT(port, 0);
        ASSERT_TRUE(dns.start({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                               "--no-resolv", "--no-hosts", "--listen-address=127.0.0.1",
                               "--bind-interfaces", "--port=" + std::to_string(port),
                               std::string("--address=/") + name + "/" + address,
                               "--pid-file=", "--user=nobody", "--log-facility=-"},
                              rootdir));
        if (waitforlistening(dns, port))
            dnsport = port;
    }
    ASSERT_GT(dnsport, 0) << "dnsmasq (Debian package dnsmasq-base) did not come up: "
                          << readfile(dns.errorpath);
    settings.nosecondary = "1";
    settings.primaryport = std::to_string(dnsport);
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());

    toolrun dig = runtool({"dig", "@127.0.0.1", "-p", std::to_string(localport), name, "A",
                           "+tries=1", "+time=10", "+short"},
                          "", rootdir);
    ASSERT_TRUE(dig.ended) << "dig (Debian package bind9-dnsutils) did not end";
    ASSERT_EQ(dig.status, 0) << "dig: " << dig.out << dig.err;
    EXPECT_EQ(dig.out, std::string(address) + "\n") << dig.err;
    dns.stop();
    EXPECT_EQ(console(), accepted);

    std::string path = pcappath();
    ASSERT_FALSE(path.empty());
    std::vector<std::vector<std::string>> rows;
    std::string why;
    ASSERT_TRUE(tsharkrows(path,
                           {"-d", "udp.port==" + std::to_string(localport) + ",dns", "-d",
                            "udp.port==" + std::to_string(dnsport) + ",dns"},
                           {"ip.src", "udp.srcport", "ip.dst", "udp.dstport",
                            "dns.flags.response", "dns.qry.name", "dns.a"},
                           rootdir, &rows, &why))
        << why;
    ASSERT_EQ(rows.size(), 2u) << "not a query and its answer";
    const std::vector<std::string> query = rows[0];
    const std::vector<std::string> reply = rows[1];
    ASSERT_EQ(query.size(), 7u);
    ASSERT_EQ(reply.size(), 7u);
    EXPECT_EQ(query[0], "127.0.0.1");
    EXPECT_EQ(query[2], "127.0.0.1");
    EXPECT_EQ(query[3], std::to_string(localport));
    EXPECT_EQ(query[4], "0") << "the first record is no query";
    EXPECT_EQ(query[5], name);
    EXPECT_EQ(query[6], "");
    EXPECT_EQ(reply[0], "127.0.0.1");
    EXPECT_EQ(reply[1], std::to_string(dnsport));
    EXPECT_EQ(reply[2], "127.0.0.1");
    EXPECT_NE(reply[3], std::to_string(localport)) << "the answer went to the local port";
    EXPECT_EQ(reply[4], "1") << "the second record is no answer";
    EXPECT_EQ(reply[5], name);
    EXPECT_EQ(reply[6], address);
}

// A pcap file that meets a full disk or a size limit leaves out whole
// records only, each reported on the console once, as the text capture
// does: a record too big for what is left, the records of a batch that no
// longer fit, and it goes on with the records that fit again. tshark reads
// it to the end without a complaint. The text is raw, so that the pcap
// file, whose records are longer, meets the limit first.
struct limitcase {
    const char *name;
    bool disk;  // a full disk, freed at the end, else a file-size limit
};

void PrintTo(const limitcase &c, std::ostream *os)
{
    *os << c.name;
}

class pcaplimit : public pcaptest, public testing::WithParamInterface<limitcase> {
protected:
    udppeer client;
    std::vector<bytes> sent;  // in the order the relay receives them
    unsigned seed = 1;

    void exchangeone(std::size_t requestsize, std::size_t answersize)
    {
        sent.push_back(patternbytes(requestsize, seed++));
        ASSERT_NO_FATAL_FAILURE(request(client, sent.back()));
        sent.push_back(patternbytes(answersize, seed++));
        ASSERT_NO_FATAL_FAILURE(answer(client, sent.back()));
    }

    // A batch of count datagrams from one side, queued while the relay is
    // stopped, so that it takes them at once; done when its peer has them
    // and the capture's writer has settled.
    void batchfrom(bool fromclient, int count, std::size_t size)
    {
        udppeer &receiver = fromclient ? primary : client;
        std::size_t first = sent.size();
        ASSERT_NO_FATAL_FAILURE(pauserelay());
        for (int i = 0; i < count; i++) {
            sent.push_back(patternbytes(size + static_cast<std::size_t>(i), seed++));
            ASSERT_TRUE(fromclient ? client.sendto(localport, sent.back())
                                   : primary.reply(sent.back()));
        }
        ASSERT_NO_FATAL_FAILURE(resumerelay());
        for (std::size_t i = first; i < sent.size(); i++) {
            std::optional<datagram> got = receiver.receive();
            ASSERT_TRUE(got) << "datagram " << i - first << " of the batch did not arrive";
            ASSERT_TRUE(got->payload == sent[i]) << "datagram " << i - first;
        }
        // The capture's writer has taken the batch as well (the disk's room
        // is changed next).
        settlecapture();
    }
};

TEST_P(pcaplimit, leavesoutwholerecordsonly)
{
    const limitcase &c = GetParam();
    const long long sizelimit = 100000;  // one largest datagram and some more
    // 64 pages: the settings file takes one, the filler the rest but 40; a
    // largest datagram takes 16 pages in the text capture and 17 in the
    // pcap file.
    const int diskkib = 256;
    const std::size_t fillerbytes = 23 * 4096;
    settings.rawspyfile = "1";
    if (c.disk) {
        ASSERT_NO_FATAL_FAILURE(edgetest::smalldisk(diskkib));
    } else {
        options.filesizelimit = sizelimit;
    }
    writesettings();
    std::string filler = workdir + "/filler";
    if (c.disk) {
        ASSERT_TRUE(writefile(filler, std::string(fillerbytes, 'x')));
    }
    ASSERT_NO_FATAL_FAILURE(startrelay());

    ASSERT_NO_FATAL_FAILURE(exchangeone(40, 30));
    ASSERT_NO_FATAL_FAILURE(exchangeone(largestudp, 50));
    ASSERT_NO_FATAL_FAILURE(exchangeone(largestudp, 60));
    ASSERT_NO_FATAL_FAILURE(batchfrom(true, 12, 4000));
    ASSERT_NO_FATAL_FAILURE(batchfrom(false, 12, 3000));
    if (c.disk) {
        ASSERT_EQ(unlink(filler.c_str()), 0);
    }
    ASSERT_NO_FATAL_FAILURE(exchangeone(20, 10));
    ASSERT_TRUE(running()) << "wait status " << exitstatus;

    std::string name = onlyspyfile();
    ASSERT_FALSE(name.empty());
    std::string path = workdir + "/" + pcapname(name);
    pcapcontent pcap = readpcap(readfile(path));
    ASSERT_NO_FATAL_FAILURE(expectheader(pcap));
    if (!c.disk) {
        EXPECT_LE(static_cast<long long>(pcap.size), sizelimit);
    }
    std::vector<std::vector<std::string>> rows;
    ASSERT_NO_FATAL_FAILURE(readrecords(path, &rows));
    EXPECT_EQ(rows.size(), pcap.records.size());
    std::vector<bool> recorded;
    ASSERT_TRUE(rowsofsent(rows, sent, &recorded))
        << "a record is none of the datagrams, or out of order";
    std::size_t unrecorded = 0;
    bool recordedagain = false;
    for (bool r : recorded) {
        if (!r)
            unrecorded++;
        else if (unrecorded > 0)
            recordedagain = true;
    }
    EXPECT_GT(unrecorded, 0u) << "every record fitted";
    EXPECT_TRUE(recordedagain) << "no record was written after one was left out";
    EXPECT_TRUE(recorded[sent.size() - 2] && recorded.back())
        << "the last exchange has no records";

    // The console has one line for each datagram that either file left out.
    std::vector<std::string> forms;
    for (const bytes &b : sent)
        forms.push_back(captured(b, true));
    std::vector<bool> held;
    ASSERT_TRUE(wholedatagrams(readfile(workdir + "/" + name), forms, &held))
        << "the text capture holds a piece of a datagram";
    std::string expected = accepted;
    for (std::size_t i = 0; i < sent.size(); i++) {
        if (!held[i])
            expected += flushfailed;
        if (!recorded[i])
            expected += flushfailed;
    }
    EXPECT_EQ(console(), expected);
}

INSTANTIATE_TEST_SUITE_P(edges, pcaplimit,
                         testing::Values(limitcase{"fulldisk", true},
                                         limitcase{"sizelimit", false}),
                         [](const testing::TestParamInfo<limitcase> &info) {
                             return info.param.name;
                         });

// A file system that has room for one more file only: the text capture
// takes it, the pcap file cannot be made, which the console says once, and
// the text capture goes on alone, whole.
TEST_F(pcaptest, withoutroomforthepcapfilethetextcapturegoesonalone)
{
    // The root directory, the settings file and the text capture.
    ASSERT_NO_FATAL_FAILURE(smalldisk(256, 3));
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    std::string expected;
    for (unsigned i = 0; i < 3; i++) {
        bytes request = patternbytes(100 + i, i);
        bytes reply = patternbytes(50 + i, 10 + i);
        ASSERT_NO_FATAL_FAILURE(this->request(client, request, withcopy));
        ASSERT_NO_FATAL_FAILURE(answer(client, reply));
        expected += captured(request, false) + captured(reply, false);
    }
    EXPECT_EQ(console(), accepted + pcapfilefailed);
    std::vector<std::string> names = filenames(workdir, "spy_");
    ASSERT_EQ(names.size(), 1u) << joined(names);
    EXPECT_EQ(names[0].substr(names[0].size() - 4), ".txt");
    EXPECT_EQ(readfile(workdir + "/" + names[0]), expected);
    EXPECT_TRUE(running());
}

// Both files truncated from outside while the relay records, as logrotate's
// copytruncate does: the copies hold what came before, and the files go on
// from their new end. The pcap file starts again with its header, so that
// it is still a file that tshark reads.
TEST_F(pcaptest, truncatedfromoutsidestaysreadable)
{
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    bytes before[2] = {patternbytes(40, 1), patternbytes(30, 2)};
    bytes after[2] = {patternbytes(45, 3), patternbytes(35, 4)};
    ASSERT_NO_FATAL_FAILURE(request(client, before[0]));
    ASSERT_NO_FATAL_FAILURE(answer(client, before[1]));
    std::string name = onlyspyfile();
    ASSERT_FALSE(name.empty());
    std::string text = workdir + "/" + name;
    std::string pcap = workdir + "/" + pcapname(name);
    std::string rotated = rootdir + "/rotated.pcap";
    std::error_code error;
    ASSERT_TRUE(std::filesystem::copy_file(pcap, rotated, error)) << error.message();
    ASSERT_EQ(truncate(text.c_str(), 0), 0) << strerror(errno);
    ASSERT_EQ(truncate(pcap.c_str(), 0), 0) << strerror(errno);
    ASSERT_NO_FATAL_FAILURE(request(client, after[0]));
    ASSERT_NO_FATAL_FAILURE(answer(client, after[1]));

    EXPECT_EQ(readfile(text), captured(after[0], false) + captured(after[1], false));
    std::vector<std::vector<std::string>> rows;
    ASSERT_NO_FATAL_FAILURE(readrecords(rotated, &rows));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(fieldbytes(rows[0][fieldpayload]) == before[0]);
    EXPECT_TRUE(fieldbytes(rows[1][fieldpayload]) == before[1]);
    pcapcontent live = readpcap(readfile(pcap));
    EXPECT_NO_FATAL_FAILURE(expectheader(live));
    ASSERT_NO_FATAL_FAILURE(readrecords(pcap, &rows));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(fieldbytes(rows[0][fieldpayload]) == after[0]);
    EXPECT_TRUE(fieldbytes(rows[1][fieldpayload]) == after[1]);
    EXPECT_EQ(console(), accepted);
}

// A run that ends by itself (its primary went away) closes the pcap file
// whole: every datagram it received up to its end is in a record, and
// tshark reads the file to its end.
TEST_F(pcaptest, endsaftertherunwhole)
{
    SKIPUNDER(wine, "Wine drops the refusal (ICMP port unreachable) of a connected UDP socket, "
                    "so a primary that went away does not end the run there");
    auto server = std::make_unique<addressedpeer>("127.0.0.1");
    ASSERT_GT(server->port, 0);
    settings.primaryport = std::to_string(server->port);
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    std::vector<bytes> sent = {patternbytes(40, 1), patternbytes(30, 2)};
    ASSERT_TRUE(client.sendto(localport, sent[0]));
    ASSERT_TRUE(server->receive()) << "the request did not reach the primary";
    ASSERT_TRUE(server->reply(sent[1]));
    ASSERT_TRUE(client.receive()) << "the answer did not reach the client";
    server.reset();
    // The refusal is seen on the next receive or send: send until the run
    // ends.
    for (unsigned i = 0; i < 10 && running(); i++) {
        sent.push_back(patternbytes(20 + i, 10 + i));
        ASSERT_TRUE(client.sendto(localport, sent.back()));
        waitforend(milliseconds(1000));
    }
    ASSERT_NO_FATAL_FAILURE(expectexitone());

    std::string path = pcappath();
    ASSERT_FALSE(path.empty());
    ASSERT_NO_FATAL_FAILURE(expectheader(readpcap(readfile(path))));
    std::vector<std::vector<std::string>> rows;
    ASSERT_NO_FATAL_FAILURE(readrecords(path, &rows));
    ASSERT_GE(rows.size(), 3u) << "the datagrams before the end are not all recorded";
    for (std::size_t i = 0; i < rows.size(); i++) {
        ASSERT_LT(i, sent.size()) << "more records than datagrams";
        EXPECT_TRUE(fieldbytes(rows[i][fieldpayload]) == sent[i]) << "record " << i;
    }
}
ENDSBYITSELF(pcaptest, endsaftertherunwhole);

namespace {

// A primary on the IPv6 loopback address that sends every datagram back
// to where it came from: bound to [::1] and a free port, closed with the
// object.
struct ipv6echo {
    int fd = -1;
    int port = 0;
    int relayport = 0;  // the source port of the last datagram

    ipv6echo()
    {
        fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        socklen_t length = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) == 0)
            port = ntohs(a.sin6_port);
    }
    ~ipv6echo()
    {
        if (fd >= 0)
            ::close(fd);
    }
    ipv6echo(const ipv6echo &) = delete;
    ipv6echo &operator=(const ipv6echo &) = delete;

    // Sends the next datagram back; the payload it echoed, or none when
    // nothing came within limit.
    std::optional<bytes> echo(milliseconds limit = arrivallimit)
    {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) != 1)
            return std::nullopt;
        bytes payload(largestudp6 + 1);
        sockaddr_in6 from{};
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(fd, payload.data(), payload.size(), 0,
                             reinterpret_cast<sockaddr *>(&from), &length);
        if (n < 0)
            return std::nullopt;
        payload.resize(static_cast<std::size_t>(n));
        relayport = ntohs(from.sin6_port);
        if (sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&from),
                   length) != n)
            return std::nullopt;
        return payload;
    }
};

}  // namespace

// An IPv4 client and a primary on [::1]: the file is one of raw IP records
// (link type 101) whose snapshot length holds the largest IPv6 record,
// and tshark decodes both families in it: the client's datagrams with
// their IPv4 header as in an all-IPv4 run, the primary's answers with an
// IPv6 header and a UDP checksum that holds, each with its addresses, its
// ports and its payload whole, in order.
TEST_F(pcaptest, anipv6primarygivesrecordsofbothfamilies)
{
    ipv6echo server;
    ASSERT_GT(server.port, 0) << "cannot bind a UDP socket to [::1]: " << strerror(errno);
    settings.nosecondary = "1";
    settings.primaryaddr = "::1";
    settings.primaryport = std::to_string(server.port);
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    const std::size_t sizes[] = {0, 1, 1400, largestudp};
    std::vector<bytes> sent;
    for (std::size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
        sent.push_back(patternbytes(sizes[i], static_cast<unsigned>(i + 1)));
        ASSERT_TRUE(client.sendto(localport, sent.back()));
        std::optional<bytes> echoed = server.echo();
        ASSERT_TRUE(echoed) << "datagram " << i << " did not reach the primary";
        ASSERT_TRUE(*echoed == sent.back()) << "datagram " << i;
        std::optional<datagram> got = client.receive();
        ASSERT_TRUE(got) << "the answer to datagram " << i << " did not reach the client";
        ASSERT_TRUE(got->payload == sent.back()) << "the answer to datagram " << i;
    }
    EXPECT_EQ(console(), accepted);

    std::string path = pcappath();
    ASSERT_FALSE(path.empty());
    pcapcontent pcap = readpcap(readfile(path));
    ASSERT_TRUE(pcap.header) << "no pcap header (" << pcap.size << " bytes)";
    EXPECT_EQ(pcap.linktype, linktyperaw);
    EXPECT_GE(pcap.snapshot, ipv6udpbytes + largestudp6);
    EXPECT_EQ(pcap.wholeend, pcap.size) << "the file ends in a record cut short";
    std::vector<std::vector<std::string>> rows;
    std::string why;
    const std::vector<std::string> fields = {
        "ip.version",   "ip.src",      "ip.dst",        "ipv6.src",      "ipv6.dst",
        "udp.srcport",  "udp.dstport", "udp.payload",   "frame.len",     "frame.cap_len",
        "ip.checksum.status", "udp.checksum.status"};
    enum { version, source4, destination4, source6, destination6, sourceport, destinationport,
           payload, framelength, capturedlength, ipchecksum, udpchecksum, fieldcount };
    ASSERT_TRUE(tsharkrows(path, {}, fields, rootdir, &rows, &why)) << why;
    ASSERT_EQ(rows.size(), 2 * sent.size()) << "not a record of each request and each answer";
    for (std::size_t r = 0; r < rows.size(); r++) {
        const std::vector<std::string> &row = rows[r];
        const bytes &p = sent[r / 2];
        SCOPED_TRACE("record " + std::to_string(r));
        ASSERT_EQ(row.size(), static_cast<std::size_t>(fieldcount)) << "no UDP packet";
        EXPECT_TRUE(fieldbytes(row[payload]) == p) << "not the payload of datagram " << r / 2;
        EXPECT_EQ(row[capturedlength], row[framelength]);
        if (r % 2 == 0) {
            EXPECT_EQ(row[version], "4");
            EXPECT_EQ(row[source4], "127.0.0.1");
            EXPECT_EQ(row[sourceport], std::to_string(client.port));
            EXPECT_EQ(row[destination4], "127.0.0.1");
            EXPECT_EQ(row[destinationport], std::to_string(localport));
            EXPECT_EQ(row[framelength], std::to_string(ipudpbytes + p.size()));
            EXPECT_EQ(row[ipchecksum], checksumgood);
            EXPECT_NE(row[udpchecksum], checksumbad);
        } else {
            EXPECT_EQ(row[version], "6");
            EXPECT_EQ(row[source6], "::1");
            EXPECT_EQ(row[sourceport], std::to_string(server.port));
            EXPECT_EQ(row[destination6], "::1");
            EXPECT_EQ(row[destinationport], std::to_string(server.relayport));
            EXPECT_EQ(row[framelength], std::to_string(ipv6udpbytes + p.size()));
            EXPECT_EQ(row[udpchecksum], checksumgood);
        }
    }
}
