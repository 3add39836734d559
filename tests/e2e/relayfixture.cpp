// The relay fixture and the fixtures built on it.
#include "relayfixture.h"

#include "pcapfile.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

namespace e2e {

namespace {

using clock = std::chrono::steady_clock;

// The pause between two looks in startrelay, waitforconsole and waitforcapture; pauserelay and
// findtracedprogram have shorter pauses of their own, as they wait for briefer moments.
const milliseconds pollstep(10);
// Starts that are tried when the program could not bind its port: the probe
// in udpportbound holds the port for a moment and may be what it met.
const int launchattempts = 3;
// The payload sizes of exchange.
const std::size_t exchangerequestsize = 40;
// Differs from the request's size, so a request that came back to the client could not compare
// equal to the answer expected there.
const std::size_t exchangeanswersize = 30;

}  // namespace

std::vector<std::string> runarguments(const char *bind, const std::vector<std::string> &extra)
{
    std::vector<std::string> arguments;
    if (bind != nullptr)
        arguments = {"--bind", bind};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

// The values have no names in the file, so their order alone gives them meaning. Nothing is
// checked or escaped: an empty value leaves an empty line and keeps the later ones in place, while
// a value holding a line break would shift them.
std::string settingsfiletext(const relaysettings &s)
{
    return s.noreply + "\n" + s.nosecondary + "\n" + s.usespyfile + "\n" +
           s.rawspyfile + "\n" + s.timeoutms + "\n" + s.localport + "\n" +
           s.primaryaddr + "\n" + s.primaryport + "\n" + s.secondaryaddr +
           "\n" + s.secondaryport + "\n";
}

// The checks that can skip the case come before anything is created. rootdir stays empty until
// mkdtemp has succeeded, and TearDown takes an empty rootdir to mean that there are no files to
// show or remove.
void relaytest::SetUp()
{
    std::string unknown;
    ASSERT_TRUE(underwordsknown(&unknown))
        << "DGRELAY_UNDER holds words other than wine, valgrind and qemu: " << unknown;
    if (runningunder(valgrind) && !endsbyitself(typeid(*this)))
        SKIPGAP(valgrind, "under valgrind only runs whose relay ends by itself are checked: "
                          "a relay killed at the end of a case leaves no summary");
    std::string base = std::filesystem::temp_directory_path().string() + "/dgrelay-e2e-XXXXXX";
    // mkdtemp replaces the X's in the buffer it is given, so it needs a writable copy with its own
    // terminating null.
    std::vector<char> name(base.begin(), base.end());
    name.push_back('\0');
    ASSERT_NE(mkdtemp(name.data()), nullptr) << "cannot create a temporary directory";
    rootdir = name.data();
    workdir = rootdir + "/run";
    consolepath = rootdir + "/console.txt";
    errorpath = rootdir + "/stderr.txt";
    ASSERT_EQ(mkdir(workdir.c_str(), 0755), 0);
    ASSERT_GT(primary.port, 0) << "cannot bind the primary's socket";
    ASSERT_GT(secondary.port, 0) << "cannot bind the secondary's socket";
    localport = freeudpport();
    ASSERT_GT(localport, 0);
    // settings holds the ports as separate texts: giving localport or a peer another port after
    // this does not change what writesettings writes.
    settings.localport = std::to_string(localport);
    settings.primaryport = std::to_string(primary.port);
    settings.secondaryport = std::to_string(secondary.port);
}

void relaytest::TearDown()
{
    // The mark says what the case does: it must be true, or valgrind would
    // check a run that never ends by itself, or miss one that does.
    if (!HasFailure() && !IsSkipped()) {
        // exitstatus is set only by waitforend, directly or through running. A relay that has
        // ended without the case having waited for it or asked counts here as not ended.
        bool ended = exitstatus != -1;
        if (endsbyitself(typeid(*this)) && !ended)
            ADD_FAILURE() << "the case is marked ENDSBYITSELF, but its relay did not end by itself";
        if (!endsbyitself(typeid(*this)) && ended)
            ADD_FAILURE() << "the relay ended by itself: mark the case ENDSBYITSELF, so that it "
                             "runs under valgrind";
    }
    // The relay goes before its files are read and removed, so it can neither add output nor
    // create files meanwhile. A wrong mark reported above also counts as a failure and brings the
    // output below with it.
    killrelay();
    if (HasFailure() && !rootdir.empty()) {
        std::string text = readfile(consolepath);
        std::string errors = readfile(errorpath);
        ADD_FAILURE() << "console output of the program:\n" << text
                      << "standard error of the program:\n" << errors.substr(0, 4000);
    }
    if (!rootdir.empty()) {
        std::error_code ignored;
        // A case may have taken permissions away from the working directory; without them a user
        // other than root could not empty it. Errors of the removal are dropped, so they do not
        // fail the case.
        chmod(workdir.c_str(), 0755);
        std::filesystem::remove_all(rootdir, ignored);
    }
}

void relaytest::writesettings()
{
    writesettings(settingsfiletext(settings));
}

void relaytest::writesettings(const std::string &text)
{
    ASSERT_TRUE(writefile(workdir + "/Varnok.txt", text));
}

void relaytest::launchwithslowoptions(pid_t *tracer)
{
    *tracer = -1;
    std::vector<std::string> command;
    ASSERT_NO_FATAL_FAILURE(programcommand(&command));
    // With -f strace follows the processes and threads the program starts, and -o keeps the trace
    // itself out of errorpath. The delay is in microseconds. Only the tracer's PID is set here:
    // until findtracedprogram sets pid, running says false and killrelay does nothing.
    std::vector<std::string> traced = {"strace", "-f", "-qq", "-o", "/dev/null",
                                       "-e", "trace=setsockopt",
                                       "-e", "inject=setsockopt:delay_enter=150000"};
    traced.insert(traced.end(), command.begin(), command.end());
    *tracer = launch(traced, workdir, consolepath, errorpath, options);
    ASSERT_GT(*tracer, 0) << "strace did not start";
}

void relaytest::findtracedprogram(pid_t tracer, tracerprocess *tracerend)
{
    // Linux lists the children by the thread that made them, and a process's first thread has the
    // process's own number: for tracer 4100 this is /proc/4100/task/4100/children.
    const std::string children = "/proc/" + std::to_string(tracer) + "/task/" +
                                 std::to_string(tracer) + "/children";
    // The pauses alone add up to 20000 times 200 microseconds, 4 seconds; reading /proc adds to
    // that. A strace that has ended is noticed in the same round, so its message is reported
    // without waiting out the loop.
    for (int i = 0; i < 20000 && pid <= 0; i++) {
        std::istringstream words(readfile(children));
        pid_t child = -1;
        while (pid <= 0 && words >> child)
            if (processholdsudpport(child, localport))
                pid = child;
        if (pid <= 0) {
            ASSERT_FALSE(tracerend->gone()) << "strace ended: " << readfile(errorpath);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    ASSERT_GT(pid, 0) << "the program did not bind UDP port " << localport;
}

void relaytest::programcommand(std::vector<std::string> *command)
{
    *command = relaycommand();
    ASSERT_FALSE(command->empty())
        << "DGRELAY_COMMAND must hold the command that starts the program";
    // Only root can change to another user, so otherwise the command is left as it is and no copy
    // is made.
    if (options.user.empty() || geteuid() != 0)
        return;
    // The working directory is entered before the user changes; its path,
    // and that of the copy, are open to the user too.
    std::string dir = rootdir + "/program";
    // mkdtemp creates the directory with mode 0700, which would keep the other user from reaching
    // the copy inside it.
    ASSERT_EQ(chmod(rootdir.c_str(), 0755), 0);
    // A case that starts the program again comes here a second time, when the directory already
    // exists.
    ASSERT_TRUE(mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) << strerror(errno);
    ASSERT_TRUE(copyprogram(command, dir))
        << "no program file to copy for user " << options.user << " in DGRELAY_COMMAND";
}

void relaytest::startrelay(int port)
{
    if (port == 0)
        port = localport;
    std::vector<std::string> command;
    ASSERT_NO_FATAL_FAILURE(programcommand(&command));
    for (int attempt = 1; attempt <= launchattempts; attempt++) {
        // Clears the end of an earlier start or attempt. Otherwise TearDown would take a bind that
        // failed and was tried again for a relay that ended by itself.
        exitstatus = -1;
        pid = launch(command, workdir, consolepath, errorpath, options);
        ASSERT_GT(pid, 0) << "fork failed";
        auto deadline = clock::now() + startuplimit;
        bool ended = false;
        while (clock::now() < deadline) {
            // The program's own socket: a socket of another test that took
            // the number for a moment must not pass for it. Under Wine the
            // sockets may belong to Wine's processes, not the one started.
            if (runningunder(layer::wine) ? udpportbound(port)
                                          : processholdsudpport(pid, port))
                return;
            // running also reaps a program that has ended, setting exitstatus and putting pid back
            // to -1; the failure message below depends on that status. If the time runs out
            // instead, pid stays set and TearDown kills the program.
            if (!running()) {
                ended = true;
                break;
            }
            std::this_thread::sleep_for(pollstep);
        }
        if (!ended)
            FAIL() << "the program did not bind UDP port " << port << " within "
                   << startuplimit.count() << " ms";
        // A bind that met a port probe of another case is tried again; so,
        // under Wine, is a run that ended without a word on either stream:
        // the program prints a line on every way it ends by itself, so it
        // was Wine that did not start it (seen once in many runs).
        std::string said = console();
        bool silent = runningunder(layer::wine) && said.empty() && readfile(errorpath).empty();
        // Attempts 1 and 2 go round again after a failed bind or a silent end; attempt 3 fails the
        // test whatever the cause. Any other end fails at once, since another start would only
        // hide it.
        if ((said.find(bindfailed) == std::string::npos && !silent) ||
            attempt == launchattempts)
            FAIL() << "the program ended before binding UDP port " << port
                   << ", wait status " << exitstatus;
        pid = -1;
    }
}

void relaytest::launchrelay()
{
    std::vector<std::string> command;
    ASSERT_NO_FATAL_FAILURE(programcommand(&command));
    exitstatus = -1;
    pid = launch(command, workdir, consolepath, errorpath, options);
    ASSERT_GT(pid, 0) << "fork failed";
}

void relaytest::settlecapture() const
{
    // Any text other than "0" counts as a capture, also one that is not a number. Without a live
    // program there is no writer to wait for. A writer that does not settle is recorded as a
    // failure, but the caller goes on, so console still returns what there is.
    if (settings.usespyfile != "0" && pid > 0 && exitstatus == -1) {
        EXPECT_TRUE(waitforotherthreadsidle(pid, arrivallimit))
            << "the capture's writer did not settle";
    }
}

std::string relaytest::console() const
{
    // Lines of the capture's writer come after the datagrams they are about.
    settlecapture();
    return unixlines(readfile(consolepath));
}

bool relaytest::waitforconsole(const std::string &text, milliseconds limit)
{
    auto deadline = clock::now() + limit;
    for (;;) {
        // The look comes before the deadline check, so a limit of 0 still looks once. With a
        // capture each look first settles the writer, which can take up to arrivallimit, so the
        // call may last longer than limit.
        if (console().find(text) != std::string::npos)
            return true;
        if (clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pollstep);
    }
}

bool relaytest::waitforend(milliseconds limit)
{
    // Once an end has been recorded, further calls return true at once. After killrelay alone they
    // return false, as no status was kept.
    if (pid <= 0)
        return exitstatus != -1;
    std::optional<int> status = waitforexit(pid, limit);
    if (!status)
        return false;
    exitstatus = *status;
    // The process is reaped and the system may give its number to another one, so killrelay must
    // no longer find it here.
    pid = -1;
    return true;
}

bool relaytest::running()
{
    if (pid <= 0)
        return false;
    return !waitforend(milliseconds(0));
}

// Leaves exitstatus as it is, so a killed relay does not pass for one that ended by itself. A
// second call does nothing, which lets edgetest::TearDown call it before the base does.
void relaytest::killrelay()
{
    if (pid > 0)
        killandreap(pid);
    pid = -1;
}

void relaytest::pauserelay()
{
    ASSERT_GT(pid, 0) << "the program is not running";
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    // kill returns once the signal is sent, not once the program has stopped; a datagram sent
    // before the state is 'T' could still be handled on its own.
    auto deadline = clock::now() + arrivallimit;
    while (relaystate() != 'T') {
        ASSERT_LT(clock::now(), deadline) << "the program did not stop";
        std::this_thread::sleep_for(milliseconds(1));
    }
}

void relaytest::resumerelay()
{
    ASSERT_GT(pid, 0) << "the program is not running";
    ASSERT_EQ(kill(pid, SIGCONT), 0);
}

char relaytest::relaystate()
{
    return processstate(pid);
}

void relaytest::expectexitone()
{
    ASSERT_TRUE(waitforend()) << "the program did not end within " << exitlimit.count()
                              << " ms";
    // An exit code exists only after a normal exit: on Linux exit status 1 is wait status 256,
    // while an end by SIGKILL is 9 and stops here.
    ASSERT_TRUE(WIFEXITED(exitstatus)) << "wait status " << exitstatus;
    EXPECT_EQ(WEXITSTATUS(exitstatus), 1);
}

void relaytest::endrun(udppeer &client, copying copy)
{
    SKIPUNDER(wine, "Wine drops the refusal (ICMP port unreachable) of a connected UDP socket, "
                    "so a run whose primary has gone does not end there");
    // The socket closes before the send: were it still open, the datagram would just queue there,
    // no refusal would come, and expectexitone would wait out exitlimit.
    primary.close();
    ASSERT_TRUE(client.sendto(localport, enddatagram));
    if (copy == withcopy) {
        std::optional<datagram> got = secondary.receive();
        ASSERT_TRUE(got) << "the last datagram of the run did not reach the secondary";
        ASSERT_EQ(got->payload, enddatagram) << hexdump(got->payload);
    }
    ASSERT_NO_FATAL_FAILURE(expectexitone());
}

void relaytest::request(udppeer &client, const bytes &payload, copying copy)
{
    ASSERT_TRUE(client.sendto(localport, payload));
    std::optional<datagram> got = primary.receive();
    ASSERT_TRUE(got) << "a request did not reach the primary";
    ASSERT_EQ(got->payload, payload) << hexdump(got->payload);
    // With nocopy the secondary's queue is not looked at: a copy that the relay sent anyway stays
    // there and is what the next receive on it returns.
    if (copy == withcopy) {
        got = secondary.receive();
        ASSERT_TRUE(got) << "a request did not reach the secondary";
        ASSERT_EQ(got->payload, payload) << hexdump(got->payload);
    }
    settlecapture();
}

void relaytest::answer(udppeer &client, const bytes &payload)
{
    ASSERT_TRUE(primary.reply(payload));
    std::optional<datagram> got = client.receive();
    ASSERT_TRUE(got) << "an answer did not reach the client";
    ASSERT_EQ(got->payload, payload) << hexdump(got->payload);
    settlecapture();
}

void relaytest::exchange(udppeer &client, unsigned seed, copying copy)
{
    // With seed 7 the request is 40 bytes made from seed 7 and the answer 30 bytes made from seed
    // 8. A failed request ends the exchange before the answer is sent.
    ASSERT_NO_FATAL_FAILURE(request(client, patternbytes(exchangerequestsize, seed), copy));
    ASSERT_NO_FATAL_FAILURE(answer(client, patternbytes(exchangeanswersize, seed + 1)));
}

std::string relaytest::onlyspyfile()
{
    // The text capture and its pcap file beside it, and nothing else, as
    // far as the capture's writer has come.
    settlecapture();
    std::vector<std::string> names = filenames(workdir, "spy_");
    std::string text = names.size() == 2 ? names[1] : std::string();
    // The pcap file is expected first, as .pcap sorts before .txt. The test for an empty text
    // comes first, so names[0] is not read when the list is empty.
    bool pair = !text.empty() && names[0] == pcapname(text);
    EXPECT_TRUE(pair) << "not one text capture with its pcap file: " << joined(names);
    return pair ? text : std::string();
}

std::string relaytest::spycontent()
{
    std::string name = onlyspyfile();
    // An empty name must not reach readfile, since the path would then be the directory itself;
    // onlyspyfile has already recorded the failure.
    return name.empty() ? std::string() : readfile(workdir + "/" + name);
}

bool relaytest::waitforcapture(const std::string &text)
{
    auto deadline = clock::now() + arrivallimit;
    for (;;) {
        // Lists the files itself instead of calling onlyspyfile, which would record a failure at
        // each early look; here a missing or incomplete pair only means another look until the
        // deadline.
        std::vector<std::string> names = filenames(workdir, "spy_");
        if (names.size() == 2 && names[0] == pcapname(names[1]) &&
            readfile(workdir + "/" + names[1]) == text)
            return true;
        if (clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pollstep);
    }
}

void spytest::SetUp()
{
    relaytest::SetUp();
    // This changes only the settings in memory; the case must still call writesettings before it
    // starts the relay.
    settings.usespyfile = "1";
    options.environment.push_back("TZ=UTC");
}

void batchtest::startrun()
{
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    // The copy is taken from the secondary's queue too, so both queues are empty afterwards and
    // expectonly sees only what the case sends.
    ASSERT_NO_FATAL_FAILURE(
        request(client, textbytes("hello"), settings.nosecondary == "0" ? withcopy : nocopy));
}

void batchtest::expectonly(udppeer &peer, const std::vector<bytes> &expected, const char *who)
{
    for (std::size_t i = 0; i < expected.size(); i++) {
        std::optional<datagram> got = peer.receive();
        ASSERT_TRUE(got) << who << ": datagram " << i << " did not arrive";
        ASSERT_EQ(got->payload, expected[i]) << who << ": datagram " << i << ": "
                                             << hexdump(got->payload);
    }
    // Looked at only after the expected datagrams have been taken out; with an empty list this is
    // the whole check.
    EXPECT_FALSE(peer.pending()) << who << " got more than expected";
}

void edgetest::TearDown()
{
    // The program's working directory is the mount: it goes first, so
    // that the directory can be removed.
    killrelay();
    // MNT_DETACH takes the mount out of the tree even while something still uses it, where a plain
    // unmount would fail as busy. The console files lie beside the mount, not in it, so the base
    // can still show them.
    if (mounted)
        umount2(workdir.c_str(), MNT_DETACH);
    mounted = false;
    relaytest::TearDown();
}

void edgetest::smalldisk(int kib)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    // With kib 64 the options read size=64k,mode=0755. The mount hides whatever the directory held
    // before.
    std::string mountoptions = "size=" + std::to_string(kib) + "k,mode=0755";
    ASSERT_EQ(mount("tmpfs", workdir.c_str(), "tmpfs", 0, mountoptions.c_str()), 0)
        << strerror(errno);
    mounted = true;
}

void networktest::SetUp()
{
    // privatenetwork is the first base class, so it is constructed before relaytest and its peers;
    // a socket belongs to the namespace its thread is in when it is made. A skip here leaves
    // rootdir empty, so TearDown has nothing to remove.
    if (!entered)
        GTEST_SKIP() << "a network namespace of its own needs root";
    SKIPUNDER(wine, "Wine's sockets are made by its server, which runs outside the network "
                    "namespace a test makes for itself; and Wine binds any address");
    if (!runcommand("command -v nft >/dev/null"))
        GTEST_SKIP() << "nft (Debian package nftables) is missing";
    relaytest::SetUp();
}

void networktest::endonewayrun(udppeer &client)
{
    // The single quotes keep the shell from reading the braces and the semicolon itself, and &&
    // stops at the first command that fails. The rule matches the primary's port only, so sends to
    // other ports still go out.
    ASSERT_TRUE(runcommand("nft add table ip dgrelayend && "
                           "nft add chain ip dgrelayend out "
                           "'{ type filter hook output priority 0; }' && "
                           "nft add rule ip dgrelayend out udp dport " +
                           std::to_string(primary.port) + " drop"));
    ASSERT_TRUE(client.sendto(localport, enddatagram));
    ASSERT_NO_FATAL_FAILURE(expectexitone());
}

void builtindefaults::SetUp()
{
    relaytest::SetUp();
    // A skip or failed assertion in the base returns only from the base's function, so it must be
    // checked here before the lock is taken.
    if (IsSkipped() || HasFatalFailure())
        return;
    lock.emplace();
    ASSERT_GE(lock->fd, 0) << "cannot open the lock file of the fixed ports";
    // The lock is held before the fixed ports are touched, so two cases do not compete for them.
    // The peers are bound here, but the local port is only awaited, as the program must bind it
    // itself.
    ASSERT_TRUE(primary.bindto(fixedprimaryport)) << "UDP port 27255 on 127.0.0.1 is taken";
    ASSERT_TRUE(secondary.bindto(fixedsecondaryport)) << "UDP port 27256 on 127.0.0.1 is taken";
    ASSERT_TRUE(waitforfreeport(fixedlocalport, portreleaselimit)) << "UDP port 27254 is taken";
    localport = fixedlocalport;
}

void builtindefaults::TearDown()
{
    // The base kills the relay, which frees the fixed local port; this too must happen before the
    // lock is released.
    relaytest::TearDown();
    // The next holder of the lock binds the fixed ports at once: they are
    // given up before it.
    primary.close();
    secondary.close();
    // After a SetUp that stopped early there is no lock, and the reset does nothing.
    lock.reset();
}

}  // namespace e2e
