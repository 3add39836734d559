// The program's process: the command that starts it, from DGRELAY_COMMAND,
// and a copy of its program for another user (relaycommand, copyprogram);
// its start under the conditions a case sets, its state, its wait status
// and its end (launchoptions, launch, processstate, waitforexit,
// killandreap), and a tracer's (tracerprocess); a pipe for its console
// (consolepipe); and the shell commands a case runs beside it
// (runcommand).
//
// The command is split on spaces ("/path/dgrelay", "wine /path/dgrelay.exe",
// "valgrind --log-file=... /path/dgrelay"), so the same cases run against
// any build.
#ifndef DGRELAY_E2E_PROCESS_H
#define DGRELAY_E2E_PROCESS_H

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using std::chrono::milliseconds;

// Extra conditions for the program's process. It always starts with the
// default action for SIGPIPE and SIGXFSZ (whatever the tests ignore), so
// that the program must deal with them itself; only with
// DGRELAY_E2E_IGNORE_SIGXFSZ=1 in the environment is SIGXFSZ ignored, for a
// program under an emulation layer that cannot do it for itself.
struct launchoptions {
    std::vector<std::string> environment;  // "NAME=value", added or replacing
    long long filesizelimit = -1;           // RLIMIT_FSIZE in bytes, or none
    std::vector<int> closed;                // standard descriptors left closed
    int consolefd = -1;                     // standard output, if not the file
    std::string user;                       // run as this user, when root
    std::vector<std::string> arguments;     // after the command's own words
    long long descriptorlimit = -1;         // RLIMIT_NOFILE soft limit, or none
    long long descriptorhardlimit = -1;     // and its hard limit (-1: as now)
};

// The program's words as the environment gives them; empty when unset.
std::vector<std::string> relaycommand(void);

// Copies the program that command starts into dir, as a file every user
// may run, and makes command start the copy; false when that fails. The
// program is the last word that names an existing file: the command's
// only word, or the one after a launcher and its options ("valgrind
// --log-file=... /path/dgrelay", "wine /path/dgrelay.exe"). A launcher is
// left as it is (one found on PATH is the system's, open to all).
bool copyprogram(std::vector<std::string> *command, const std::string &dir);

// Pointers to the words and a null one after them, as exec takes its
// arguments and its environment; valid while words lives unchanged.
std::vector<char *> execwords(const std::vector<std::string> &words);

// A user's ids and home directory.
struct userids {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};
// Looks up the user name; false when there is no such user.
bool lookupuser(const std::string &name, userids *ids);

// Starts command in workdir with stdin /dev/null, stdout to consolepath and
// stderr to errorpath, changed as options say. Returns the pid, or -1. The
// working directory and the output files are opened before the user
// changes, so they need not be open to that user.
pid_t launch(const std::vector<std::string> &command, const std::string &workdir,
             const std::string &consolepath, const std::string &errorpath,
             const launchoptions &options);
// The scheduler state of pid as /proc/PID/stat gives it ('R' running, 'S'
// sleeping, 'T' stopped, ...), or 0 when it has none.
char processstate(pid_t pid);
// Waits until every thread of pid but its first (the capture's writer, in
// the program) has been asleep, without running, for a while: then what it
// had to write is written. True at once for a process with one thread;
// false when that does not come within limit.
bool waitforotherthreadsidle(pid_t pid, milliseconds limit);
// Waits for pid to end; its wait status, or none within limit.
std::optional<int> waitforexit(pid_t pid, milliseconds limit);
// Kills pid with SIGKILL and reaps it.
void killandreap(pid_t pid);

// A tracer (strace) that a case started, ended (SIGTERM, so that it detaches and
// writes out what it traced) when the case is done with it, also when the
// case fails.
class tracerprocess {
public:
    explicit tracerprocess(pid_t pid) : pid(pid) {}
    tracerprocess(const tracerprocess &) = delete;
    tracerprocess &operator=(const tracerprocess &) = delete;
    ~tracerprocess()
    {
        if (!end())
            killandreap(pid);
    }

    // Whether it has ended by itself (then it is reaped).
    bool gone()
    {
        if (pid <= 0 || !waitforexit(pid, milliseconds(0)))
            return pid <= 0;
        pid = -1;
        return true;
    }

    // Asks it to end and reaps it; false when it did not end in time.
    bool end()
    {
        if (pid <= 0)
            return true;
        kill(pid, SIGTERM);
        if (!waitforexit(pid, milliseconds(5000)))
            return false;
        pid = -1;
        return true;
    }

private:
    pid_t pid;
};

// A pipe for the program's standard output whose ends are not inherited by
// the program (it gets the write end through dup2). Both ends close with it.
struct consolepipe {
    int read = -1;
    int write = -1;

    consolepipe();
    ~consolepipe();
    consolepipe(const consolepipe &) = delete;
    consolepipe &operator=(const consolepipe &) = delete;

    void closeread();
    void closewrite();
    // Everything queued in the pipe now, without waiting.
    std::string drain();
};

// Runs a shell command line (in the calling thread's network namespace);
// true when it exits with 0. Its output goes to the test's standard error.
bool runcommand(const std::string &line);

}  // namespace e2e

#endif
