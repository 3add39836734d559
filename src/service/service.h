// The service around a run: what the service manager is told (systemd's
// notify socket on Linux: READY=1, STATUS=, WATCHDOG=1, STOPPING=1; the
// Windows Service Control Manager: each state of the service), the watch
// thread that prints the statistics line of --stats, keeps the status up
// to date and pings the watchdog while the relay's loop is alive, the
// working directory of --directory, and the run as a Windows service
// (--service).
//
// service.cpp holds the watch thread and the directory; service_linux.cpp
// and service_windows.cpp, one of which the build picks, what each system's
// service manager is told. Without --stats, $NOTIFY_SOCKET or --service
// none of it changes anything.
#ifndef DGRELAY_SERVICE_SERVICE_H
#define DGRELAY_SERVICE_SERVICE_H

#include "../command/command.h"

// Refuses, in *line, the options of a run as a Windows service that this
// system cannot take: --service on Linux (systemd runs the program as it
// is), --service beside --check anywhere. Leaves any other line as it is.
void serviceadmit(commandline *line);

// Makes dir the working directory (--directory), before Varnok.txt is
// read. Prints msgdirectoryfailed when it cannot. Returns 0 or 1.
int enterdirectory(const char *dir);

// Runs run(line), the program's run, as a Windows service (--service):
// under the Service Control Manager, in the program's own folder or in
// --directory (a relative one from that folder), with the console lines
// appended to dgrelay.log there; each state
// reported, a stop or shutdown ending the run as the console's Ctrl-C
// does (the capture written whole). Returns the exit status of the
// process: run's, or 1 when the program was not started by the Service
// Control Manager (printed). Windows only: serviceadmit refuses --service
// elsewhere.
int servicerun(const commandline *line, int (*run)(const commandline *line));

// The local port is bound: the service manager is told that the relay is
// ready (READY=1; SERVICE_RUNNING), and from now on a request to end the
// process tells it that the relay stops (STOPPING=1).
void servicebound(void);

// Starts the watch thread when statsseconds (--stats, 0: none) or a
// service manager that listens ($NOTIFY_SOCKET) asks for it: the counters'
// line every statsseconds, the status every few seconds and with each
// line, and the watchdog's ping ($WATCHDOG_USEC) while the relay's loop is
// alive. Without either, starts nothing. Returns 0, or 1 when the thread
// could not start (the run goes on without it).
int watchstart(int statsseconds);

// Wakes the watch thread, waits until it has ended and gives back what it
// held. Nothing when none runs.
void watchstop(void);

// The run ends: the service manager is told (STOPPING=1) and what told it
// is given back.
void serviceended(void);

#endif
