// The settings record, its defaults and the settings file reader.
#include "settings.h"

#include "../messages/messages.h"
#include "../system/system.h"

#include <climits>
#include <cstring>

// Process-wide state of the settings.
settingsrecord settings;

static const char settingsfilename[] = "Varnok.txt";

static void settext(char *field, const char *text)
{
    memset(field, 0, settingtextsize);
    strncpy(field, text, settingtextsize - 1);
}

void setdefaults(void)
{
    settings.noreply = 0;
    settings.nosecondary = 0;
    settings.usespyfile = 0;
    settings.rawspyfile = 0;
    settings.timeoutms = 0;
    settext(settings.localport, "27254");
    settext(settings.primaryaddr, "127.0.0.1");
    settext(settings.primaryport, "27255");
    settext(settings.secondaryaddr, "127.0.0.1");
    settext(settings.secondaryport, "27256");
}

char *readline(FILE *file, char *buffer, int size)
{
    if (size < 1)
        return nullptr;
    int n = 0;
    while (n < size - 1) {
        int c = getc(file);
        if (c == EOF)
            break;
        if (c == '\r') {
            // The pair CR LF reads as LF, as a text stream on Windows gives it.
            int next = getc(file);
            if (next == '\n')
                c = '\n';
            else if (next != EOF)
                ungetc(next, file);
        }
        buffer[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    if (n == 0 || ferror(file))
        return nullptr;
    buffer[n] = '\0';
    return buffer;
}

int parseint32(const char *text, int *value)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    // The classic locale's white space, as the C library's conversions skip it.
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    int negative = 0;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (*p < '0' || *p > '9')
        return 0;
    // Accumulate the magnitude, stopping at one past INT_MAX so the sum can
    // neither overflow nor lose the side of the limit it went past.
    long long magnitude = 0;
    const long long cap = static_cast<long long>(INT_MAX) + 1;
    for (; *p >= '0' && *p <= '9'; p++) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > cap)
            magnitude = cap;
    }
    long long result = negative ? -magnitude : magnitude;
    if (result > INT_MAX)
        result = INT_MAX;
    *value = static_cast<int>(result);
    return 1;
}

static int iscomment(const char *line)
{
    return line[0] == '%' || line[0] == '#' || (line[0] == '/' && line[1] == '/');
}

char *readvalidline(FILE *file, char *buffer, int size)
{
    if (size < 2)
        return nullptr;
    char *got;
    // The test looks at the buffer as it stands, so after a failed read it
    // sees the last line that was read.
    do
        got = readline(file, buffer, size);
    while (got != nullptr && iscomment(buffer));
    if (buffer[0] == '$')
        return nullptr;
    return got;
}

// "%255s": the first white-space-delimited word, at most 255 characters.
static int parseword(const char *line, char *field)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(line);
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    size_t n = 0;
    while (p[n] != '\0' && !(p[n] == ' ' || (p[n] >= '\t' && p[n] <= '\r')) &&
           n < settingtextsize - 1)
        n++;
    if (n == 0)
        return 0;
    memset(field, 0, settingtextsize);
    memcpy(field, p, n);
    return 1;
}

int readsettings(FILE *file)
{
    int *numbers[] = {&settings.noreply, &settings.nosecondary,
                      &settings.usespyfile, &settings.rawspyfile,
                      &settings.timeoutms};
    char *texts[] = {settings.localport, settings.primaryaddr,
                     settings.primaryport, settings.secondaryaddr,
                     settings.secondaryport};
    const int numbercount = sizeof numbers / sizeof numbers[0];
    const int textcount = sizeof texts / sizeof texts[0];
    // One buffer for every read: a failed read leaves the previous line in
    // it, and that line is parsed again.
    char line[linebuffersize];
    memset(line, 0, sizeof line);
    int messages = 0;
    for (int i = 0; i < numbercount + textcount; i++) {
        if (readvalidline(file, line, linebuffersize) == nullptr) {
            consoleline(msginvalidsettings);
            messages++;
        }
        int parsed = i < numbercount ? parseint32(line, numbers[i])
                                     : parseword(line, texts[i - numbercount]);
        if (!parsed) {
            consoleline(msginvalidsettings);
            messages++;
        }
    }
    return messages;
}

int loadsettings(void)
{
    setdefaults();
    // Binary, so that line ends read the same on every platform: readline
    // drops the carriage return of a CR LF pair itself. Anything but a
    // regular file (a directory, a FIFO that would wait for a writer) counts
    // as no file.
    FILE *file = openregularfile(settingsfilename);
    if (file == nullptr) {
        consoleline(msgnosettingsfile);
        return 0;
    }
    readsettings(file);
    if (fclose(file) != 0)
        consoleline(msgfclosefailed);
    return 0;
}
