// The settings record, its defaults and the settings file reader.
#include "settings.h"

#include "../messages/messages.h"
#include "../system/system.h"

#include <climits>
#include <cstring>

// Process-wide state of the settings.
settingsrecord settings;
settingsreport settingsfound;
const char *const settingnames[settingcount] = {
    "noreply",  "nosecondary", "usespyfile",    "rawspyfile",    "timeoutms",
    "localport", "primaryaddr", "primaryport", "secondaryaddr", "secondaryport"};
// linesdone: the line feeds read from the settings file so far.
// lastline: the line of the file that the last readline began on.
// quiet: the reading prints nothing.
static int linesdone;
static int lastline;
static int quiet;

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
    int startline = linesdone + 1;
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
        if (c == '\n') {
            linesdone++;
            break;
        }
    }
    if (n == 0 || ferror(file))
        return nullptr;
    buffer[n] = '\0';
    lastline = startline;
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
    linesdone = 0;
    lastline = 0;
    int messages = 0;
    for (int i = 0; i < numbercount + textcount; i++) {
        settingsfound.problems[i] = problemnone;
        if (readvalidline(file, line, linebuffersize) == nullptr) {
            if (!quiet)
                consoleline(msginvalidsettings);
            messages++;
            settingsfound.problems[i] |= problemmissing;
        }
        int parsed = i < numbercount ? parseint32(line, numbers[i])
                                     : parseword(line, texts[i - numbercount]);
        settingsfound.badline[i] = parsed ? 0 : lastline;
        settingsfound.line[i] = parsed ? lastline : 0;
        settingsfound.badtext[i][0] = '\0';
        if (!parsed) {
            // The line as it stands, without its line end, for the check.
            size_t n = strcspn(line, "\r\n");
            memcpy(settingsfound.badtext[i], line, n);
            settingsfound.badtext[i][n] = '\0';
            if (!quiet)
                consoleline(msginvalidsettings);
            messages++;
            settingsfound.problems[i] |= problemunparsable;
        }
    }
    return messages;
}

// The settings file over the defaults; quiet or not, as loadsettings and
// loadsettingsquietly ask.
static int readsettingsfile(int quietly)
{
    setdefaults();
    memset(&settingsfound, 0, sizeof settingsfound);
    quiet = quietly;
    // Binary, so that line ends read the same on every platform: readline
    // drops the carriage return of a CR LF pair itself. Anything but a
    // regular file (a directory, a FIFO that would wait for a writer) counts
    // as no file.
    FILE *file = openregularfile(settingsfilename);
    if (file == nullptr) {
        if (!quiet)
            consoleline(msgnosettingsfile);
        quiet = 0;
        return 0;
    }
    settingsfound.filefound = 1;
    readsettings(file);
    if (fclose(file) != 0 && !quiet)
        consoleline(msgfclosefailed);
    quiet = 0;
    return 0;
}

int loadsettings(void)
{
    return readsettingsfile(0);
}

int loadsettingsquietly(void)
{
    return readsettingsfile(1);
}
