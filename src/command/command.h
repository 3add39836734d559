// The command line: what the arguments ask for (parsecommand), the usage and
// version texts (printusage, printversion), and the settings check that
// --check runs (runcheck). Without arguments the program relays.
#ifndef DGRELAY_COMMAND_H
#define DGRELAY_COMMAND_H

#include <cstdio>

// What the arguments ask for.
enum commandkind {
    commandrun,      // no argument: relay
    commandhelp,     // --help
    commandversion,  // --version
    commandcheck,    // --check
    commandbad,      // anything else: the usage on standard error
};

enum {
    exitsuccess = 0,  // --help, --version, a check that passed
    exitended = 1,    // a relay that ended by itself, a check that failed
    exitusage = 2,    // arguments that are not understood
};

// What argv asks for. Reads nothing else.
commandkind parsecommand(int argc, char **argv);

// Writes the usage to the stream.
void printusage(FILE *to);

// Writes the program's name and version to standard output.
void printversion(void);

// Reads Varnok.txt as a run would, prints each problem with its line and
// what was expected, the settings a run would use with where each came
// from, tries to bind the local port (and lets it go at once) and checks
// the destinations; binds nothing for longer and sends nothing. Fills
// settings. Returns exitsuccess when a run would start with the file's
// settings, else exitended.
int runcheck(void);

#endif
