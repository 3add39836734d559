// End-to-end test fixture for dgrelay: runs the program as a black box in a
// fresh working directory, plays its client and its two destinations with
// UDP sockets on 127.0.0.1, and reads its console output from a file.
//
// The program is started with the command in the environment variable
// DGRELAY_COMMAND, split on spaces (for example "/path/dgrelay" or
// "wine /path/dgrelay.exe"), so the same tests run against any build.
#ifndef DGRELAY_E2EFIXTURE_H
#define DGRELAY_E2EFIXTURE_H

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using bytes = std::vector<unsigned char>;
using std::chrono::milliseconds;

// Generous limits: they only bound how long a broken program can hang a
// test, and leave room for a slow start (Wine) or a sanitizer build.
const milliseconds startuplimit(60000);  // until the local port is bound
const milliseconds arrivallimit(10000);  // one datagram or console line
const milliseconds exitlimit(20000);     // the program ending by itself
const milliseconds quietperiod(200);     // grace before "nothing arrived"
const milliseconds portreleaselimit(60000);  // a killed program's port freed

const int largestdatagram = 2048;  // the largest payload the relay passes

// The ten positional settings of Varnok.txt, as texts so a test can also
// write values that are not numbers.
struct relaysettings {
    std::string noreply = "0";
    std::string nosecondary = "0";
    std::string usespyfile = "0";
    std::string rawspyfile = "0";
    std::string timeoutms = "0";
    std::string localport;
    std::string primaryaddr = "127.0.0.1";
    std::string primaryport;
    std::string secondaryaddr = "127.0.0.1";
    std::string secondaryport;
};

// The settings file text: the ten values, one a line, in their order.
std::string settingsfiletext(const relaysettings &s);

// A payload of length bytes, all byte values, different for each seed.
bytes patternbytes(std::size_t length, unsigned seed);
// The bytes of a text, without a terminating zero.
bytes textbytes(const std::string &text);
// Bytes as "00 ab 10" for failure messages (the first few only).
std::string hexdump(const bytes &data);

// The capture of one datagram as the spy file holds it: hex text, or the
// raw bytes with each line feed stored as carriage return and line feed.
std::string captured(const bytes &data, bool raw);
// Whether file is made of whole captures of the sent datagrams (sent[i]
// is datagram i as captured gives it), in order, each one there or not at
// all; which ones are there goes to *held.
bool wholedatagrams(const std::string &file, const std::vector<std::string> &sent,
                    std::vector<bool> *held);

// A free UDP port on all IPv4 interfaces, found by binding port 0.
int freeudpport(void);
// Whether someone holds UDP port on all interfaces: binding 0.0.0.0:port
// without SO_REUSEADDR fails with EADDRINUSE.
bool udpportbound(int port);
// Waits until nobody holds UDP port on all interfaces; true if so within
// limit. A run killed just before (under Wine, whose server closes the
// sockets of a killed program a moment later) may still hold it briefly.
bool waitforfreeport(int port, milliseconds limit = arrivallimit);
// A port on 127.0.0.1 where nothing listens (bound once, then released).
int unusedudpport(void);

// One datagram as a peer received it.
struct datagram {
    bytes payload;
    std::uint16_t sourceport = 0;
    std::int64_t kerneltimens = 0;  // when the kernel queued it
};

// A UDP socket bound to 127.0.0.1 (port 0: any free port), closed with it.
// It remembers the source of the last datagram so it can answer it.
struct udppeer {
    int fd = -1;
    int port = 0;
    bool haslast = false;
    std::uint16_t lastport = 0;

    explicit udppeer(int bindport = 0);
    ~udppeer();
    udppeer(const udppeer &) = delete;
    udppeer &operator=(const udppeer &) = delete;

    // Sends one datagram to 127.0.0.1:toport; true when the kernel took it.
    bool sendto(int toport, const bytes &payload);
    // Answers the source of the last received datagram.
    bool reply(const bytes &payload);
    // The next datagram, or none within limit.
    std::optional<datagram> receive(milliseconds limit = arrivallimit);
    // Whether a datagram is queued now or arrives within grace.
    bool pending(milliseconds grace = quietperiod);
};

// One exchange through a running relay: a request from client to toport
// must reach the primary (and its copy the secondary, when given), and the
// primary's answer must reach the client. Fails the test otherwise.
void exchange(udppeer &client, int toport, udppeer &primary, udppeer *secondary,
              unsigned seed);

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

// Starts command in workdir with stdin /dev/null, stdout to consolepath and
// stderr to errorpath, changed as options say. Returns the pid, or -1.
pid_t launch(const std::vector<std::string> &command, const std::string &workdir,
             const std::string &consolepath, const std::string &errorpath,
             const launchoptions &options);
// Waits for pid to end; its wait status, or none within limit.
std::optional<int> waitforexit(pid_t pid, milliseconds limit);
// Kills pid with SIGKILL and reaps it.
void killandreap(pid_t pid);

// The whole content of a file, or empty when it cannot be read.
std::string readfile(const std::string &path);
bool writefile(const std::string &path, const std::string &text);
// The names in a directory (not "." and "..") that start with prefix.
std::vector<std::string> filenames(const std::string &dir,
                                   const std::string &prefix = "");

// Whether text, cut into lines at '\n', matches the patterns one to one.
// A pattern is a literal line in which "%s" stands for any non-empty text.
// Every line must end with '\n'.
bool linesmatch(const std::string &text, const std::vector<std::string> &patterns);

// Puts the calling thread, and so every process it starts and every socket
// it opens, into a network namespace of its own with its loopback up, from
// construction to destruction. entered is false when that is not allowed
// (not root); the thread then stays where it was.
struct privatenetwork {
    int original = -1;
    bool entered = false;

    privatenetwork();
    ~privatenetwork();
    privatenetwork(const privatenetwork &) = delete;
    privatenetwork &operator=(const privatenetwork &) = delete;
};

// Runs a shell command line (in the calling thread's network namespace);
// true when it exits with 0. Its output goes to the test's standard error.
bool runcommand(const std::string &line);

const int fixedlocalport = 27254;  // the built-in local port

// An exclusive lock on a file in the temporary directory, held while it
// lives, for a run that uses the program's built-in ports 27254 to 27256
// (it is given up only once 27254 is free again, or after portreleaselimit):
// every build's tests on this machine share those ports, so the runs that
// take them wait for one another instead of meeting them taken. The lock
// goes with the process, however that ends. fd is -1 when it was not had.
struct fixedportslock {
    int fd = -1;

    fixedportslock();
    ~fixedportslock();
    fixedportslock(const fixedportslock &) = delete;
    fixedportslock &operator=(const fixedportslock &) = delete;
};

// The fixture: a temporary directory per test holding the console output
// files and the program's working directory "run"; a primary and a
// secondary peer; the settings to write. TearDown kills the program and
// removes the directory, whatever the test did.
class relaytest : public ::testing::Test {
protected:
    std::string rootdir;     // the test's own temporary directory
    std::string workdir;     // the program's working directory
    std::string consolepath; // its standard output
    std::string errorpath;   // its standard error
    udppeer primary;
    udppeer secondary;
    int localport = 0;
    relaysettings settings;  // points at primary, secondary and localport
    launchoptions options;
    pid_t pid = -1;
    int exitstatus = -1;     // wait status once the program has ended

    void SetUp() override;
    void TearDown() override;

    // The command that starts the program. For a run as another user it
    // starts a copy in a directory open to every user beside the working
    // directory, as the build tree may lie where that user cannot go (a
    // clone in root's home or in a mktemp -d directory, both mode 0700).
    // Fails the test when there is none.
    void programcommand(std::vector<std::string> *command);

    // Writes settings into workdir/Varnok.txt (or the given text).
    void writesettings();
    void writesettings(const std::string &text);
    // Starts the program and waits until it has bound port (localport by
    // default). Fails the test when it does not come up.
    void startrelay(int port = 0);
    // Starts the program without waiting for any port: for settings whose
    // local port the test cannot know. Fails the test when it cannot start.
    void launchrelay();
    // The console output so far, with each CR LF read as LF.
    std::string console() const;
    // Waits until the console output contains text; true if it does.
    bool waitforconsole(const std::string &text, milliseconds limit = arrivallimit);
    // Waits for the program to end by itself; true with exitstatus set.
    bool waitforend(milliseconds limit = exitlimit);
    // Whether the program is still running.
    bool running();
    // Ends the program now (SIGKILL) and reaps it.
    void killrelay();
    // Stops the program (SIGSTOP) until resumerelay, so that datagrams sent
    // meanwhile wait in its sockets and it finds them all at once. Fails
    // the test when it does not stop.
    void pauserelay();
    void resumerelay();
    // The program's scheduler state as /proc/PID/stat gives it ('R'
    // running, 'S' sleeping, 'T' stopped, ...), or 0 when it has none.
    char relaystate();
    // Waits for the program to end and expects exit status 1.
    void expectexitone();
    // Sends payload from client to the relay and waits until the primary
    // (and, with copy, the secondary) has it: by then the relay has
    // recorded it, or failed to. Fails the test otherwise.
    void request(udppeer &client, const bytes &payload, bool copy = false);
    // Sends payload from the primary and waits until client has it.
    void answer(udppeer &client, const bytes &payload);
};

}  // namespace e2e

#endif
