// The pieces of the service that each system's file gives the watch
// thread of service.cpp: the service manager's notify socket, open or not
// (notifyopen, notifysend, notifyclose), and the watchdog's period
// (watchdogns). On Windows there is no such socket: notifyopen says so.
#ifndef DGRELAY_SERVICE_SERVICEPARTS_H
#define DGRELAY_SERVICE_SERVICEPARTS_H

// Opens the socket that $NOTIFY_SOCKET names, the first time it is asked
// (a later call says what the first found). Returns 1 when messages can be
// sent to it, 0 when there is none to send to.
int notifyopen(void);

// Sends one message (length bytes, "READY=1", "STATUS=...") as one
// datagram, without waiting: a message the service manager has no room
// for is lost, the relay never held up. Async-signal-safe; nothing when
// the socket is not open.
void notifysend(const char *text, int length);

// Closes the socket; notifysend sends nothing from then on.
void notifyclose(void);

// The period of the watchdog's ping in ns: half of $WATCHDOG_USEC, when it
// is set and $WATCHDOG_PID is unset or names this process; 0: no
// watchdog.
long long watchdogns(void);

#endif
