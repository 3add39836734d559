// The capture of the relay's traffic in a spy file: every datagram the
// relay receives, in order, as raw bytes or as hex text (openspyfile,
// writespydata, formatspydata, closespyfile, and timestampstr, which names
// the file).
#ifndef DGRELAY_CAPTURE_H
#define DGRELAY_CAPTURE_H

#include "../net/net.h"

enum {
    spynamesize = 260,    // the spy file's name
    timestampsize = 32,   // the time-stamp text; it is always 29 characters
    spynametries = 100,   // names tried before creating the spy file fails
    spyrecordsize = 3 * maxdatagramsize,  // a datagram in the spy file's form:
                                          // 3 characters a byte in hex, 2 at
                                          // most in raw form
};

// Process-wide state of the spy file: its descriptor, open (not -1) from
// openspyfile to closespyfile.
extern int spyfile;

// Creates a new spy file named after the local time; never reuses an
// existing file. Returns 0, or 1 after printing "Unable to create spy file.\n".
int openspyfile(void);

// Appends one datagram (at most maxdatagramsize bytes) to the spy file in
// the form settings.rawspyfile chooses, whole or not at all: when it cannot
// be written whole, the file is cut back to the datagram before it and
// "fflush() failed.\n" printed once. Later datagrams are written again as
// soon as they fit.
void writespydata(const char *data, int length);

// Formats length bytes as the spy file holds them, raw (nonzero) or as hex
// text, into record (room: spyrecordsize). Returns the characters written.
int formatspydata(const char *data, int length, int raw, char *record);

// Closes the spy file.
void closespyfile(void);

// The local time as "%a_%b_%d_%Hh%Mmin%Ssec_%Y" in a process-wide buffer, or
// null when the time cannot be converted or formatted.
const char *timestampstr(void);

#endif
