// libFuzzer target: the settings file reader over arbitrary file contents.
// Checks that every text setting stays a terminated, non-empty word inside
// its field, that the message count stays between 0 and 20, that reading the
// same contents twice gives the same record, and that readline cuts the
// contents into pieces that give them back (CR LF read as LF).
#include "settings/settings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Reports a broken invariant and aborts, so that libFuzzer keeps the input.
static void check(bool ok, const char *what)
{
    if (ok)
        return;
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
}

// Whether c is white space in the classic locale.
static bool iswhite(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A read-only stream over a copy of the bytes; null if none could be opened.
static FILE *openbytes(std::vector<char> &copy)
{
    return fmemopen(copy.empty() ? nullptr : copy.data(), copy.size(), "rb");
}

// Checks one text setting: terminated inside its field, one word, not empty.
static void checktext(const char *field)
{
    size_t n = strnlen(field, settingtextsize);
    check(n < settingtextsize, "text setting terminated inside its field");
    check(n > 0, "text setting not empty");
    for (size_t i = 0; i < n; i++)
        check(!iswhite(field[i]), "text setting holds no white space");
}

// Reads the settings from the bytes over the defaults; returns the messages.
static int readfrombytes(std::vector<char> &copy, settingsrecord *record)
{
    FILE *file = openbytes(copy);
    if (file == nullptr)
        return -1;
    setdefaults();
    int messages = readsettings(file);
    fclose(file);
    *record = settings;
    return messages;
}

// Cuts the bytes into readline pieces with a buffer of size bytes and checks
// each piece and, for contents without a zero byte, their concatenation.
static void checkpieces(std::vector<char> &copy, int size)
{
    FILE *file = openbytes(copy);
    if (file == nullptr)
        return;
    // Exactly size bytes on the heap, so that any overrun is caught.
    std::vector<char> buffer(static_cast<size_t>(size));
    bool haszero =
        !copy.empty() && memchr(copy.data(), 0, copy.size()) != nullptr;
    std::string joined;
    bool ended = false;
    for (size_t pieces = 0; pieces <= copy.size() + 1; pieces++) {
        char *got = readline(file, buffer.data(), size);
        if (got == nullptr) {
            ended = true;
            break;
        }
        check(got == buffer.data(), "readline returns its buffer");
        size_t n = strnlen(got, buffer.size());
        check(n < buffer.size(), "readline terminates inside its buffer");
        if (haszero)
            continue;
        check(n > 0, "a piece is not empty");
        bool full = n == buffer.size() - 1;
        bool line = got[n - 1] == '\n';
        check(full || line || feof(file), "a short piece ends a line or the file");
        joined.append(got, n);
    }
    check(ended, "readline reaches the end");
    fclose(file);
    if (haszero)
        return;
    std::string want;
    for (size_t i = 0; i < copy.size(); i++) {
        if (copy[i] == '\r' && i + 1 < copy.size() && copy[i + 1] == '\n')
            continue;
        want.push_back(copy[i]);
    }
    if (size >= 2)
        check(joined == want, "the pieces give back the contents");
}

// One input: the whole contents of a settings file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The reader's messages go nowhere, so that the fuzzer runs fast.
    static bool silenced = freopen("/dev/null", "w", stdout) != nullptr;
    check(silenced, "standard output silenced");
    std::vector<char> copy(data, data + size);
    settingsrecord first;
    int messages = readfrombytes(copy, &first);
    if (messages < 0)
        return 0;
    check(messages >= 0 && messages <= 20, "between 0 and 20 messages");
    const char *texts[] = {first.localport, first.primaryaddr, first.primaryport,
                           first.secondaryaddr, first.secondaryport};
    for (const char *text : texts)
        checktext(text);

    settingsrecord second;
    check(readfrombytes(copy, &second) == messages, "same messages again");
    check(memcmp(&first, &second, sizeof first) == 0, "same record again");

    FILE *file = openbytes(copy);
    if (file != nullptr) {
        char small[2] = {'k', '\0'};
        check(readvalidline(file, small, 1) == nullptr, "size 1 reads nothing");
        check(small[0] == 'k', "size 1 leaves the buffer");
        fclose(file);
    }
    checkpieces(copy, 1 + static_cast<int>(size % 300));
    return 0;
}
