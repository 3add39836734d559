// The spy file: every datagram the relay receives, in order of reception,
// as raw bytes or as hex text. Each datagram is formatted whole in memory
// and written in one piece, so the file only ever holds whole datagrams.
#include "capture.h"

#include "../messages/messages.h"
#include "../settings/settings.h"
#include "../system/system.h"

#include <ctime>

// Process-wide state of the spy file.
int spyfile = -1;
// timestamp: the text timestampstr returns.
// spyrecord: one datagram in the file's form.
// spycutat: where a datagram began whose failed write may have left part
// of it behind, which could not be cut off yet; -1 when nothing is left.
// Each datagram goes at the file's end as it is, so a truncation from
// outside (logrotate's copytruncate) leaves no gap.
static char timestamp[timestampsize];
static char spyrecord[spyrecordsize];
static long long spycutat = -1;

// The name used when the local time cannot be had.
static const char notimename[] = "notime";
static const char hexdigits[] = "0123456789abcdef";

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
        if (spyfile >= 0) {
            spycutat = -1;
            return 0;
        }
        if (!exists)
            break;
    }
    consoleline(msgspycreatefailed);
    return 1;
}

int formatspydata(const char *data, int length, int raw, char *record)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data);
    char *out = record;
    if (raw) {
        // The file is binary on every platform; a line feed is stored as
        // carriage return and line feed, the same bytes everywhere.
        for (int i = 0; i < length; i++) {
            if (bytes[i] == '\n')
                *out++ = '\r';
            *out++ = static_cast<char>(bytes[i]);
        }
    } else {
        for (int i = 0; i < length; i++) {
            out[0] = hexdigits[bytes[i] >> 4];
            out[1] = hexdigits[bytes[i] & 0x0f];
            out[2] = ' ';
            out += 3;
        }
    }
    return static_cast<int>(out - record);
}

void writespydata(const char *data, int length)
{
    if (length > maxdatagramsize)
        length = maxdatagramsize;
    int n = formatspydata(data, length, settings.rawspyfile, spyrecord);
    // What a failed write left behind must go before the next datagram can
    // follow the last whole one.
    if (spycutat >= 0 && filecut(spyfile, spycutat) == 0)
        spycutat = -1;
    long long start = -1;
    if (spycutat < 0) {
        if (fileappend(spyfile, spyrecord, n, &start) == 0)
            return;
        // Disk full, size limit or I/O error: the datagram is left out whole.
        if (start >= 0 && filecut(spyfile, start) != 0)
            spycutat = start;
    }
    consoleline(msgspywritefailed);
}

void closespyfile(void)
{
    if (spyfile >= 0)
        fileclose(spyfile);
    spyfile = -1;
    spycutat = -1;
}
