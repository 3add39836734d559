// The spy file: every datagram the relay receives, in order of reception,
// as raw bytes or as hex text, flushed after each datagram.
#include "relay.h"

#include "../settings/settings.h"

#include <ctime>

// Process-wide state of the spy file.
FILE *spyfile = nullptr;
// timestamp: the text timestampstr returns.
static char timestamp[timestampsize];
// spybuffer: the spy file's stream buffer, given at open so that the first
// write allocates nothing; it holds a whole datagram in hex form (3 × 2048),
// so each datagram reaches the file in one write at its flush.
static char spybuffer[spybuffersize];

// The name used when the local time cannot be had.
static const char notimename[] = "notime";

const char *timestampstr(void)
{
    time_t now = time(nullptr);
    struct tm *local = localtime(&now);
    if (local == nullptr)
        return nullptr;
    // No locale is ever set, so the names are the classic English ones.
    if (strftime(timestamp, sizeof timestamp, "%a_%b_%d_%Hh%Mmin%Ssec_%Y",
                 local) == 0)
        return nullptr;
    return timestamp;
}

int openspyfile(void)
{
    const char *stamp = timestampstr();
    if (stamp == nullptr)
        stamp = notimename;
    char name[spynamesize];
    // A file that already has the name (a run that started in the same
    // second, or anything else) is never emptied or written through: take
    // the first free of spy_<time>.txt, spy_<time>_2.txt, ...
    for (int attempt = 1; attempt <= spynametries; attempt++) {
        if (attempt == 1)
            snprintf(name, sizeof name, "spy_%s.txt", stamp);
        else
            snprintf(name, sizeof name, "spy_%s_%d.txt", stamp, attempt);
        int exists = 0;
        spyfile = createnewfile(name, &exists);
        if (spyfile != nullptr) {
            setvbuf(spyfile, spybuffer, _IOFBF, sizeof spybuffer);
            return 0;
        }
        if (!exists)
            break;
    }
    printf("Unable to create spy file.\n");
    return 1;
}

void writespydata(const char *data, int length)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data);
    for (int i = 0; i < length; i++) {
        if (settings.rawspyfile) {
            // The file is binary on every platform; a line feed is stored
            // as carriage return and line feed, the same bytes everywhere.
            int failed = bytes[i] == '\n' && fputc('\r', spyfile) == EOF;
            if (fputc(bytes[i], spyfile) == EOF || failed)
                printf("fputc() failed.\n");
        } else if (fprintf(spyfile, "%02x ", bytes[i]) <= 0) {
            printf("fprintf() failed.\n");
        }
    }
    if (fflush(spyfile) != 0)
        printf("fflush() failed.\n");
}

void closespyfile(void)
{
    if (spyfile != nullptr)
        fclose(spyfile);
    spyfile = nullptr;
}
