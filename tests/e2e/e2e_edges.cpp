// The relay's surroundings: standard descriptors that are closed, a console
// whose reader went away or never reads, a capture file that cannot grow,
// destinations that are the relay itself, and destinations behind a
// firewall that answers with a refusal. None of them may corrupt what is
// relayed or recorded, stall the relay or kill it.
#include "relayfixture.h"

#include "pcapfile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

// Started with standard descriptors closed, the program must not let its
// sockets or its spy file take their numbers: its console lines would then
// go out as datagrams or into the capture.
struct descriptorcase {
    const char *name;
    std::vector<int> closed;
    bool spy;
};

void PrintTo(const descriptorcase &c, std::ostream *os)
{
    *os << c.name;
}

class closeddescriptors : public edgetest,
                          public testing::WithParamInterface<descriptorcase> {};

TEST_P(closeddescriptors, nolinereachesthetrafficorthecapture)
{
    SKIPUNDER(wine, "Wine, started with standard descriptors closed, gives their numbers to "
                    "files of its own and does not run the program at all");
    const descriptorcase &c = GetParam();
    options.closed = c.closed;
    settings.usespyfile = c.spy ? "1" : "0";
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    bytes request1 = patternbytes(100, 1);
    bytes answer1 = patternbytes(60, 2);
    ASSERT_NO_FATAL_FAILURE(request(client, request1, withcopy));
    ASSERT_NO_FATAL_FAILURE(answer(client, answer1));
    // The run ends with its failure lines, which must go nowhere.
    ASSERT_NO_FATAL_FAILURE(endrun(client, withcopy));
    for (udppeer *p : {&primary, &secondary, &client})
        if (std::optional<datagram> got = p->receive(quietperiod))
            ADD_FAILURE() << "a peer got " << hexdump(got->payload) << ": \""
                          << std::string(got->payload.begin(), got->payload.end()) << "\"";
    if (c.spy) {
        std::string name = onlyspyfile();
        ASSERT_FALSE(name.empty());
        EXPECT_EQ(readfile(workdir + "/" + name), captured(request1, false) +
                                                      captured(answer1, false) +
                                                      captured(enddatagram, false));
        pcapcontent pcap = readpcap(readfile(workdir + "/" + pcapname(name)));
        EXPECT_TRUE(pcap.header && pcap.wholeend == pcap.size) << "the pcap file is cut";
        EXPECT_TRUE(pcappayloads(pcap) == (std::vector<bytes>{request1, answer1, enddatagram}))
            << "the pcap file holds something else than the three datagrams";
    }
}
ENDSBYITSELF(closeddescriptors, nolinereachesthetrafficorthecapture);

INSTANTIATE_TEST_SUITE_P(
    edges, closeddescriptors,
    testing::Values(descriptorcase{"inputandoutput", {0, 1}, false},
                    descriptorcase{"allthree", {0, 1, 2}, false},
                    descriptorcase{"inputandoutputwithcapture", {0, 1}, true}),
    [](const testing::TestParamInfo<descriptorcase> &info) { return info.param.name; });

// Whatever read the console went away: the lines are lost, the program is
// not, and it ends as it always does, with status 1.
TEST_F(edgetest, alostconsolereaderkillsnothing)
{
    consolepipe console;
    ASSERT_GE(console.read, 0);
    console.closeread();
    options.consolefd = console.write;
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    for (unsigned i = 0; i < 3; i++)
        ASSERT_NO_FATAL_FAILURE(exchange(client, i, withcopy));
    ASSERT_TRUE(running()) << "wait status " << exitstatus;
    ASSERT_NO_FATAL_FAILURE(endrun(client));
}
ENDSBYITSELF(edgetest, alostconsolereaderkillsnothing);

// A console pipe that nobody reads fills up; the relay must go on relaying
// and drop the lines that do not fit, whole, instead of blocking on them.
// Every capture write fails on a full disk, so each datagram adds a line;
// the pcap file cannot even be made there, which the first line says.
TEST_F(edgetest, aconsolenobodyreadsstallsnothing)
{
    SKIPUNDER(wine, "Wine's pipe handles ignore the no-wait mode, so a console pipe that nobody "
                    "reads still holds the program up there");
    const int datagrams = 600;  // their lines are far more than the pipe holds
    const int burst = 20;
    ASSERT_NO_FATAL_FAILURE(smalldisk(8));
    consolepipe console;
    ASSERT_GE(console.read, 0);
    ASSERT_GT(fcntl(console.write, F_SETPIPE_SZ, 4096), 0);
    options.consolefd = console.write;
    settings.usespyfile = "1";
    writesettings();
    // The rest of the disk, so that nothing of the capture fits.
    std::string filler = workdir + "/filler";
    // More than the disk holds: the write stops when it is full.
    writefile(filler, std::string(64 * 1024, 'x'));
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;

    for (int i = 0; i < datagrams; i += burst) {
        std::vector<bytes> sent;
        for (int k = 0; k < burst; k++) {
            sent.push_back(patternbytes(64, static_cast<unsigned>(i + k)));
            ASSERT_TRUE(client.sendto(localport, sent.back()));
        }
        for (int k = 0; k < burst; k++) {
            std::optional<datagram> got = primary.receive();
            ASSERT_TRUE(got) << "datagram " << i + k << " did not reach the primary";
            ASSERT_EQ(got->payload, sent[k]);
            ASSERT_TRUE(secondary.receive()) << "datagram " << i + k << ": no copy";
        }
    }
    ASSERT_NO_FATAL_FAILURE(answer(client, textbytes("still relaying")));
    ASSERT_TRUE(running()) << "wait status " << exitstatus;

    // What got through are whole lines; once there is room, lines come again.
    std::string text = console.drain();
    std::string first = accepted + pcapfilefailed;
    ASSERT_EQ(text.compare(0, first.size(), first), 0) << text.substr(0, 200);
    EXPECT_EQ(filenames(workdir, "spy_").size(), 1u)
        << "a pcap file that could not be made was left: " << joined(filenames(workdir, "spy_"));
    for (std::size_t at = first.size(); at < text.size(); at += flushfailed.size())
        ASSERT_EQ(text.compare(at, flushfailed.size(), flushfailed), 0)
            << "at " << at << ": " << text.substr(at, 40);
    ASSERT_NO_FATAL_FAILURE(request(client, textbytes("once more"), withcopy));
    std::string more;
    for (int i = 0; i < 100 && more.empty(); i++) {
        std::this_thread::sleep_for(milliseconds(20));
        more = console.drain();
    }
    EXPECT_EQ(more, flushfailed);
}

// The spy file holds whole datagrams only: when one cannot be written whole
// (a full disk, a file-size limit), the file is cut back to the datagram
// before it and the failure reported once; later datagrams are recorded
// again as soon as they fit. The pcap file beside it takes room too, and
// what does not fit there is reported and left out the same way.
struct wholecase {
    const char *name;
    bool disk;  // a full disk, else a file-size limit
    bool raw;
};

void PrintTo(const wholecase &c, std::ostream *os)
{
    *os << c.name;
}

class capturewhole : public edgetest, public testing::WithParamInterface<wholecase> {};

TEST_P(capturewhole, holdswholedatagramsonly)
{
    const wholecase &c = GetParam();
    std::vector<bytes> payloads;
    std::size_t freeafter = 0;  // the disk gets room after this many
    if (c.disk) {
        // 16 pages: the settings file takes one, the filler the rest but
        // five pages in hex form, two in raw form, which the spy file and
        // the pcap file share (a datagram of 2048 bytes takes a page and a
        // half in hex, half a page in raw form and half a page in the
        // pcap file).
        ASSERT_NO_FATAL_FAILURE(smalldisk(64));
        for (unsigned i = 0; i < 12; i++)
            payloads.push_back(patternbytes(largestdatagram, 10 + i));
        freeafter = 8;
    } else {
        options.filesizelimit = 10000;
        for (unsigned i = 0; i < 12; i++)
            payloads.push_back(patternbytes(1000, 10 + i));
        for (unsigned i = 0; i < 30; i++)
            payloads.push_back(patternbytes(50, 40 + i));
    }
    settings.usespyfile = "1";
    settings.rawspyfile = c.raw ? "1" : "0";
    writesettings();
    std::string filler = workdir + "/filler";
    if (c.disk) {
        ASSERT_TRUE(writefile(filler, std::string((c.raw ? 13 : 10) * 4096, 'x')));
    }
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;

    std::vector<std::string> sent;
    for (std::size_t i = 0; i < payloads.size(); i++) {
        if (c.disk && i == freeafter) {
            ASSERT_EQ(unlink(filler.c_str()), 0);
        }
        ASSERT_NO_FATAL_FAILURE(request(client, payloads[i], withcopy)) << "datagram " << i;
        sent.push_back(captured(payloads[i], c.raw));
    }
    bytes last = textbytes("an answer at the end");
    ASSERT_NO_FATAL_FAILURE(answer(client, last));
    sent.push_back(captured(last, c.raw));
    payloads.push_back(last);
    ASSERT_TRUE(running()) << "wait status " << exitstatus;

    std::vector<bool> held;
    std::string name = onlyspyfile();
    ASSERT_FALSE(name.empty());
    std::string file = readfile(workdir + "/" + name);
    ASSERT_TRUE(wholedatagrams(file, sent, &held))
        << "the file holds a piece of a datagram (" << file.size() << " bytes)";
    std::size_t missing = 0;
    bool recordedagain = false;
    for (std::size_t i = 0; i < held.size(); i++) {
        if (!held[i])
            missing++;
        else if (missing > 0)
            recordedagain = true;
    }
    EXPECT_GT(missing, 0u) << "nothing failed to fit";
    EXPECT_TRUE(recordedagain) << "nothing was recorded after a failure";
    // The disk has room again at the end; the size limit never has.
    if (c.disk) {
        EXPECT_TRUE(held.back()) << "the last datagram was not recorded";
    }
    // The pcap file keeps whole records only; one line more for each
    // datagram it left out.
    pcapcontent pcap = readpcap(readfile(workdir + "/" + pcapname(name)));
    std::vector<bool> recorded;
    ASSERT_TRUE(wholerecords(pcap, payloads, &recorded))
        << "the pcap file holds a piece of a record (" << pcap.size << " bytes)";
    std::size_t unrecorded = 0;
    for (bool r : recorded)
        if (!r)
            unrecorded++;
    if (c.disk) {
        EXPECT_TRUE(recorded.back()) << "the last datagram has no record";
    }
    std::string expected = accepted;
    for (std::size_t i = 0; i < missing + unrecorded; i++)
        expected += flushfailed;
    EXPECT_EQ(console(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    edges, capturewhole,
    testing::Values(wholecase{"fulldiskhex", true, false}, wholecase{"fulldiskraw", true, true},
                    wholecase{"sizelimithex", false, false},
                    wholecase{"sizelimitraw", false, true}),
    [](const testing::TestParamInfo<wholecase> &info) { return info.param.name; });

// A destination that is the relay's own port on an address of this host
// would make every datagram come back to the relay without end: the program
// names it and ends before it binds.
struct selfcase {
    const char *name;
    bool secondary;
    const char *address;
    const char *portsuffix;  // after the local port's digits
    bool noreply;
};

void PrintTo(const selfcase &c, std::ostream *os)
{
    *os << c.name;
}

class selfdestination : public edgetest, public testing::WithParamInterface<selfcase> {};

TEST_P(selfdestination, isrefusedbeforebinding)
{
    const selfcase &c = GetParam();
    std::string port = std::to_string(localport) + c.portsuffix;
    if (c.secondary) {
        settings.secondaryaddr = c.address;
        settings.secondaryport = port;
    } else {
        settings.primaryaddr = c.address;
        settings.primaryport = port;
    }
    settings.noreply = c.noreply ? "1" : "0";
    writesettings();
    ASSERT_NO_FATAL_FAILURE(launchrelay());
    ASSERT_NO_FATAL_FAILURE(expectexitone());
    EXPECT_EQ(console(), c.secondary ? secondaryisself : primaryisself);
}
ENDSBYITSELF(selfdestination, isrefusedbeforebinding);

INSTANTIATE_TEST_SUITE_P(
    edges, selfdestination,
    testing::Values(selfcase{"primaryloopback", false, "127.0.0.1", "", false},
                    selfcase{"primaryotherloopback", false, "127.3.2.1", "", false},
                    selfcase{"primaryanyaddress", false, "0.0.0.0", "", false},
                    selfcase{"primaryshortformandremark", false, "127.1", "x", false},
                    selfcase{"primarywithoutreplies", false, "127.0.0.1", "", true},
                    selfcase{"secondaryloopback", true, "127.0.0.1", "", false},
                    selfcase{"secondaryotherloopback", true, "127.9.9.9", "", false}),
    [](const testing::TestParamInfo<selfcase> &info) { return info.param.name; });

// A secondary that is switched off is never sent to, whatever it says.
TEST_F(edgetest, anunusedsecondaryattheownportisnorefusal)
{
    settings.nosecondary = "1";
    settings.secondaryport = std::to_string(localport);
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    ASSERT_NO_FATAL_FAILURE(exchange(client, 1));
    EXPECT_EQ(console(), accepted);
}

namespace {

// The network answers of a firewall's reject rules.
const char *const rejecttypes[] = {"port-unreachable", "host-unreachable", "host-prohibited",
                                   "admin-prohibited", "net-prohibited"};

}  // namespace

// A destination that is never read sits behind a firewall that rejects
// every datagram with an ICMP answer, as a host firewall does: the answers are no failure, the
// relay goes on, and the other destination gets every datagram.
struct rejectcase {
    std::string name;
    const char *type;
    bool primary;  // the primary, read never (noreply set); else the secondary
};

void PrintTo(const rejectcase &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<rejectcase> rejectcases()
{
    std::vector<rejectcase> cases;
    for (const char *type : rejecttypes)
        for (bool primary : {false, true}) {
            std::string name = std::string(primary ? "primary" : "secondary") + "_" + type;
            for (char &ch : name)
                if (ch == '-')
                    ch = '_';
            cases.push_back(rejectcase{name, type, primary});
        }
    return cases;
}

class rejecteddestination : public networktest,
                            public testing::WithParamInterface<rejectcase> {};

TEST_P(rejecteddestination, isnoreasontostop)
{
    const rejectcase &c = GetParam();
    const int datagrams = 40;
    settings.noreply = c.primary ? "1" : "0";
    writesettings();
    int port = c.primary ? primary.port : secondary.port;
    ASSERT_TRUE(runcommand("nft add table ip dgrelaytest && "
                           "nft add chain ip dgrelaytest in "
                           "'{ type filter hook input priority 0; }' && "
                           "nft add rule ip dgrelaytest in udp dport " +
                           std::to_string(port) + " reject with icmp type " + c.type));
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    udppeer &other = c.primary ? secondary : primary;
    for (int i = 0; i < datagrams; i++) {
        bytes payload = patternbytes(32 + i, static_cast<unsigned>(i));
        ASSERT_TRUE(client.sendto(localport, payload));
        std::optional<datagram> got = other.receive();
        ASSERT_TRUE(got) << "datagram " << i << " did not reach the other destination";
        ASSERT_EQ(got->payload, payload) << "datagram " << i;
        if (!c.primary) {
            ASSERT_NO_FATAL_FAILURE(answer(client, patternbytes(20, 500 + i)));
        }
    }
    EXPECT_TRUE(running()) << "wait status " << exitstatus;
    EXPECT_EQ(console(), accepted);
}

INSTANTIATE_TEST_SUITE_P(edges, rejecteddestination, testing::ValuesIn(rejectcases()),
                         [](const testing::TestParamInfo<rejectcase> &info) {
                             return info.param.name;
                         });

// The same port on another host is an ordinary destination; the same port
// on an address of this host that is not a loopback address is the relay.
// The other host is a second network namespace behind a virtual cable.
class ownaddress : public networktest {
protected:
    otherhost other;

    void SetUp() override
    {
        networktest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(other.make()) << "cannot make the other host";
    }
};

TEST_F(ownaddress, ofthishostisrefused)
{
    settings.primaryaddr = nearaddress;
    settings.primaryport = std::to_string(localport);
    writesettings();
    ASSERT_NO_FATAL_FAILURE(launchrelay());
    ASSERT_NO_FATAL_FAILURE(expectexitone());
    EXPECT_EQ(console(), primaryisself);
}
ENDSBYITSELF(ownaddress, ofthishostisrefused);

TEST_F(ownaddress, ofanotherhostisadestinationlikeanyother)
{
    int remote = other.udpsocket(localport);
    ASSERT_GE(remote, 0) << "cannot bind " << faraddress << ":" << localport
                         << " in the other host";
    settings.primaryaddr = faraddress;
    settings.primaryport = std::to_string(localport);
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    bytes payload = textbytes("to the other host");
    ASSERT_TRUE(client.sendto(localport, payload));
    pollfd p = {remote, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, static_cast<int>(arrivallimit.count())), 1)
        << "nothing reached the other host";
    char buffer[4096];
    sockaddr_in from;
    socklen_t fromlength = sizeof from;
    ssize_t n = recvfrom(remote, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from),
                         &fromlength);
    ASSERT_EQ(n, static_cast<ssize_t>(payload.size()));
    EXPECT_EQ(bytes(buffer, buffer + n), payload);
    // Its answer goes back to the client.
    const char reply[] = "from the other host";
    ASSERT_EQ(sendto(remote, reply, sizeof reply - 1, 0, reinterpret_cast<sockaddr *>(&from),
                     fromlength),
              static_cast<ssize_t>(sizeof reply - 1));
    std::optional<datagram> got = client.receive();
    close(remote);
    ASSERT_TRUE(got) << "the other host's answer did not reach the client";
    EXPECT_EQ(got->payload, textbytes(reply));
    EXPECT_TRUE(secondary.receive()) << "no copy reached the secondary";
    EXPECT_EQ(console(), accepted);
}

// A send of a batch that fails for itself (the route to the destination is
// gone, so every try fails): the run ends with the send's message. When the
// primary fails, the secondary gets only what the primary got before the
// failure, here nothing; when the secondary fails, the primary got the
// whole batch.
struct batchfailcase {
    const char *name;
    bool primaryfails;
    bool noreply;
};

void PrintTo(const batchfailcase &c, std::ostream *os)
{
    *os << c.name;
}

class batchsendfailure : public networktest,
                         public testing::WithParamInterface<batchfailcase> {};

TEST_P(batchsendfailure, endstherunafterwhatwasrelayed)
{
    const batchfailcase &c = GetParam();
    // Datagrams to this network leave over the loopback and reach nobody,
    // until the route is taken away.
    const char *unreached = "192.0.2.5";
    ASSERT_TRUE(runcommand("ip route add 192.0.2.0/24 dev lo"));
    settings.noreply = c.noreply ? "1" : "0";
    // A relay that waits shows when it has passed everything on: it sleeps.
    settings.timeoutms = "1000";
    if (c.primaryfails) {
        settings.primaryaddr = unreached;
    } else {
        settings.secondaryaddr = unreached;
    }
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    udppeer &other = c.primaryfails ? secondary : primary;
    bytes hello = textbytes("hello");
    ASSERT_TRUE(client.sendto(localport, hello));
    std::optional<datagram> got = other.receive();
    ASSERT_TRUE(got) << "the first datagram did not arrive";
    for (int i = 0; i < 1000 && relaystate() != 'S'; i++)
        std::this_thread::sleep_for(milliseconds(1));
    ASSERT_EQ(relaystate(), 'S') << "the relay does not come to rest";

    ASSERT_NO_FATAL_FAILURE(pauserelay());
    ASSERT_TRUE(runcommand("ip route del 192.0.2.0/24 dev lo"));
    std::vector<bytes> batch;
    for (unsigned i = 0; i < 5; i++) {
        batch.push_back(patternbytes(80 + i, i));
        ASSERT_TRUE(client.sendto(localport, batch.back()));
    }
    ASSERT_NO_FATAL_FAILURE(resumerelay());
    ASSERT_NO_FATAL_FAILURE(expectexitone());
    EXPECT_TRUE(linesmatch(console(), {accepted, sendfailed, clienterror})) << console();
    if (!c.primaryfails) {
        for (std::size_t i = 0; i < batch.size(); i++) {
            got = primary.receive();
            ASSERT_TRUE(got) << "datagram " << i << " did not reach the primary";
            ASSERT_EQ(got->payload, batch[i]) << "datagram " << i;
        }
    }
    EXPECT_FALSE(other.pending()) << "a destination got more than before the failure";
}
ENDSBYITSELF(batchsendfailure, endstherunafterwhatwasrelayed);

INSTANTIATE_TEST_SUITE_P(
    edges, batchsendfailure,
    testing::Values(batchfailcase{"primary", true, false},
                    batchfailcase{"primaryoneway", true, true},
                    batchfailcase{"secondary", false, false},
                    batchfailcase{"secondaryoneway", false, true}),
    [](const testing::TestParamInfo<batchfailcase> &info) { return info.param.name; });
