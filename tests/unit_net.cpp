// Port, number and address conversion, and the wait-limit arithmetic.
#include "net/net.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace {

// Checks the conversion of text to ports, numbers and addresses, the split of a wait limit into
// seconds and microseconds, and the text of a socket error. The first four tests each loop over a
// table of their own and print the input that failed. The last one works on a real socket: it
// starts the socket library, makes a bind fail on purpose and reads the error text before another
// socket call could replace it.
struct portcase {
    const char *text;
    unsigned short port;
};

TEST(portnumber, convertsliketheclibrarywith32bitlimits)
{
    // The number is first held to the signed 32-bit range, then cut to its low 16 bits. So 65537
    // gives 1 and -1 gives 65535; 2147483648 is held at 0x7fffffff, whose low half is 65535, and
    // -2147483649 at -2147483648, whose low half is 0.
    const portcase cases[] = {
        {"27254", 27254},       {"27254x", 27254},
        {"  27254", 27254},     {"\t+80", 80},
        {"", 0},                {"abc", 0},
        {"-", 0},               {"-1", 65535},
        {"65535", 65535},       {"65536", 0},
        {"65537", 1},           {"2147483647", 65535},
        {"2147483648", 65535},  {"99999999999999999999", 65535},
        {"-2147483648", 0},     {"-2147483649", 0},
        {"-99999999999999999999", 0},
        {"0000000000000000000080", 80},
        {"1 2", 1},
    };
    for (const portcase &c : cases)
        EXPECT_EQ(portnumber(c.text), c.port) << '"' << c.text << '"';
}

TEST(parseint32, limitstothesigned32bitrange)
{
    // The two longest numbers are ten times 2 to the 64th, so a 64-bit sum that wrapped would give
    // 0 instead of the limit.
    struct numbercase {
        const char *text;
        int found;
        int value;
    } cases[] = {
        {"0", 1, 0},
        {"-0", 1, 0},
        {"2147483647", 1, INT_MAX},
        {"2147483648", 1, INT_MAX},
        {"-2147483648", 1, INT_MIN},
        {"-2147483649", 1, INT_MIN},
        {"184467440737095516160", 1, INT_MAX},
        {"-184467440737095516160", 1, INT_MIN},
        {"12abc", 1, 12},
        {"\v\f\r\n 5", 1, 5},
        {"+", 0, 99},
        {"- 5", 0, 99},
        {"x5", 0, 99},
        {"", 0, 99},
    };
    for (const numbercase &c : cases) {
        // Rows with found 0 expect this 99 again: text without a number must leave the value
        // alone.
        int value = 99;
        EXPECT_EQ(parseint32(c.text, &value), c.found) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(ipv4address, dotteddecimalornone)
{
    struct addresscase {
        const char *text;
        std::uint32_t hostorder;
    } cases[] = {
        {"127.0.0.1", 0x7f000001u},
        {"0.0.0.0", 0},
        {"10.1.2.3", 0x0a010203u},
        {"255.255.255.255", 0xffffffffu},
        {"1.2.3.256", 0xffffffffu},
        {"localhost", 0xffffffffu},
        {"", 0xffffffffu},
    };
    for (const addresscase &c : cases) {
        std::uint32_t net = ipv4address(c.text);
        const unsigned char *b = reinterpret_cast<const unsigned char *>(&net);
        // Put together from the bytes in memory, which are in network order, so the comparison
        // holds on a machine of either byte order.
        std::uint32_t host = (std::uint32_t(b[0]) << 24) |
                             (std::uint32_t(b[1]) << 16) |
                             (std::uint32_t(b[2]) << 8) | b[3];
        EXPECT_EQ(host, c.hostorder) << '"' << c.text << '"';
    }
}

TEST(splitwaitlimit, truncatestowardzero)
{
    // Both parts carry the sign: -1500 ms is -1 s and -500000 µs, not -2 s and +500000 µs.
    struct limitcase {
        int ms;
        long seconds, microseconds;
    } cases[] = {
        {0, 0, 0},
        {1, 0, 1000},
        {999, 0, 999000},
        {1000, 1, 0},
        {10000, 10, 0},
        {12345, 12, 345000},
        {-1, 0, -1000},
        {-1500, -1, -500000},
        {INT_MAX, 2147483, 647000},
        {INT_MIN, -2147483, -648000},
    };
    for (const limitcase &c : cases) {
        // No row expects 7, so a part that was not written shows, even where 0 is right.
        long seconds = 7, microseconds = 7;
        splitwaitlimit(c.ms, &seconds, &microseconds);
        EXPECT_EQ(seconds, c.seconds) << c.ms;
        EXPECT_EQ(microseconds, c.microseconds) << c.ms;
    }
}

TEST(formatsocketerror, writesoneterminatedlineofthelasterror)
{
    ASSERT_EQ(socklibstartup(), 0);
    sockethandle s = sockopen();
    ASSERT_NE(s, invalidsocket);
    // Binding a socket that is bound already must fail.
    ASSERT_EQ(sockattach(s, "127.0.0.1", "0", attachbind), 0);
    // This failure is the error that both calls of formatsocketerror below put into words.
    EXPECT_NE(sockattach(s, "127.0.0.1", "0", attachbind), 0);
    char buffer[errortextsize];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(formatsocketerror(buffer, sizeof buffer), buffer);
    EXPECT_GT(strlen(buffer), 0u);
    EXPECT_EQ(strchr(buffer, '\n'), nullptr);
    // A small buffer gets a cut text, still terminated inside it.
    char small[8];
    memset(small, 'x', sizeof small);
    EXPECT_EQ(formatsocketerror(small, sizeof small), small);
    EXPECT_EQ(strlen(small), sizeof small - 1);
    // The cut text is the first seven characters of the full one, which also shows that the first
    // call left the error in place for the second.
    EXPECT_EQ(strncmp(small, buffer, sizeof small - 1), 0);
    EXPECT_EQ(sockclose(s), 0);
    EXPECT_EQ(socklibcleanup(), 0);
}

}  // namespace
