// What the platforms share: console lines are formatted here and written by
// the platform file, and the settings file is opened and random bytes are
// drawn from its primitives.
#include "system.h"

#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>

// A printf-style function on purpose: every variable line is a printf
// format, checked by the compiler through the format attribute in system.h.
void consoleprint(const char *format, ...)  // NOLINT(cert-dcl50-cpp)
{
    char line[consolelinesize];
    va_list arguments;
    va_start(arguments, format);
    int n = vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (n < 0)
        return;
    if (n >= static_cast<int>(sizeof line))
        n = static_cast<int>(sizeof line) - 1;
    consolewrite(line, n);
}

void consoleline(const char *line)
{
    consolewrite(line, static_cast<int>(strlen(line)));
}

FILE *openregularfile(const char *name)
{
    int file = fileopenread(name);
    if (file < 0)
        return nullptr;
    FILE *stream = fileisregular(file) ? filestream(file) : nullptr;
    if (stream == nullptr)
        fileclose(file);
    return stream;
}

int fileremove(const char *name)
{
    return remove(name) == 0 ? 0 : 1;
}

int systemrandom(unsigned char *buffer, int length)
{
    if (randomsource(buffer, length) == 0)
        return 0;
    // The clocks, and an address that address-space randomization moves,
    // spread through a 64-bit LCG's high bytes.
    unsigned long long x = static_cast<unsigned long long>(clocknowns()) ^
                           static_cast<unsigned long long>(clockmonotonicns()) << 7 ^
                           static_cast<unsigned long long>(
                               reinterpret_cast<std::uintptr_t>(&x)) << 20;
    for (int i = 0; i < length; i++) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        buffer[i] = static_cast<unsigned char>(x >> 56);
    }
    return 1;
}
