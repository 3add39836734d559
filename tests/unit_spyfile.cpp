// The spy file's two forms, its time stamp and its write failures.
#include "relay/relay.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Writes each datagram to a fresh spy file in the given form and returns
// the file's bytes; *out gets the console output.
std::string capture(int raw, const std::string *datagrams, int count,
                    std::string *out = nullptr)
{
    setdefaults();
    settings.usespyfile = 1;
    settings.rawspyfile = raw;
    spyfile = tmpfile();
    EXPECT_NE(spyfile, nullptr);
    testing::internal::CaptureStdout();
    for (int i = 0; i < count; i++)
        writespydata(datagrams[i].data(), static_cast<int>(datagrams[i].size()));
    std::string printed = testing::internal::GetCapturedStdout();
    if (out)
        *out = printed;
    rewind(spyfile);
    std::string bytes;
    int c;
    while ((c = fgetc(spyfile)) != EOF)
        bytes += static_cast<char>(c);
    closespyfile();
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

TEST(writespydata, eachbytethatcannotbewrittenisreportedandwritinggoeson)
{
    struct failcase {
        int raw;
        const char *line;
    } cases[] = {{1, "fputc() failed.\n"}, {0, "fprintf() failed.\n"}};
    for (const failcase &c : cases) {
        setdefaults();
        settings.usespyfile = 1;
        settings.rawspyfile = c.raw;
        // A stream open for reading only: every write fails at once.
        std::string name = testing::TempDir() + "dgrelay_readonly.txt";
        FILE *make = fopen(name.c_str(), "wb");
        ASSERT_NE(make, nullptr);
        fclose(make);
        spyfile = fopen(name.c_str(), "rb");
        ASSERT_NE(spyfile, nullptr);
        testing::internal::CaptureStdout();
        writespydata("A\nB", 3);
        std::string out = testing::internal::GetCapturedStdout();
        // Once per byte. Windows' C library takes a formatted print into a
        // read-only stream's buffer without a word (and its flush then has
        // nothing to write), so this stream cannot show the hex form's
        // failures there; a real write failure still reaches its flush.
        if (!c.raw && out.empty()) {
            closespyfile();
            remove(name.c_str());
            GTEST_SKIP() << "this C library reports no failed print on a read-only stream";
        }
        std::string three = std::string(c.line) + c.line + c.line;
        EXPECT_EQ(out.substr(0, three.size()), three);
        EXPECT_EQ(out.find(c.line, three.size()), std::string::npos) << out;
        closespyfile();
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
