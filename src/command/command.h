// The command line: what the arguments ask for (commandline, parsecommand),
// the usage and version texts and what was wrong with a refused line
// (printusage, printversion, printproblem), and the settings check that
// --check runs (runcheck). Without arguments the program relays.
#ifndef DGRELAY_COMMAND_H
#define DGRELAY_COMMAND_H

#include "../net/net.h"

#include <cstdio>

// What the arguments ask for.
enum commandkind {
    commandrun,      // no argument: relay
    commandhelp,     // --help
    commandversion,  // --version
    commandcheck,    // --check
    commandbad,      // anything else: what was wrong, on standard error
};

enum {
    problemsize = 512,  // the text that says what was wrong with the line
};

enum {
    exitsuccess = 0,  // --help, --version, a check that passed
    exitended = 1,    // a relay that ended by itself, a check that failed
    exitusage = 2,    // arguments that are not understood
};

// What the command line asks for, with the options of a run.
struct commandline {
    commandkind kind;
    int sessions;     // --sessions: a session per client
    int idleseconds;  // --idle SECONDS
    int maxsessions;  // --max-sessions N
    int reuseport;    // --reuseport: other processes may serve the port too
    const char *bindaddress;  // --bind ADDRESS, an IPv4 or IPv6 address (a
                              // word of argv); null: all IPv4 interfaces
    int metrics;              // --metrics [ADDRESS:]PORT: the endpoint is on
    destination metricsendpoint;  // its address (127.0.0.1 when none is given)
    int statsseconds;         // --stats SECONDS (0: no statistics line)
    int service;              // --service: run under the Windows Service
                              // Control Manager
    const char *directory;    // --directory DIR: the working directory (a
                              // word of argv); null: as started (with
                              // --service: the program's own folder)
    char problem[problemsize];  // commandbad: what was wrong, without the
                                // program's name
};

// What argv asks for, into *line. Reads nothing else but, for a --bind
// address with a zone, the host's interface names.
void parsecommand(int argc, char **argv, commandline *line);

// Writes the usage to the stream.
void printusage(FILE *to);

// Writes what was wrong with a refused command line, and where the usage
// is, to standard error.
void printproblem(const commandline *line);

// Writes the program's name and version to standard output.
void printversion(void);

// Reads Varnok.txt as a run would, prints each problem with its line and
// what was expected (an address that is malformed or a name that does not
// resolve too), the settings a run would use with where each came from,
// the addresses each host name resolved to, tries to bind the local port
// on bindtext (null: all IPv4 interfaces) and lets it go at once (shared
// as --reuseport shares it when sharedport is nonzero), and checks the
// destinations; binds nothing for longer and sends nothing. Fills settings
// and the looked-up destinations. Returns exitsuccess when a run would
// start with the file's settings, else exitended.
int runcheck(int sharedport, const char *bindtext);

#endif
