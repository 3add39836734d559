// The process and its files: set-up of the process before anything opens a
// file or a socket (prepareprocess), console output (consoleprint,
// consoleline, consolewrite), the files the program reads and writes
// (openregularfile, createnewfile, fileappend, filesize, filecut,
// filedropwritten, fileclose, fileremove), the clocks (clocknowns,
// clockmonotonicns), the descriptor limit (raisedescriptorlimit), random
// bytes (systemrandom), the capture's writer thread (threadstart,
// threadjoin) and its wake-ups (wakeopen, wakepost, wakewait, wakeclose),
// the watch thread's timed sleep (alarmopen, alarmpost, alarmwait,
// alarmclose), the requests to end the process while records are still to
// be written (holdtermination, taketermination, endfortermination,
// releasetermination), a notice at every such request (noticetermination)
// and the same request made from inside (requesttermination), and the
// working directory and the console's file (changedirectory, consoletofile).
// system.cpp holds what the platforms share; posix.cpp and windows.cpp, one
// of which the build picks, hold the rest, with the primitives of
// openregularfile (fileopenread, fileisregular, filestream) and of
// systemrandom (randomsource).
#ifndef DGRELAY_SYSTEM_H
#define DGRELAY_SYSTEM_H

#include <cstdio>

enum {
    consolelinesize = 1280,  // longest console line: an error text and its words
};

// Makes the process safe from its surroundings, before anything opens a file
// or a socket: opens each closed standard descriptor on the null device (so
// that no socket or file takes its number and gets console lines), keeps a
// lost console reader or a file-size limit from killing the process (they
// become failed writes), and makes console writes to a pipe or a socket
// never wait. Touches the process's descriptors, signals and the console
// state of the platform file.
void prepareprocess(void);

// Formats one console line as printf does and writes it with consolewrite
// (a line longer than consolelinesize is cut). Every line with a variable
// part goes through here.
void consoleprint(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Writes one fixed console line (one of the catalogue's) as it stands.
void consoleline(const char *line);

// Writes length bytes of one console line to standard output in one piece.
// On a pipe or a socket a line that cannot go out at once is dropped whole;
// terminals and files are written as usual. Returns 0, or 1 when dropped.
int consolewrite(const char *text, int length);

// Opens name for reading in binary mode only when it is a regular file (a
// FIFO never makes it wait). Returns the stream, or null.
FILE *openregularfile(const char *name);

// The primitives of openregularfile: opens name for reading in binary mode
// without waiting (a descriptor, or -1); whether the file is a regular one;
// a stream over the file (or null).
int fileopenread(const char *name);
int fileisregular(int file);
FILE *filestream(int file);

// Creates the file name, which must not exist yet, for binary writing at its
// end that others may read meanwhile; a link under that name is never
// followed. Returns its descriptor, or -1 with *exists set when the name was
// taken.
int createnewfile(const char *name, int *exists);

// Appends length bytes to the file made by createnewfile, at its end as it
// is then (so after a truncation from outside too), all of them. Returns 0,
// or 1 when they could not all be written, with *start set to the offset
// where they began (-1 when unknown): what was written of them may remain
// there.
int fileappend(int file, const char *data, int length, long long *start);

// Removes the file name. Returns 0 or 1.
int fileremove(const char *name);

// The file's size in bytes, or -1 when it cannot be told.
long long filesize(int file);

// Cuts the file to length bytes if it is longer; never makes it longer.
// Returns 0 or 1.
int filecut(int file, long long length);

// Cuts off the last written bytes just written through the descriptor
// (standard output included), if the file still ends right after them,
// and writes on from there. Best effort.
void filedropwritten(int file, long long written);

// Closes the file. Returns 0 or 1.
int fileclose(int file);

// The system time in ns since 1970 (UTC), from the most precise clock the
// platform has; 0 when it cannot be read.
long long clocknowns(void);

// A clock in ns that only goes forward, for spans of time.
long long clockmonotonicns(void);

// Raises the limit of open descriptors to the most the process may have.
// Returns the limit then in force, or -1 where there is none to tell.
int raisedescriptorlimit(void);

// Fills length bytes of buffer from the system's random source; should that
// fail, from the clocks and where the process was loaded, which still
// differ run to run. Returns 0, or 1 when the bytes are only of the second
// kind. Its primitive, randomsource, fills them from the system's source
// only: 0, or 1 when it could not fill them all.
int systemrandom(unsigned char *buffer, int length);
int randomsource(unsigned char *buffer, int length);

// Threads of the process's own beside the main one, one in each slot: the
// capture's writer, the metrics endpoint and the watch of the service.
// threadstart runs run() in the thread of slot which and returns 0, or 1
// when it cannot start; the thread starts with the requests to end the
// process (below) held, so that they reach the threads that take them.
// threadjoin waits until run() of that slot has returned.
enum threadslot { capturethread, metricsthread, watchthread, threadslots };
int threadstart(threadslot which, void (*run)(void));
void threadjoin(threadslot which);

// Process-wide counts of wake-ups, one for each of the two threads of the
// capture to sleep on: wakeopen sets both to 0 (returns 0, or 1 when the
// system has none to give); wakepost adds one to a count
// (async-signal-safe); wakewait waits until it has one and takes it, or
// returns early when a signal handler ran in the waiting thread; wakeclose
// gives both back.
enum wakecount { writerwakeups, relaywakeups, wakecounts };
int wakeopen(void);
void wakepost(wakecount which);
void wakewait(wakecount which);
void wakeclose(void);

// Requests to end the process (POSIX: SIGTERM, SIGINT and SIGHUP, each
// unless it was ignored when the program started; Windows: Ctrl-C,
// Ctrl-Break, closing the console, logoff and shutdown), while a thread
// still has records to write:
// - holdtermination: the calling thread, and the threads it starts from
//   then on, leave them to another thread;
// - taketermination: the calling thread takes them; a request then only
//   calls onrequest (which must be async-signal-safe), until
//   endfortermination ends the process as the request would have (it does
//   not return);
// - releasetermination: the calling thread takes them again as they were;
//   a request that came meanwhile ends the process then.
// Process-wide.
void holdtermination(void);
void taketermination(void (*onrequest)(void));
[[noreturn]] void endfortermination(void);
void releasetermination(void);

// Has every request to end the process (as above) call notice first, from
// now on: in the handler of the thread that took the requests, or, while
// none has, in a handler of its own that then ends the process as the
// request would have. notice must be async-signal-safe. A request that was
// ignored when the program started stays ignored. Process-wide; POSIX only
// (Windows: nothing).
void noticetermination(void (*notice)(void));

// Makes the request to end the process that a termination signal or the
// console's Ctrl-C makes, from the calling thread. Windows: tells the
// thread that took the requests, if one has, and returns once it has
// written its records (or after the wait the console's request is given);
// the caller then ends the process. POSIX: SIGTERM to the process, which
// ends it unless SIGTERM was ignored at start.
void requesttermination(void);

// A sleep with a time limit that another thread can cut short, for the
// watch thread: alarmopen makes it ready (0, or 1 when the system has none
// to give); alarmpost wakes the sleeper, or the next sleep at once;
// alarmwait sleeps up to ns nanoseconds and returns 1 when woken (the wake
// is taken), 0 when the time ran out; alarmclose gives it back.
int alarmopen(void);
void alarmpost(void);
int alarmwait(long long ns);
void alarmclose(void);

// Makes dir the working directory. Returns 0, or 1 with the system's
// reason in reason (size bytes).
int changedirectory(const char *dir, char *reason, int size);

// Sends the console lines to the file name from now on, appended at its
// end (created when missing), each line whole as on a file the program
// was started with. Returns 0, or 1 when it cannot be opened (the lines go
// on as before).
int consoletofile(const char *name);

#endif
