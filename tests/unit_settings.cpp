// The settings file reader, fed from a table of file contents.
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Writes whole settings files to a temporary file, has readsettings read them, and checks the
// globals settings and settingsfound along with the messages printed and counted. readfrom does
// this for both tables and for the tests of long words and bad lines. As the globals are shared, a
// test looks at them right after its own call, before the next one resets them. The readvalidline
// tests go one level below and read single lines into a buffer of their own.
struct expected {
    int noreply, nosecondary, usespyfile, rawspyfile, timeoutms;
    const char *localport, *primaryaddr, *primaryport, *secondaryaddr,
        *secondaryport;
};

// What the reader must leave standing when a file gives it nothing, as in the row "empty".
const expected defaults = {0, 0, 0, 0, 0, "27254", "127.0.0.1", "27255",
                           "127.0.0.1", "27256"};

struct filecase {
    const char *name;
    std::string contents;
    expected record;
    int messages;  // "Invalid configuration file.\n" lines
};

// One value a line, in the file's order: four flags, the timeout, the local port, then address and
// port of the primary and of the secondary. Each of the ten differs from its default, so a value
// that was not read shows.
const std::string tenlines =
    "1\n1\n1\n1\n500\n4000\n10.0.0.1\n4001\n10.0.0.2\n4002\n";
const expected tenvalues = {1, 1, 1, 1, 500, "4000", "10.0.0.1", "4001",
                            "10.0.0.2", "4002"};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const filecase &c, std::ostream *os)
{
    *os << c.name;
}

std::string repeated(char c, size_t n)
{
    return std::string(n, c);
}

// Runs the reader over contents with the defaults set first, as
// loadsettings does. Returns the console output.
std::string readfrom(const std::string &contents, int *messages)
{
    // The settings are global and still hold the previous case's values; without this, a setting
    // that a file leaves out would keep them.
    setdefaults();
    FILE *file = tmpfile();
    EXPECT_NE(file, nullptr);
    fwrite(contents.data(), 1, contents.size(), file);
    // Goes back to the start, and is also needed between writing and reading the same stream.
    rewind(file);
    // Capturing starts right before the reader and ends right after it, so out holds nothing but
    // the reader's messages.
    testing::internal::CaptureStdout();
    *messages = readsettings(file);
    std::string out = testing::internal::GetCapturedStdout();
    fclose(file);
    return out;
}

std::string longword(size_t n)
{
    return repeated('7', n);
}

// The instantiated suite is reported as table/settingsfile, which keeps it apart from the plain
// tests further down that also use the name settingsfile.
class settingsfile : public testing::TestWithParam<filecase> {};

TEST_P(settingsfile, readsrecordandcountsmessages)
{
    const filecase &c = GetParam();
    int messages = -1;
    std::string out = readfrom(c.contents, &messages);
    EXPECT_EQ(messages, c.messages);
    // The expected output is built from the expected count, so the number returned and the lines
    // printed must agree.
    std::string lines;
    for (int i = 0; i < c.messages; i++)
        lines += "Invalid configuration file.\n";
    EXPECT_EQ(out, lines);
    EXPECT_EQ(settings.noreply, c.record.noreply);
    EXPECT_EQ(settings.nosecondary, c.record.nosecondary);
    EXPECT_EQ(settings.usespyfile, c.record.usespyfile);
    EXPECT_EQ(settings.rawspyfile, c.record.rawspyfile);
    EXPECT_EQ(settings.timeoutms, c.record.timeoutms);
    // A null text stands for a long word, checked on its own below.
    const char *got[] = {settings.localport, settings.primaryaddr,
                         settings.primaryport, settings.secondaryaddr,
                         settings.secondaryport};
    // In the order of got, so that one index serves both.
    const char *want[] = {c.record.localport, c.record.primaryaddr,
                          c.record.primaryport, c.record.secondaryaddr,
                          c.record.secondaryport};
    for (int i = 0; i < 5; i++) {
        if (want[i] != nullptr) {
            // The five integers come first in a file, so index 0 is its sixth setting.
            EXPECT_STREQ(got[i], want[i]) << "text setting " << i + 6;
        }
    }
}

const std::string word300 = longword(300);

// A line that cannot be read costs one message and a line without a usable value another, and
// after a failed read the old buffer is still parsed. So "onlyintegers" costs 5, its texts all
// taking "500" from the fifth line. "endsaftercomment" costs 8 for the settings without a line
// plus 3 for the integers that "# the rest" does not give, while the texts take "#". "empty" costs
// 2 for each of the ten settings.
INSTANTIATE_TEST_SUITE_P(
    table, settingsfile,
    testing::Values(
        filecase{"tenlines", tenlines, tenvalues, 0},
        filecase{"crlf", "1\r\n1\r\n1\r\n1\r\n500\r\n4000\r\n10.0.0.1\r\n"
                         "4001\r\n10.0.0.2\r\n4002\r\n",
                 tenvalues, 0},
        filecase{"nofinallinefeed",
                 "1\n1\n1\n1\n500\n4000\n10.0.0.1\n4001\n10.0.0.2\n4002",
                 tenvalues, 0},
        filecase{"commentsbeforeandbetween",
                 "% header\n# more\n// and more\n1\n1\n%x\n1\n1\n500\n#\n"
                 "4000\n10.0.0.1\n4001\n10.0.0.2\n//\n4002\n",
                 tenvalues, 0},
        filecase{"trailingremarks",
                 "1 reply off\n1\n1\n1\n1000 ms wait\n4000 local\n"
                 "10.0.0.1  primary\n4001\n10.0.0.2\n4002 the end\n",
                 {1, 1, 1, 1, 1000, "4000", "10.0.0.1", "4001", "10.0.0.2",
                  "4002"},
                 0},
        filecase{"leadingwhitespace",
                 "  -3\n\t+7\n1\n1\n500\n   4000\n10.0.0.1\n4001\n10.0.0.2\n"
                 "4002\n",
                 {-3, 7, 1, 1, 500, "4000", "10.0.0.1", "4001", "10.0.0.2",
                  "4002"},
                 0},
        // A blank before the mark, or a single slash, is no comment.
        filecase{"notcomments",
                 " #1\n/1\n1\n1\n500\n/x\n10.0.0.1\n4001\n10.0.0.2\n4002\n",
                 {0, 0, 1, 1, 500, "/x", "10.0.0.1", "4001", "10.0.0.2",
                  "4002"},
                 2},
        filecase{"emptyline", "1\n\n1\n1\n500\n4000\n\n4001\n10.0.0.2\n4002\n",
                 {1, 0, 1, 1, 500, "4000", "127.0.0.1", "4001", "10.0.0.2",
                  "4002"},
                 2},
        filecase{"dollarinintegerplace",
                 "$1\n1\n1\n1\n500\n4000\n10.0.0.1\n4001\n10.0.0.2\n4002\n",
                 {0, 1, 1, 1, 500, "4000", "10.0.0.1", "4001", "10.0.0.2",
                  "4002"},
                 2},
        filecase{"dollarintextplace",
                 "1\n1\n1\n1\n500\n$here x\n10.0.0.1\n4001\n10.0.0.2\n4002\n",
                 {1, 1, 1, 1, 500, "$here", "10.0.0.1", "4001", "10.0.0.2",
                  "4002"},
                 1},
        filecase{"onlyintegers", "1\n1\n1\n1\n500 ms\n",
                 {1, 1, 1, 1, 500, "500", "500", "500", "500", "500"}, 5},
        filecase{"endsaftercomment", "1\n1\n# the rest\n",
                 {1, 1, 0, 0, 0, "#", "#", "#", "#", "#"}, 11},
        filecase{"empty", "", defaults, 20},
        filecase{"signwithoutdigit",
                 "-\n+x\n1\n1\n500\n4000\n10.0.0.1\n4001\n10.0.0.2\n4002\n",
                 {0, 0, 1, 1, 500, "4000", "10.0.0.1", "4001", "10.0.0.2",
                  "4002"},
                 2},
        filecase{"beyond32bits",
                 "99999999999\n-99999999999\n1\n1\n2147483648\n4000\n"
                 "10.0.0.1\n4001\n10.0.0.2\n4002\n",
                 {2147483647, -2147483647 - 1, 1, 1, 2147483647, "4000",
                  "10.0.0.1", "4001", "10.0.0.2", "4002"},
                 0},
        // A word of 255 characters and a line feed: read in one piece.
        filecase{"word255", "1\n1\n1\n1\n500\n" + longword(254) +
                                "\n10.0.0.1\n4001\n10.0.0.2\n4002\n",
                 {1, 1, 1, 1, 500, nullptr, "10.0.0.1", "4001", "10.0.0.2",
                  "4002"},
                 0},
        // 300 characters: the first 255 are one read, the rest the next.
        filecase{"longline", "1\n1\n1\n1\n500\n" + word300 +
                                 "\n10.0.0.1\n4001\n10.0.0.2\n4002\n",
                 {1, 1, 1, 1, 500, nullptr, nullptr, "10.0.0.1", "4001",
                  "10.0.0.2"},
                 0},
        // A comment of exactly 255 characters leaves a bare line feed.
        filecase{"longcomment",
                 "#" + longword(254) + "\n1\n1\n1\n1\n500\n4000\n10.0.0.1\n"
                 "4001\n10.0.0.2\n4002\n",
                 {0, 1, 1, 1, 1, "500", "4000", "10.0.0.1", "4001",
                  "10.0.0.2"},
                 1},
        // A carriage return before the line feed does not count.
        filecase{"crnotcounted", "1\n1\n1\n1\n500\n" + longword(254) +
                                     "\r\n10.0.0.1\n4001\n10.0.0.2\n4002\n",
                 {1, 1, 1, 1, 500, nullptr, "10.0.0.1", "4001", "10.0.0.2",
                  "4002"},
                 0},
        // A lone carriage return is white space to both formats.
        filecase{"lonecr", "1\r\r\n1\n1\n1\n500\n4000\r\r\n10.0.0.1\n4001\n"
                           "10.0.0.2\n4002\n",
                 tenvalues, 0}),
    [](const testing::TestParamInfo<filecase> &info) {
        return std::string(info.param.name);
    });

// The long-word cases whose text fields the table cannot spell out.
TEST(settingsfile, longwordsarecutat255characters)
{
    int messages = -1;
    // 254 digits and the line feed are 255 characters, just what one read takes, so the word
    // arrives whole.
    readfrom("1\n1\n1\n1\n500\n" + longword(254) + "\n", &messages);
    EXPECT_EQ(std::string(settings.localport), longword(254));

    readfrom("1\n1\n1\n1\n500\n" + word300 + "\n10.0.0.1\n", &messages);
    EXPECT_EQ(std::string(settings.localport), longword(255));
    EXPECT_EQ(std::string(settings.primaryaddr), longword(45));
    EXPECT_STREQ(settings.primaryport, "10.0.0.1");

    // Leading blanks count among the 255 characters of a read.
    readfrom("1\n1\n1\n1\n500\n    " + word300 + "\n", &messages);
    // Four blanks and 251 digits fill the read; the blanks are then skipped and 251 digits are
    // left.
    EXPECT_EQ(std::string(settings.localport), longword(251));
}

TEST(settingsfile, textfieldsstayterminatedinside256bytes)
{
    int messages = -1;
    // Five reads of 255 characters take 1275 of the 2000 x, so each of the five text settings gets
    // a word as long as a read allows.
    readfrom("1\n1\n1\n1\n500\n" + repeated('x', 2000) + "\n" +
                 repeated('y', 2000),
             &messages);
    const char *fields[] = {settings.localport, settings.primaryaddr,
                            settings.primaryport, settings.secondaryaddr,
                            settings.secondaryport};
    // strnlen gives settingtextsize when it meets no terminator, so a smaller result shows that
    // there is one inside the field.
    for (const char *field : fields)
        EXPECT_LT(strnlen(field, settingtextsize), settingtextsize);
}

TEST(readvalidline, sizebelowtworeadsnothing)
{
    FILE *file = tmpfile();
    fputs("abc\n", file);
    rewind(file);
    char buffer[8] = "keep";
    // A size of 1 has room for the terminator alone. The call must fail without touching the
    // buffer.
    EXPECT_EQ(readvalidline(file, buffer, 1), nullptr);
    EXPECT_STREQ(buffer, "keep");
    // The whole line is still there, so the refused call took nothing from the file.
    EXPECT_EQ(readvalidline(file, buffer, 8), buffer);
    EXPECT_STREQ(buffer, "abc\n");
    fclose(file);
}

TEST(readvalidline, dollarlinestaysinbufferandreadinggoeson)
{
    FILE *file = tmpfile();
    fputs("$skip\nnext\n", file);
    rewind(file);
    char buffer[linebuffersize] = {0};
    // Null here although a line was read, and the line is in the buffer. That is why the row
    // "dollarintextplace" above gets "$here" as its local port and still counts one message.
    EXPECT_EQ(readvalidline(file, buffer, linebuffersize), nullptr);
    EXPECT_STREQ(buffer, "$skip\n");
    // Null is therefore not a sign of the file's end: the next call goes on with the next line.
    EXPECT_EQ(readvalidline(file, buffer, linebuffersize), buffer);
    EXPECT_STREQ(buffer, "next\n");
    fclose(file);
}

}  // namespace

namespace {

// What the reader found for one setting of a file: where its value came
// from and what was wrong.
struct foundcase {
    const char *name;
    std::string contents;
    // Counts from 0, so 4 is the timeout and 9 the secondary port, while the lines below count
    // from 1.
    int setting;   // 0 to 9, in the file's order
    int line;      // the line the value came from; 0: the default
    int problems;  // settingproblem bits
    int badline;   // the line that did not parse
};

void PrintTo(const foundcase &c, std::ostream *os)
{
    *os << c.name;
}

class settingsfoundcases : public testing::TestWithParam<foundcase> {};

// Comments and long lines count as lines of the file: the numbers are
// those an editor shows.
INSTANTIATE_TEST_SUITE_P(
    lines, settingsfoundcases,
    testing::Values(
        foundcase{"plainvalue", tenlines, 4, 5, problemnone, 0},
        foundcase{"aftercomments", "# one\n// two\n" + tenlines, 0, 3, problemnone, 0},
        foundcase{"keyvalueline", "noreply=1\n" + tenlines.substr(2), 0, 0,
                  problemunparsable, 1},
        foundcase{"missinglastline", "1\n1\n1\n1\n500\n4000\n10.0.0.1\n4001\n10.0.0.2\n",
                  9, 9, problemmissing, 0},
        foundcase{"emptyfile", "", 0, 0, problemmissing | problemunparsable, 0},
        foundcase{"afteralongline", std::string(300, 'x') + "\n" + tenlines, 0, 0,
                  problemunparsable, 1},
        foundcase{"dollarline", "1\n$\n", 1, 0, problemmissing | problemunparsable, 2}),
    [](const testing::TestParamInfo<foundcase> &info) { return info.param.name; });

TEST_P(settingsfoundcases, tellwherevaluescamefrom)
{
    const foundcase &c = GetParam();
    int messages = 0;
    readfrom(c.contents, &messages);
    EXPECT_EQ(settingsfound.line[c.setting], c.line);
    EXPECT_EQ(settingsfound.problems[c.setting], c.problems);
    // Stays 0 where there is no line to blame: "emptyfile" is unparsable too, but nothing was
    // read.
    EXPECT_EQ(settingsfound.badline[c.setting], c.badline);
}

TEST(settingsfound, keepsthebadlinewithoutitslineend)
{
    int messages = 0;
    // substr(2) drops the leading "1" and its line feed, so the bad line replaces the first one
    // and the other nine settings keep their places.
    readfrom("noreply=1\r\n" + tenlines.substr(2), &messages);
    // Index 0 is the first setting, whose line was bad. Both the carriage return and the line feed
    // must be gone from the kept text.
    EXPECT_STREQ(settingsfound.badtext[0], "noreply=1");
}

}  // namespace
