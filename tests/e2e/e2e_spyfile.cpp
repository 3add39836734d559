// The spy file seen from outside: its name, its two forms, and what happens
// when it cannot be created or written.
#include "network.h"
#include "relayfixture.h"

#include "pcapfile.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

using namespace e2e;

namespace {

// Seconds a time read by the test may differ from the program's clock read.
const int clockslack = 2;

// The spy file name for a start at t, in a zone offset seconds east of UTC.
std::string spyname(time_t t, long offset, const std::string &suffix = "")
{
    time_t local = t + offset;
    tm parts;
    gmtime_r(&local, &parts);
    char stamp[64];
    strftime(stamp, sizeof stamp, "%a_%b_%d_%Hh%Mmin%Ssec_%Y", &parts);
    return std::string("spy_") + stamp + suffix + ".txt";
}

// The names a relay that started between from and to may have chosen.
std::set<std::string> spynames(time_t from, time_t to, long offset,
                               const std::string &suffix = "")
{
    std::set<std::string> names;
    for (time_t t = from - clockslack; t <= to + clockslack; t++)
        names.insert(spyname(t, offset, suffix));
    return names;
}

}  // namespace

// Every datagram received, from the client and from the primary alike, is
// in the file in order of reception, in the chosen form, flushed at once;
// and in the pcap file beside it, each in a record of its own that shows
// which side sent it.
class spyform : public spytest, public testing::WithParamInterface<bool> {};

TEST_P(spyform, holdseverydatagraminorderofreception)
{
    const bool raw = GetParam();
    settings.rawspyfile = raw ? "1" : "0";
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;

    bytes everyvalue;
    for (int round = 0; round < largestdatagram / 256; round++)
        for (int b = 0; b < 256; b++)
            everyvalue.push_back(static_cast<unsigned char>(b));
    struct event {
        bool fromclient;
        bytes payload;
    } events[] = {
        {true, {0x00, 0xab, 0x10}},
        {false, {0x41, 0x0a, 0x42}},
        {true, {0xff}},
        {true, everyvalue},
        {false, {0x0d, 0x0a, 0x0a, 0x78}},
        {true, {}},
        {false, {}},
        {true, textbytes("end")},
    };
    std::string expected;
    std::vector<bytes> payloads;
    for (const event &e : events) {
        if (e.fromclient)
            ASSERT_NO_FATAL_FAILURE(request(client, e.payload));
        else
            ASSERT_NO_FATAL_FAILURE(answer(client, e.payload));
        expected += captured(e.payload, raw);
        payloads.push_back(e.payload);
    }
    std::string name = onlyspyfile();
    ASSERT_FALSE(name.empty());
    std::string pcappath = workdir + "/" + pcapname(name);
    // A datagram is written before it is passed on: the files are complete.
    EXPECT_EQ(readfile(workdir + "/" + name), expected);
    pcapcontent pcap = readpcap(readfile(pcappath));
    std::vector<bool> held;
    EXPECT_TRUE(wholerecords(pcap, payloads, &held)) << "the pcap file holds a cut record";
    ASSERT_EQ(pcap.records.size(), payloads.size()) << "records are missing or doubled";
    for (std::size_t i = 0; i < pcap.records.size(); i++) {
        recordeddatagram d = decoderecord(pcap.records[i]);
        EXPECT_TRUE(d.payload == payloads[i]) << "record " << i << ": " << hexdump(d.payload);
        if (events[i].fromclient) {
            EXPECT_EQ(d.sourceport, client.port) << "record " << i;
            EXPECT_EQ(d.destinationport, localport) << "record " << i;
        } else {
            EXPECT_EQ(d.sourceport, primary.port) << "record " << i;
        }
    }
    EXPECT_EQ(console(), accepted);
    killrelay();
    EXPECT_EQ(readfile(workdir + "/" + name), expected) << "the kill lost part of the capture";
    EXPECT_TRUE(pcappayloads(readpcap(readfile(pcappath))) == payloads)
        << "the kill lost part of the pcap file";
}

INSTANTIATE_TEST_SUITE_P(forms, spyform, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "raw" : "hex");
                         });

// The name tells the local time at which the relay started, in the time
// zone that TZ gives.
struct zonecase {
    const char *name;
    const char *tz;
    long offset;  // seconds east of UTC
};

void PrintTo(const zonecase &c, std::ostream *os)
{
    *os << c.name;
}

class spyfilename : public spytest, public testing::WithParamInterface<zonecase> {};

TEST_P(spyfilename, isthelocalstarttime)
{
    const zonecase &c = GetParam();
    options.environment = {std::string("TZ=") + c.tz};
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    time_t before = time(nullptr);
    ASSERT_NO_FATAL_FAILURE(request(client, textbytes("hello")));
    time_t after = time(nullptr);
    std::string name = onlyspyfile();
    std::set<std::string> names = spynames(before, after, c.offset);
    EXPECT_TRUE(names.count(name) == 1)
        << name << " is not one of " << *names.begin() << " ... " << *names.rbegin();
}

INSTANTIATE_TEST_SUITE_P(
    zones, spyfilename,
    testing::Values(zonecase{"utc", "UTC", 0}, zonecase{"fivehourseast", "ABC-5", 5 * 3600},
                    zonecase{"halfhourswest", "DEF+3:30", -(3 * 3600 + 1800)}),
    [](const testing::TestParamInfo<zonecase> &info) { return info.param.name; });

// Without usespyfile nothing is recorded, whatever rawspyfile says.
class nospyfile : public spytest, public testing::WithParamInterface<const char *> {};

TEST_P(nospyfile, createsnofile)
{
    settings.usespyfile = "0";
    settings.rawspyfile = GetParam();
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    ASSERT_NO_FATAL_FAILURE(request(client, textbytes("hello")));
    ASSERT_NO_FATAL_FAILURE(answer(client, textbytes("world")));
    killrelay();
    EXPECT_EQ(filenames(workdir), std::vector<std::string>{"Varnok.txt"});
}

INSTANTIATE_TEST_SUITE_P(rawspyfile, nospyfile, testing::Values("0", "1"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return std::string("raw") + info.param;
                         });

// A run that ends at the set-up of a destination leaves its spy file
// behind, closed and empty, and its pcap file with its header only.
class spyaftersetupfailure : public spytest, public testing::WithParamInterface<bool> {};

TEST_P(spyaftersetupfailure, leavesanemptyfile)
{
    (GetParam() ? settings.secondaryaddr : settings.primaryaddr) = "255.255.255.255";
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    time_t before = time(nullptr);
    ASSERT_TRUE(client.sendto(localport, textbytes("hello")));
    ASSERT_NO_FATAL_FAILURE(expectexitone());
    time_t after = time(nullptr);
    EXPECT_EQ(console(), accepted + connectfailed + clienterror);
    std::string name = onlyspyfile();
    EXPECT_TRUE(spynames(before, after, 0).count(name) == 1) << name;
    EXPECT_EQ(readfile(workdir + "/" + name), "");
    pcapcontent pcap = readpcap(readfile(workdir + "/" + pcapname(name)));
    EXPECT_TRUE(pcap.header) << "the pcap file has no header";
    EXPECT_EQ(pcap.size, pcapheaderbytes) << "the pcap file holds more than its header";
}
ENDSBYITSELF(spyaftersetupfailure, leavesanemptyfile);

INSTANTIATE_TEST_SUITE_P(destinations, spyaftersetupfailure, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "secondary" : "primary");
                         });

// Where no file can be created the run ends before anything is passed on.
struct unwritablecase {
    const char *name;
    bool removed;  // the working directory is gone, else it is read-only
};

void PrintTo(const unwritablecase &c, std::ostream *os)
{
    *os << c.name;
}

class unwritabledirectory : public spytest,
                            public testing::WithParamInterface<unwritablecase> {};

TEST_P(unwritabledirectory, endstherunbeforeanythingispassedon)
{
    writesettings();
    // Permission bits do not hold the superuser back: run as nobody.
    if (!GetParam().removed && geteuid() == 0) {
        SKIPUNDER(wine, "this runs the program as another user, for whom root's Wine prefix "
                        "is not usable");
        options.user = "nobody";
    }
    ASSERT_NO_FATAL_FAILURE(startrelay());
    if (GetParam().removed) {
        // The program keeps its working directory, which no longer has an
        // entry: nothing can be created in it, whoever the user is.
        ASSERT_EQ(unlink((workdir + "/Varnok.txt").c_str()), 0);
        ASSERT_EQ(rmdir(workdir.c_str()), 0);
    } else {
        ASSERT_EQ(chmod(workdir.c_str(), 0555), 0);
        std::string probe = workdir + "/probe";
        if (geteuid() != 0 && writefile(probe, "x")) {
            unlink(probe.c_str());
            GTEST_SKIP() << "permission bits do not keep this user from creating files "
                            "(the removed working directory shows the same failure)";
        }
    }
    udppeer client;
    ASSERT_TRUE(client.sendto(localport, textbytes("hello")));
    ASSERT_NO_FATAL_FAILURE(expectexitone());
    EXPECT_EQ(console(), accepted + spyfilefailed + clienterror);
    EXPECT_FALSE(primary.pending()) << "the primary got a datagram";
    EXPECT_FALSE(secondary.pending()) << "the secondary got a datagram";
}
ENDSBYITSELF(unwritabledirectory, endstherunbeforeanythingispassedon);

INSTANTIATE_TEST_SUITE_P(
    cases, unwritabledirectory,
    testing::Values(unwritablecase{"readonly", false}, unwritablecase{"removed", true}),
    [](const testing::TestParamInfo<unwritablecase> &info) { return info.param.name; });

// A spy file that cannot grow any more is reported on the console, once
// for each datagram that did not fit, and the relay goes on relaying both
// ways. The file keeps whole datagrams only: the ones that fitted. The
// pcap file beside it meets the same limit on its own (first, in raw form,
// whose datagrams take less room than their records): what does not fit
// there is reported and left out whole too.
class spywritefailure : public spytest, public testing::WithParamInterface<bool> {};

TEST_P(spywritefailure, isreportedandrelayinggoeson)
{
    const bool raw = GetParam();
    // Room for part of the capture only.
    const long long limit = 256 * 1024;
    const int mostdatagrams = 600;  // far more than the limit holds, either form
    options.filesizelimit = limit;
    settings.rawspyfile = raw ? "1" : "0";
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;

    std::vector<std::string> sent;
    std::vector<bytes> payloads;
    bool reported = false;
    unsigned seed = 0;
    for (int i = 0; i < mostdatagrams && !reported; i++) {
        bytes payload = patternbytes(largestdatagram, seed++);
        ASSERT_NO_FATAL_FAILURE(request(client, payload));
        sent.push_back(captured(payload, raw));
        payloads.push_back(payload);
        reported = console() != accepted;
    }
    ASSERT_TRUE(reported) << "no write failure was reported";
    // The relay goes on, and goes on reporting what does not fit.
    for (int i = 0; i < 5; i++) {
        bytes payload = patternbytes(largestdatagram, seed++);
        ASSERT_NO_FATAL_FAILURE(request(client, payload));
        sent.push_back(captured(payload, raw));
        payloads.push_back(payload);
        payload = patternbytes(50, seed++);
        ASSERT_NO_FATAL_FAILURE(answer(client, payload));
        sent.push_back(captured(payload, raw));
        payloads.push_back(payload);
    }
    EXPECT_TRUE(running());

    std::string name = onlyspyfile();
    ASSERT_FALSE(name.empty());
    std::string content = readfile(workdir + "/" + name);
    std::vector<bool> held;
    ASSERT_TRUE(wholedatagrams(content, sent, &held)) << "a datagram was cut";
    EXPECT_LE(static_cast<long long>(content.size()), limit);
    pcapcontent pcap = readpcap(readfile(workdir + "/" + pcapname(name)));
    std::vector<bool> recorded;
    ASSERT_TRUE(wholerecords(pcap, payloads, &recorded))
        << "a record was cut (" << pcap.size << " bytes)";
    EXPECT_LE(static_cast<long long>(pcap.size), limit);
    // One line for each datagram left out of either file.
    std::string expected = accepted;
    for (std::size_t i = 0; i < held.size(); i++) {
        if (!held[i])
            expected += flushfailed;
        if (!recorded[i])
            expected += flushfailed;
    }
    EXPECT_EQ(console(), expected);
    EXPECT_TRUE(held[0]) << "not even the first datagram was recorded";
    EXPECT_TRUE(recorded[0]) << "not even the first record was written";
}

INSTANTIATE_TEST_SUITE_P(forms, spywritefailure, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "raw" : "hex");
                         });

// When the name of the second is taken already (a run that started in the
// same second, or anything else with that name), the capture goes to a new
// file beside it and what was there is left alone: never emptied, never
// written through. The text capture and the pcap file take a pair of free
// names with the same suffix: one taken name of the pair takes the next
// suffix for both, and leaves no empty file behind under the other.
struct takencase {
    const char *name;
    bool symlink;  // dangling links, else files holding an earlier capture
    bool text;     // the text capture's names are taken
    bool pcap;     // the pcap file's names are taken
};

void PrintTo(const takencase &c, std::ostream *os)
{
    *os << c.name;
}

class takenname : public spytest, public testing::WithParamInterface<takencase> {};

TEST_P(takenname, keepsbothcaptures)
{
    const takencase &c = GetParam();
    const int ahead = 20;  // seconds of names taken from now on
    const std::string earliertext = "41 42 43 ";
    // The start of an earlier pcap file: its header and part of a record.
    const std::string earlierpcap = std::string("\x4d\x3c\xb2\xa1\x02\x00\x04\x00", 8) + "earlier";
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    time_t before = time(nullptr);
    // Each taken name with what an earlier capture left there.
    std::vector<std::pair<std::string, std::string>> entries;
    for (time_t t = before - clockslack; t <= before + ahead; t++) {
        std::string name = spyname(t, 0);
        if (c.text)
            entries.emplace_back(name, earliertext);
        if (c.pcap)
            entries.emplace_back(pcapname(name), earlierpcap);
    }
    for (const auto &[name, content] : entries) {
        std::string path = workdir + "/" + name;
        if (c.symlink)
            ASSERT_EQ(symlink(("target_" + name).c_str(), path.c_str()), 0);
        else
            ASSERT_TRUE(writefile(path, content));
    }
    std::vector<std::string> taken = filenames(workdir, "spy_");

    udppeer client;
    bytes payload = {0x01, 0x02};
    ASSERT_NO_FATAL_FAILURE(request(client, payload));
    time_t after = time(nullptr);
    ASSERT_LE(after, before + ahead - clockslack) << "the machine is too slow for this test";
    EXPECT_EQ(console(), accepted);

    std::vector<std::string> added;
    for (const std::string &n : filenames(workdir, "spy_"))
        if (std::find(taken.begin(), taken.end(), n) == taken.end())
            added.push_back(n);
    // Sorted: the pcap file first, then the text capture of the same name.
    ASSERT_EQ(added.size(), 2u) << joined(added);
    std::set<std::string> allowed = spynames(before, after, 0, "_2");
    EXPECT_TRUE(allowed.count(added[1]) == 1) << added[1];
    EXPECT_EQ(added[0], pcapname(added[1]));
    EXPECT_EQ(readfile(workdir + "/" + added[1]), "01 02 ");
    EXPECT_TRUE(pcappayloads(readpcap(readfile(workdir + "/" + added[0]))) ==
                std::vector<bytes>{payload})
        << "the new pcap file does not hold the one datagram";
    for (const auto &[name, content] : entries) {
        std::string path = workdir + "/" + name;
        if (c.symlink) {
            struct stat st;
            EXPECT_EQ(lstat(path.c_str(), &st), 0) << name;
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
        } else {
            EXPECT_EQ(readfile(path), content) << name;
        }
    }
    EXPECT_TRUE(filenames(workdir, "target_").empty()) << "a link was written through";
}

INSTANTIATE_TEST_SUITE_P(
    entries, takenname,
    testing::Values(takencase{"earliercapture", false, true, true},
                    takencase{"danglinglink", true, true, true},
                    takencase{"earlierpcaponly", false, false, true},
                    takencase{"danglinglinkpcaponly", true, false, true},
                    takencase{"earliertextonly", false, true, false}),
    [](const testing::TestParamInfo<takencase> &info) { return info.param.name; });

// A request to end the process (a service manager's stop, Ctrl-C, a closed
// terminal) while the relay is busy: every datagram a destination got is
// in both capture files, whole and in order, however far the writing of
// the files was behind; and the process still ends by that signal.
class endrequest : public spytest, public testing::WithParamInterface<int> {};

TEST_P(endrequest, leaveseverydatagrampassedoninthecapture)
{
    SKIPUNDER(wine, "a signal to the test's child reaches Wine's own process, not the "
                    "program's console");
    SKIPUNDER(valgrind, "the program ends by the signal, as asked, and leaves its descriptors "
                        "and its writer thread to the system, which valgrind reports as left "
                        "open and lost");
    const int sig = GetParam();
    // Large enough that the files' writing falls behind the relay.
    const int count = 2000;
    const std::size_t size = 4096;
    settings.nosecondary = "1";
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    // Room for every datagram at the primary (as root; elsewhere what
    // net.core.rmem_max allows), so that what it got is what was passed on.
    forcereceivebuffer(primary.fd, 64 << 20);
    std::vector<bytes> payloads;
    std::vector<std::string> sent;
    for (int i = 0; i < count; i++) {
        bytes payload = patternbytes(size, static_cast<unsigned>(i));
        // The sequence number in front, to find each one again.
        for (int k = 0; k < 4; k++)
            payload[k] = static_cast<std::uint8_t>(i >> (8 * k));
        payloads.push_back(payload);
        sent.push_back(captured(payload, false));
    }
    // The first one opens the run; the others go as fast as the client
    // can send, and the request comes right after the last.
    ASSERT_NO_FATAL_FAILURE(request(client, payloads[0]));
    for (int i = 1; i < count; i++)
        client.sendto(localport, payloads[i]);
    ASSERT_EQ(kill(pid, sig), 0);
    ASSERT_TRUE(waitforend());
    EXPECT_TRUE(WIFSIGNALED(exitstatus) && WTERMSIG(exitstatus) == sig)
        << "wait status " << exitstatus;

    // The sequence numbers the primary got: the datagrams passed on. The
    // others were dropped on the relay's full socket before it read them
    // (a small net.core.rmem_max, a slow build), or on the primary's own
    // where its room could not be forced; neither is the capture's to hold.
    std::vector<int> got;
    while (std::optional<datagram> d = primary.receive(quietperiod)) {
        int n = 0;
        for (int k = 0; k < 4 && k < static_cast<int>(d->payload.size()); k++)
            n |= d->payload[k] << (8 * k);
        ASSERT_LT(n, count) << "the primary got a datagram the client did not send";
        got.push_back(n);
    }
    ASSERT_FALSE(got.empty()) << "the primary got nothing";
    std::string name = onlyspyfile();
    ASSERT_FALSE(name.empty());
    std::vector<bool> held;
    ASSERT_TRUE(wholedatagrams(readfile(workdir + "/" + name), sent, &held));
    pcapcontent pcap = readpcap(readfile(workdir + "/" + pcapname(name)));
    std::vector<bool> recorded;
    ASSERT_TRUE(wholerecords(pcap, payloads, &recorded));
    for (int i : got) {
        ASSERT_TRUE(held[static_cast<std::size_t>(i)])
            << "datagram " << i << ", passed on (" << got.size() << " were), is not in the "
            << "spy file";
        ASSERT_TRUE(recorded[static_cast<std::size_t>(i)])
            << "datagram " << i << ", passed on (" << got.size() << " were), is not in the "
            << "pcap file";
    }
}

ENDSBYITSELF(endrequest, leaveseverydatagrampassedoninthecapture);

INSTANTIATE_TEST_SUITE_P(signals, endrequest, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const testing::TestParamInfo<int> &info) {
                             return std::string(info.param == SIGTERM  ? "term"
                                                : info.param == SIGINT ? "interrupt"
                                                                       : "hangup");
                         });
