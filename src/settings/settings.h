// The run settings: the record (settings), its built-in defaults
// (setdefaults), and the reader of the settings file "Varnok.txt" that
// overrides them (loadsettings, loadsettingsquietly, readsettings,
// readvalidline, readline, and the number conversion parseint32), with
// what it found line by line (settingsfound, settingnames).
#ifndef DGRELAY_SETTINGS_H
#define DGRELAY_SETTINGS_H

#include <cstdio>

enum {
    settingtextsize = 256,  // a text setting: at most 255 characters and a zero
    linebuffersize = 256,   // the settings file's one line buffer
    settingcount = 10,      // the settings, one line of the file each
};

// The settings that name addresses and ports, by their place in the
// file's order (settingnames, settingsfound).
enum settingplace {
    localportplace = 5,
    primaryaddrplace = 6,
    primaryportplace = 7,
    secondaryaddrplace = 8,
    secondaryportplace = 9,
};

// What was wrong with a setting's line, as bits.
enum settingproblem {
    problemnone = 0,
    problemmissing = 1,     // no line was left for it
    problemunparsable = 2,  // its line did not give a value
};

// What reading the settings file found, setting by setting in the file's
// order, for the settings check.
struct settingsreport {
    int filefound;                // the file was there and was read
    int line[settingcount];       // the file's line the value came from;
                                  // 0: the built-in default
    int problems[settingcount];   // settingproblem bits
    int badline[settingcount];    // the line that did not parse; 0: none
    char badtext[settingcount][linebuffersize];  // that line, without its
                                                 // line end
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
// settingsfound: what the last reading of the file found.
// settingnames: the settings' names, in the file's order.
extern settingsrecord settings;
extern settingsreport settingsfound;
extern const char *const settingnames[settingcount];

// Resets settings to the defaults, then reads "Varnok.txt" from the working
// directory over them, printing what is wrong with it. Fills settingsfound.
// Returns 0.
int loadsettings(void);

// loadsettings without its console lines, for the settings check, which
// prints settingsfound its own way. Returns 0.
int loadsettingsquietly(void);

// Resets settings to the built-in defaults.
void setdefaults(void);

// Reads the ten settings lines from an open stream over settings, printing
// "Invalid configuration file.\n" for each missing or bad one (unless the
// reading is quiet), and fills settingsfound. Returns the number of those
// lines. Does not close the stream.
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
