// The relay fixture: the settings file (relaysettings, settingsfiletext);
// the fixture of every case (relaytest), which runs the program as a black
// box in a fresh working directory, plays its client and its two
// destinations, reads its console, passes datagrams through it (request,
// answer, exchange) and reads its spy file; and the fixtures built on it:
// a relay that records (spytest), a run started with one exchange
// (batchtest), a small disk for the working directory (edgetest), a
// network namespace of its own (networktest), and the built-in settings on
// the fixed ports (builtindefaults).
#ifndef DGRELAY_E2E_RELAYFIXTURE_H
#define DGRELAY_E2E_RELAYFIXTURE_H

#include "expectedlines.h"
#include "files.h"
#include "gaps.h"
#include "namespaces.h"
#include "peers.h"
#include "portlock.h"
#include "process.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace e2e {

// Generous limits, as those of the peers.
const milliseconds startuplimit(60000);  // until the local port is bound
const milliseconds exitlimit(20000);     // the program ending by itself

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

// The arguments of a run: --bind bind when it is set (null: none, the
// local port on all IPv4 interfaces), then extra.
std::vector<std::string> runarguments(const char *bind, const std::vector<std::string> &extra = {});

// Whether a request must reach the secondary as well as the primary.
enum copying { nocopy, withcopy };

// The datagram with which endrun and endonewayrun end a run.
const bytes enddatagram = {'e', 'n', 'd', '\n'};

// The fixture: a temporary directory per test holding the console output
// files and the program's working directory "run"; a primary and a
// secondary peer; the settings to write. TearDown kills the program and
// removes the directory, whatever the test did. Under valgrind it skips
// every case not marked with ENDSBYITSELF, and everywhere it fails a
// passing case whose mark is wrong: a marked case whose relay was not seen
// to end by itself, or an unmarked one whose relay was.
class relaytest : public ::testing::Test {
protected:
    std::string rootdir;     // the test's own temporary directory
    std::string workdir;     // the program's working directory
    std::string consolepath; // its standard output
    std::string errorpath;   // its standard error
    udppeer primary;
    udppeer secondary;
    int localport = 0;       // the port the program binds and the client sends to
    relaysettings settings;  // points at primary, secondary and localport
    launchoptions options;
    pid_t pid = -1;
    int exitstatus = -1;     // wait status once the program has ended by itself

    void SetUp() override;
    void TearDown() override;

    // Writes settings into workdir/Varnok.txt (or the given text).
    void writesettings();
    void writesettings(const std::string &text);
    // The command that starts the program. For a run as another user it
    // starts a copy in a directory open to every user beside the working
    // directory, as the build tree may lie where that user cannot go (a
    // clone in root's home or in a mktemp -d directory, both mode 0700).
    // Fails the test when there is none.
    void programcommand(std::vector<std::string> *command);
    // Starts the program under strace, which holds each of its setsockopt
    // calls for 150 ms, so that what comes before or after the socket
    // options shows; with the options and into the files of a startrelay.
    // Returns strace's PID (the program is its child), or fails the test.
    void launchwithslowoptions(pid_t *tracer);
    // Sets pid to the child of the tracer started by launchwithslowoptions
    // that holds localport (strace forks children of its own to try the
    // system's tracing first), so the fixture ends the program by its PID.
    // Fails the test when strace ends or no child binds the port.
    void findtracedprogram(pid_t tracer, tracerprocess *tracerend);
    // Starts the program and waits until it has bound port (localport by
    // default). Fails the test when it does not come up.
    void startrelay(int port = 0);
    // Starts the program without waiting for any port: for settings whose
    // local port the test cannot know. Fails the test when it cannot start.
    void launchrelay();
    // With a capture, waits until the program's capture writer has written
    // all it was given (and printed its lines): the writer runs in a thread
    // of its own, a little behind the datagrams passed on.
    void settlecapture() const;
    // The console output so far, with each CR LF read as LF (settled).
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
    // The program's scheduler state (see processstate), or 0 when it has
    // none.
    char relaystate();
    // Waits for the program to end and expects exit status 1.
    void expectexitone();
    // Ends the run the way a run ends by itself when its primary goes away,
    // and expects exit status 1: the primary's socket is closed, client
    // sends enddatagram, the relay records it (with a capture) and passes it
    // on (withcopy: the secondary must get it, and it is taken from the
    // secondary's queue), the system refuses it at the closed port, and the
    // relay, reading replies, meets the refusal: primaryrefused, then
    // clienterror. For runs that read replies (noreply 0) only: a one-way
    // run reads nothing that could fail (see networktest::endonewayrun).
    // Skips the case under Wine, which never reports the refusal to the
    // program.
    void endrun(udppeer &client, copying copy = nocopy);

    // One exchange through the relay, in its two steps. request sends
    // payload from client to localport and waits until the primary (and,
    // withcopy, the secondary) has it unchanged and, with a capture, the
    // capture's writer has settled: by then the relay has recorded it, or
    // failed to. answer sends payload from the primary to
    // the latest sender and waits until client has it unchanged. exchange
    // does both, with a request and an answer made from seed. Each fails
    // the test otherwise.
    void request(udppeer &client, const bytes &payload, copying copy = nocopy);
    void answer(udppeer &client, const bytes &payload);
    void exchange(udppeer &client, unsigned seed, copying copy = nocopy);

    // The name of the one text capture (spy_*.txt) in the working
    // directory; fails the test unless its pcap file is there beside it
    // and nothing else is named spy_.
    std::string onlyspyfile();
    // The content of that file (empty when there is none).
    std::string spycontent();
    // Waits until the one text capture, with its pcap file beside it,
    // holds exactly text; true if it does.
    bool waitforcapture(const std::string &text);
};

// A relay that records in the spy file, with the local time in UTC.
class spytest : public relaytest {
protected:
    void SetUp() override;
};

// A relay test that starts the run with one exchange, so that the primary
// knows where to answer.
class batchtest : public relaytest {
protected:
    udppeer client;

    // Writes the settings, starts the program and sends it the first
    // datagram, which must reach the primary (and the secondary, unless
    // nosecondary is set).
    void startrun();
    // Expects exactly these datagrams at peer, in order, and nothing more.
    void expectonly(udppeer &peer, const std::vector<bytes> &expected, const char *who);
};

// A fixture whose working directory can be a small file system of its own,
// so that the spy file meets a full disk.
class edgetest : public relaytest {
protected:
    bool mounted = false;

    void TearDown() override;
    // Mounts a tmpfs of kib KiB on the working directory (before the
    // settings are written). Skips the test where that is not allowed.
    void smalldisk(int kib);
};

// A relay test in a network namespace of its own: the program, its peers
// and the firewall rules the test sets all live there and go with it.
// Skipped without root or nft, and under Wine.
class networktest : public privatenetwork, public relaytest {
protected:
    void SetUp() override;
    // Ends a one-way run (noreply set) by itself and expects exit status 1.
    // Such a run reads nothing from its destinations, so no refusal ends
    // it; what does is a send that fails on every try, as when the route to
    // the primary is gone: a firewall rule of the namespace drops on the way
    // out whatever goes to the primary's port, so that the system fails
    // each send at once, then client sends enddatagram. The relay records it
    // (with a capture), fails to pass it on (sendfailed, then clienterror),
    // and the secondary does not get it.
    void endonewayrun(udppeer &client);
};

// The program with its built-in settings, on the fixed ports, which it
// holds under their lock: localport is fixedlocalport, and the primary and
// the secondary peers listen on the built-in destination ports.
class builtindefaults : public relaytest {
protected:
    std::optional<fixedportslock> lock;

    void SetUp() override;
    void TearDown() override;
};

}  // namespace e2e

#endif
