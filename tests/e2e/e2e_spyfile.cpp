// The spy file seen from outside: its name, its two forms, and what happens
// when it cannot be created or written.
#include "relayfixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>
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
// in the file in order of reception, in the chosen form, flushed at once.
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
    for (const event &e : events) {
        if (e.fromclient)
            ASSERT_NO_FATAL_FAILURE(request(client, e.payload));
        else
            ASSERT_NO_FATAL_FAILURE(answer(client, e.payload));
        expected += captured(e.payload, raw);
    }
    std::string name = onlyspyfile();
    ASSERT_FALSE(name.empty());
    // A datagram is written before it is passed on: the file is complete.
    EXPECT_EQ(readfile(workdir + "/" + name), expected);
    EXPECT_EQ(console(), accepted);
    killrelay();
    EXPECT_EQ(readfile(workdir + "/" + name), expected) << "the kill lost part of the capture";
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
// behind, closed and empty.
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
// ways. The file keeps whole datagrams only: the ones that fitted.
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
    bool reported = false;
    unsigned seed = 0;
    for (int i = 0; i < mostdatagrams && !reported; i++) {
        bytes payload = patternbytes(largestdatagram, seed++);
        ASSERT_NO_FATAL_FAILURE(request(client, payload));
        sent.push_back(captured(payload, raw));
        reported = console() != accepted;
    }
    ASSERT_TRUE(reported) << "no write failure was reported";
    // The relay goes on, and goes on reporting what does not fit.
    for (int i = 0; i < 5; i++) {
        bytes payload = patternbytes(largestdatagram, seed++);
        ASSERT_NO_FATAL_FAILURE(request(client, payload));
        sent.push_back(captured(payload, raw));
        payload = patternbytes(50, seed++);
        ASSERT_NO_FATAL_FAILURE(answer(client, payload));
        sent.push_back(captured(payload, raw));
    }
    EXPECT_TRUE(running());

    std::string content = spycontent();
    std::vector<bool> held;
    ASSERT_TRUE(wholedatagrams(content, sent, &held)) << "a datagram was cut";
    EXPECT_LE(static_cast<long long>(content.size()), limit);
    std::string expected = accepted;
    for (bool h : held)
        if (!h)
            expected += flushfailed;
    EXPECT_EQ(console(), expected);
    EXPECT_TRUE(held[0]) << "not even the first datagram was recorded";
}

INSTANTIATE_TEST_SUITE_P(forms, spywritefailure, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "raw" : "hex");
                         });

// When the name of the second is taken already (a run that started in the
// same second, or anything else with that name), the capture goes to a new
// file beside it and what was there is left alone: never emptied, never
// written through.
struct takencase {
    const char *name;
    bool symlink;  // a dangling link, else a file holding an earlier capture
};

void PrintTo(const takencase &c, std::ostream *os)
{
    *os << c.name;
}

class takenname : public spytest, public testing::WithParamInterface<takencase> {};

TEST_P(takenname, keepsbothcaptures)
{
    const bool link = GetParam().symlink;
    const int ahead = 20;  // seconds of names taken from now on
    const std::string earlier = "41 42 43 ";
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    time_t before = time(nullptr);
    for (time_t t = before - clockslack; t <= before + ahead; t++) {
        std::string path = workdir + "/" + spyname(t, 0);
        if (link)
            ASSERT_EQ(symlink(("target_" + std::to_string(t)).c_str(), path.c_str()), 0);
        else
            ASSERT_TRUE(writefile(path, earlier));
    }
    std::vector<std::string> taken = filenames(workdir, "spy_");

    udppeer client;
    bytes payload = {0x01, 0x02};
    ASSERT_NO_FATAL_FAILURE(request(client, payload));
    time_t after = time(nullptr);
    ASSERT_LE(after, before + ahead - clockslack) << "the machine is too slow for this test";
    EXPECT_EQ(console(), accepted);

    std::vector<std::string> names = filenames(workdir, "spy_");
    std::vector<std::string> added;
    for (const std::string &n : names)
        if (std::find(taken.begin(), taken.end(), n) == taken.end())
            added.push_back(n);
    ASSERT_EQ(added.size(), 1u) << joined(added);
    std::set<std::string> allowed = spynames(before, after, 0, "_2");
    EXPECT_TRUE(allowed.count(added[0]) == 1) << added[0];
    EXPECT_EQ(readfile(workdir + "/" + added[0]), "01 02 ");
    for (const std::string &n : taken) {
        std::string path = workdir + "/" + n;
        if (link) {
            struct stat s;
            EXPECT_EQ(lstat(path.c_str(), &s), 0);
            EXPECT_TRUE(S_ISLNK(s.st_mode)) << n;
        } else {
            EXPECT_EQ(readfile(path), earlier) << n;
        }
    }
    EXPECT_TRUE(filenames(workdir, "target_").empty()) << "a link was written through";
}

INSTANTIATE_TEST_SUITE_P(
    entries, takenname,
    testing::Values(takencase{"earliercapture", false}, takencase{"danglinglink", true}),
    [](const testing::TestParamInfo<takencase> &info) { return info.param.name; });
