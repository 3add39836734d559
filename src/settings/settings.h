// The run settings: the record (settings), its built-in defaults
// (setdefaults), and the reader of the settings file "Varnok.txt" that
// overrides them (loadsettings, readsettings, readvalidline, readline, and
// the number conversion parseint32).
#ifndef DGRELAY_SETTINGS_H
#define DGRELAY_SETTINGS_H

#include <cstdio>

enum {
    settingtextsize = 256,  // a text setting: at most 255 characters and a zero
    linebuffersize = 256,   // the settings file's one line buffer
};

struct settingsrecord {
    int noreply;      // nonzero: replies from the primary are never read
    int nosecondary;  // nonzero: no copy goes to the secondary
    int usespyfile;   // nonzero: received traffic is recorded in a spy file
    int rawspyfile;   // nonzero: the spy file holds bytes, zero: hex text
    int timeoutms;    // limit of each relay wait; 0 no wait, negative none
    char localport[settingtextsize];
    char primaryaddr[settingtextsize];
    char primaryport[settingtextsize];
    char secondaryaddr[settingtextsize];
    char secondaryport[settingtextsize];
};

// Process-wide state of the settings.
// settings: written by loadsettings at start-up, read-only afterwards.
extern settingsrecord settings;

// Resets settings to the defaults, then reads "Varnok.txt" from the working
// directory over them, printing what is wrong with it. Returns 0.
int loadsettings(void);

// Resets settings to the built-in defaults.
void setdefaults(void);

// Reads the ten settings lines from an open stream over settings, printing
// "Invalid configuration file.\n" for each missing or bad one. Returns the
// number of those lines printed. Does not close the stream.
int readsettings(FILE *file);

// Reads the next line that is not a comment into buffer. Returns buffer, or
// null at end of file, on a '$' line, or when size is below 2.
char *readvalidline(FILE *file, char *buffer, int size);

// Parses optional white space, an optional sign and decimal digits, limiting
// the number to the signed 32-bit range. Returns 1 and sets *value if there
// was at least one digit, else 0 (*value untouched).
int parseint32(const char *text, int *value);

// Reads one line as fgets does (at most size - 1 characters, line feed
// included), dropping a carriage return that stands right before a line
// feed. Returns buffer, or null when nothing could be read (buffer
// unchanged).
char *readline(FILE *file, char *buffer, int size);

#endif
