// libFuzzer target: the text conversions of the settings and the sockets. parseint32 and
// portnumber are compared with a reference computed here on a 128-bit
// integer; ipv4address is held to what inet_addr guarantees on any platform;
// splitwaitlimit must give back the limit it split.
#include "net/net.h"
#include "settings/settings.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Reports a broken invariant with the text and aborts, so that libFuzzer
// keeps the input.
static void check(bool ok, const char *what, const char *text)
{
    if (ok)
        return;
    fprintf(stderr, "invariant broken: %s (text \"%s\")\n", what, text);
    abort();
}

static bool isdigitchar(char c)
{
    return c >= '0' && c <= '9';
}

// Reference of parseint32: classic white space, an optional sign, decimal
// digits; the magnitude saturates far above the 32-bit range, then the value
// is limited to that range. Returns whether there was a digit.
static bool referenceint32(const char *text, int *value)
{
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (!isdigitchar(*p))
        return false;
    const __int128 ceiling = static_cast<__int128>(1) << 80;
    __int128 magnitude = 0;
    for (; isdigitchar(*p); p++) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > ceiling)
            magnitude = ceiling;
    }
    __int128 result = negative ? -magnitude : magnitude;
    if (result > INT_MAX)
        result = INT_MAX;
    if (result < INT_MIN)
        result = INT_MIN;
    *value = static_cast<int>(result);
    return true;
}

// The C library's own reading of the same text, limited to 32 bits: a
// second, independent reference.
static bool libraryint32(const char *text, int *value)
{
    char *end = nullptr;
    errno = 0;
    long long n = strtoll(text, &end, 10);
    if (end == text)
        return false;
    if (n > INT_MAX)
        n = INT_MAX;
    if (n < INT_MIN)
        n = INT_MIN;
    *value = static_cast<int>(n);
    return true;
}

static void checkint32(const char *text)
{
    const int untouched = 0x5a5a5a5a;
    int got = untouched, want = untouched, library = untouched;
    bool found = parseint32(text, &got) != 0;
    bool wantfound = referenceint32(text, &want);
    check(found == wantfound, "parseint32 finds a number as the reference", text);
    check(got == want, "parseint32 value as the reference", text);
    // strtoll also takes the locale's white space, which is the classic one
    // here: no locale is ever set.
    bool libraryfound = libraryint32(text, &library);
    check(found == libraryfound, "parseint32 finds a number as strtoll", text);
    check(got == library, "parseint32 value as strtoll", text);

    int value = wantfound ? want : 0;
    unsigned short port = portnumber(text);
    check(port == (static_cast<unsigned int>(value) & 0xffffu),
          "portnumber is the low 16 bits", text);
}

// The host-order value of a strict dotted quad (four decimal parts of 0 to
// 255 without leading zeros, nothing else), which inet_addr converts the same
// way everywhere. Returns false for any other text.
static bool strictquad(const char *text, std::uint32_t *value)
{
    const char *p = text;
    std::uint32_t result = 0;
    for (int part = 0; part < 4; part++) {
        if (part > 0 && *p++ != '.')
            return false;
        if (!isdigitchar(*p))
            return false;
        if (*p == '0' && isdigitchar(p[1]))
            return false;
        unsigned int n = 0;
        int digits = 0;
        for (; isdigitchar(*p) && digits < 4; p++, digits++)
            n = n * 10 + static_cast<unsigned int>(*p - '0');
        if (digits > 3 || n > 255)
            return false;
        result = (result << 8) | n;
    }
    if (*p != '\0')
        return false;
    *value = result;
    return true;
}

// The host-order value of an address in network order.
static std::uint32_t hostorder(std::uint32_t net)
{
    unsigned char b[4];
    memcpy(b, &net, sizeof b);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) |
           (std::uint32_t(b[2]) << 8) | b[3];
}

static void checkaddress(const char *text)
{
    std::uint32_t got = hostorder(ipv4address(text));
    bool anydigit = false;
    for (const char *p = text; *p != '\0'; p++)
        anydigit = anydigit || isdigitchar(*p);
    if (!anydigit)
        check(got == 0xffffffffu, "a text without digits gives INADDR_NONE", text);
    std::uint32_t want = 0;
    if (strictquad(text, &want))
        check(got == want, "a dotted quad gives its address", text);
}

// Checks that the split gives back the limit, truncated toward zero.
static void checksplit(int ms, const char *text)
{
    long seconds = 7, microseconds = 7;
    splitwaitlimit(ms, &seconds, &microseconds);
    long long back = static_cast<long long>(seconds) * 1000 + microseconds / 1000;
    check(back == ms, "seconds * 1000 + microseconds / 1000 is the limit", text);
    check(microseconds % 1000 == 0, "whole milliseconds", text);
    check(microseconds > -1000000 && microseconds < 1000000,
          "microseconds below a second", text);
    check(ms >= 0 ? (seconds >= 0 && microseconds >= 0)
                  : (seconds <= 0 && microseconds <= 0),
          "both parts have the limit's sign", text);
}

// One input: a text (cut at its first zero byte). Its first four bytes also
// serve as a raw limit, so that every 32-bit value can reach splitwaitlimit.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    const char *c = text.c_str();
    checkint32(c);
    checkaddress(c);
    int number = 0;
    if (parseint32(c, &number))
        checksplit(number, c);
    std::int32_t raw = 0;
    if (size > 0)
        memcpy(&raw, data, size < sizeof raw ? size : sizeof raw);
    checksplit(raw, c);
    return 0;
}
