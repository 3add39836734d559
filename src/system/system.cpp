// What the platforms share: console lines are formatted here and written by
// the platform file, and the settings file is opened from its primitives.
#include "system.h"

#include <cstdarg>
#include <cstdio>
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
