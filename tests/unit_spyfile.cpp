// The spy file's two forms, its time stamp and its write failures.
#include "net/net.h"
#include "capture/capture.h"
#include "system/system.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A name for a file of the running test's own, which does not exist yet:
// tests run side by side in processes of their own, so the test's name is
// part of it.
std::string scratchname(const char *name)
{
    std::string path = testing::TempDir() +
                       testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                       name;
    remove(path.c_str());
    return path;
}

std::string filebytes(const std::string &path)
{
    std::string bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return bytes;
    int c;
    while ((c = fgetc(f)) != EOF)
        bytes += static_cast<char>(c);
    fclose(f);
    return bytes;
}

// Writes each datagram to a fresh spy file in the given form and returns
// the file's bytes; *out gets the console output.
std::string capture(int raw, const std::string *datagrams, int count,
                    std::string *out = nullptr)
{
    setdefaults();
    settings.usespyfile = 1;
    settings.rawspyfile = raw;
    std::string name = scratchname("dgrelay_capture.txt");
    int exists = 0;
    spyfile = createnewfile(name.c_str(), &exists);
    EXPECT_GE(spyfile, 0);
    testing::internal::CaptureStdout();
    for (int i = 0; i < count; i++)
        writespydata(datagrams[i].data(), static_cast<int>(datagrams[i].size()));
    std::string printed = testing::internal::GetCapturedStdout();
    if (out)
        *out = printed;
    closespyfile();
    std::string bytes = filebytes(name);
    remove(name.c_str());
    return bytes;
}

struct formcase {
    int raw;
    std::string datagrams[2];
    std::string file;
};

TEST(writespydata, bothformsgivetheexactbytes)
{
    const formcase cases[] = {
        {0, {std::string("\x00\xab\x10", 3), "A"}, "00 ab 10 41 "},
        {0, {"A\nB", ""}, "41 0a 42 "},
        {0, {"", ""}, ""},
        {0, {std::string("\xff\x0d\x0a", 3), "\x7f"}, "ff 0d 0a 7f "},
        {1, {"A\nB", ""}, "A\r\nB"},
        {1, {"\n\n", "x"}, "\r\n\r\nx"},
        {1, {"\r\n", ""}, "\r\r\n"},
        {1, {std::string("\xff\x00\x1a", 3), "\x80"},
         std::string("\xff\x00\x1a\x80", 4)},
    };
    for (const formcase &c : cases) {
        std::string out;
        EXPECT_EQ(capture(c.raw, c.datagrams, 2, &out), c.file)
            << "raw " << c.raw << " first " << c.datagrams[0].size();
        EXPECT_EQ(out, "");
    }
}

TEST(writespydata, hexformtakesthreecharactersperbyteononeline)
{
    std::string all;
    for (int b = 0; b < 256; b++)
        all += static_cast<char>(b);
    std::string datagrams[2] = {all, all};
    std::string file = capture(0, datagrams, 2);
    ASSERT_EQ(file.size(), 3u * 512);
    EXPECT_EQ(file.find('\n'), std::string::npos);
    EXPECT_EQ(file.substr(0, 12), "00 01 02 03 ");
    EXPECT_EQ(file.substr(3 * 255, 6), "ff 00 ");
}

TEST(writespydata, adatagramthatcannotbewrittenisreportedonceandleftout)
{
    for (int raw : {0, 1}) {
        setdefaults();
        settings.usespyfile = 1;
        settings.rawspyfile = raw;
        // A file open for reading only: every write fails, and so does
        // cutting it back.
        std::string name = scratchname("dgrelay_readonly.txt");
        int exists = 0;
        int made = createnewfile(name.c_str(), &exists);
        ASSERT_GE(made, 0);
        fileclose(made);
        FILE *readonly = openregularfile(name.c_str());
        ASSERT_NE(readonly, nullptr);
        spyfile = fileno(readonly);
        testing::internal::CaptureStdout();
        writespydata("A\nB", 3);
        writespydata(std::string(maxdatagramsize, 'x').data(), maxdatagramsize);
        writespydata("z", 1);
        // An empty datagram adds nothing to the file: it is whole as it is.
        writespydata("", 0);
        flushcapture();
        std::string out = testing::internal::GetCapturedStdout();
        // One line per datagram, whatever its size; never one per byte.
        EXPECT_EQ(out, "fflush() failed.\nfflush() failed.\nfflush() failed.\n")
            << "raw " << raw;
        spyfile = -1;
        fclose(readonly);
        EXPECT_EQ(filebytes(name), "");
        remove(name.c_str());
    }
}

TEST(timestampstr, isthefixedwidthenglishformat)
{
    const char *stamp = timestampstr();
    ASSERT_NE(stamp, nullptr);
    ASSERT_EQ(strlen(stamp), 29u) << stamp;
    const char *days = "Sun Mon Tue Wed Thu Fri Sat";
    const char *months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
    std::string s(stamp);
    EXPECT_NE(std::string(days).find(s.substr(0, 3)), std::string::npos) << s;
    EXPECT_NE(std::string(months).find(s.substr(4, 3)), std::string::npos) << s;
    // Digits where the shape has 0, the shape's own letters and marks
    // after the two names.
    const char *shape = "Www_Mmm_00_00h00min00sec_0000";
    for (int i = 7; i < 29; i++) {
        if (shape[i] == '0') {
            EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << s;
        } else {
            EXPECT_EQ(stamp[i], shape[i]) << s;
        }
    }
}

}  // namespace
