// Tools and peers beside the program.
#include "toolpeers.h"

#include "files.h"
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

// Runs commands and UDP sockets for the test cases. A command that should end goes through
// runtool, which prepares everything before fork, waits up to a limit and then reads the output
// files back. A program that should stay up belongs to a toolpeer, whose pid doubles as its state:
// -1 when it holds none. waitforlistening ties such a peer to the /proc/net/udp probe.
// addressedpeer needs a receive before a reply, since receive is what stores the source to answer.
extern char **environ;

namespace e2e {

namespace {

using clock = std::chrono::steady_clock;

const milliseconds pollstep(10);
const int addressedbuffer = 1 << 20;  // room for a batch of the largest datagrams
const char *const tooluser = "nobody";

}  // namespace

toolrun runtool(const std::vector<std::string> &command, const std::string &inputpath,
                const std::string &scratchdir, milliseconds limit)
{
    toolrun result;
    if (command.empty())
        return result;
    // Everything the child needs is made before fork: it only makes system
    // calls before exec.
    bool switchuser = geteuid() == 0;
    userids ids;
    if (switchuser && !lookupuser(tooluser, &ids))
        return result;
    std::vector<std::string> environment;
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        // Root's settings are not the tool user's to read.
        if (switchuser && (name == "HOME" || name.compare(0, 4, "XDG_") == 0))
            continue;
        environment.push_back(entry);
    }
    if (switchuser)
        environment.push_back("HOME=" + ids.home);
    std::vector<char *> argv = execwords(command);
    std::vector<char *> envp = execwords(environment);
    std::string outpath = scratchdir + "/tool-out.txt";
    std::string errpath = scratchdir + "/tool-err.txt";
    std::string input = inputpath.empty() ? "/dev/null" : inputpath;

    pid_t pid = fork();
    if (pid < 0)
        return result;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == 1)
            _exit(126);
        int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
        int out = open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0)
            _exit(126);
        if (switchuser &&
        (setgroups(0, nullptr) != 0 || setgid(ids.gid) != 0 || setuid(ids.uid) != 0))
            _exit(126);
        // The tool's own directory is one it may enter.
        if (chdir("/") != 0)
            _exit(126);
        environ = envp.data();
        execvp(argv[0], argv.data());
        _exit(127);
    }
    std::optional<int> status = waitforexit(pid, limit);
    if (!status) {
        killandreap(pid);
    } else if (WIFEXITED(*status)) {
        result.ended = true;
        result.status = WEXITSTATUS(*status);
    }
    result.out = readfile(outpath);
    result.err = readfile(errpath);
    unlink(outpath.c_str());
    unlink(errpath.c_str());
    return result;
}

toolpeer::~toolpeer()
{
    stop();
}

bool toolpeer::start(const std::vector<std::string> &command, const std::string &dir)
{
    return start(command, dir, dir + "/peer-out.txt", dir + "/peer-err.txt");
}

bool toolpeer::start(const std::vector<std::string> &command, const std::string &dir,
                     const std::string &outpath, const std::string &errpath)
{
    stop();
    errorpath = errpath;
    pid = launch(command, dir, outpath, errorpath, launchoptions());
    return pid > 0;
}

bool toolpeer::running()
{
    if (pid <= 0)
        return false;
    if (!waitforexit(pid, milliseconds(0)))
        return true;
    pid = -1;  // reaped: its number may be another process's from now on
    return false;
}

void toolpeer::stop()
{
    if (pid > 0)
        killandreap(pid);
    // Makes a second stop harmless, such as the destructor's after an explicit one.
    pid = -1;
}

bool waitforlistening(toolpeer &peer, int port, milliseconds limit)
{
    auto deadline = clock::now() + limit;
    for (;;) {
        // The port is looked at before the clock, so even a limit of 0 gets one look. A peer that
        // ended fails the wait at once instead of using up the limit.
        if (udplistening(port))
            return true;
        if (clock::now() >= deadline || !peer.running())
            return false;
        std::this_thread::sleep_for(pollstep);
    }
}

std::int64_t realtimens(void)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // The cast comes first so that the product is computed in 64 bits whatever the width of
    // time_t.
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

addressedpeer::addressedpeer(const std::string &bindaddress)
{
    if (open(nullptr, bindaddress, 0)) {
        int size = addressedbuffer;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
}

}  // namespace e2e
