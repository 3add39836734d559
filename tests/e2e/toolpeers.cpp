// Tools and peers beside the program.
#include "toolpeers.h"

#include "files.h"
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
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
const std::size_t passwdtextsize = 4096;      // room for one getpwnam_r entry
const std::size_t receivebuffersize = 70000;  // more than any datagram
const char *const tooluser = "nobody";

sockaddr_in socketaddress(const std::string &address, int port)
{
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// Whether one table of /proc/net (udp) has a socket bound to port on
// 127.0.0.1 or 0.0.0.0.
bool tablelists(const std::string &path, int port)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // the column names
    char wanted[2][16];
    snprintf(wanted[0], sizeof wanted[0], "0100007F:%04X", port);
    snprintf(wanted[1], sizeof wanted[1], "00000000:%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if (local == wanted[0] || local == wanted[1])
            return true;
    }
    return false;
}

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
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
    if (switchuser) {
        passwd entry;
        passwd *found = nullptr;
        std::vector<char> text(passwdtextsize);
        // A user that does not exist gives 0 with found null, so both are checked. Either way the
        // caller gets ended false and no process was made.
        if (getpwnam_r(tooluser, &entry, text.data(), text.size(), &found) != 0 ||
            found == nullptr)
            return result;
        uid = entry.pw_uid;
        gid = entry.pw_gid;
        // pw_dir points into text, which goes away with this block, so the home is copied.
        home = entry.pw_dir;
    }
    std::vector<std::string> environment;
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry(*e);
        // An entry without "=" counts as a name as a whole, since find then gives npos.
        std::string name = entry.substr(0, entry.find('='));
        // Root's settings are not the tool user's to read.
        if (switchuser && (name == "HOME" || name.compare(0, 4, "XDG_") == 0))
            continue;
        environment.push_back(entry);
    }
    if (switchuser)
        environment.push_back("HOME=" + home);
    std::vector<char *> argv;
    for (const std::string &word : command)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    // argv and envp point into the strings of command and environment, so neither may change from
    // here to the exec.
    std::vector<char *> envp;
    for (const std::string &entry : environment)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);
    // The names are fixed, so two tools running at the same time need a scratchdir each.
    std::string outpath = scratchdir + "/tool-out.txt";
    std::string errpath = scratchdir + "/tool-err.txt";
    std::string input = inputpath.empty() ? "/dev/null" : inputpath;

    pid_t pid = fork();
    if (pid < 0)
        return result;
    if (pid == 0) {
        // Ties the tool's life to the test's. A parent that died before this call sends no signal
        // any more, which the look at getppid catches.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == 1)
            _exit(126);
        // Opened before the user switch: afterwards the tool user might neither read the input nor
        // create files in scratchdir. The copies dup2 makes on 0, 1 and 2 stay open over the exec,
        // the originals close.
        int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
        int out = open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0)
            _exit(126);
        // The user goes last: once setuid has given up root, the groups can no longer be changed.
        if (switchuser && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            _exit(126);
        // The tool's own directory is one it may enter.
        if (chdir("/") != 0)
            _exit(126);
        // execvp takes both the PATH it searches and the tool's environment from environ.
        environ = envp.data();
        execvp(argv[0], argv.data());
        _exit(127);
    }
    std::optional<int> status = waitforexit(pid, limit);
    // A tool killed here leaves ended false and status -1, and so does one that a signal ended, as
    // WIFEXITED is false for it.
    if (!status) {
        killandreap(pid);
    } else if (WIFEXITED(*status)) {
        result.ended = true;
        result.status = WEXITSTATUS(*status);
    }
    // Read only once the tool is gone, and also after a kill, so that what it wrote until then is
    // kept.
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
    // A program still held from an earlier start ends first; otherwise its pid would be
    // overwritten and nothing could stop it.
    stop();
    errorpath = dir + "/peer-err.txt";
    pid = launch(command, dir, dir + "/peer-out.txt", errorpath, launchoptions());
    return pid > 0;
}

bool toolpeer::running()
{
    // The limit of 0 makes this a look at the program, not a wait for it.
    return pid > 0 && !waitforexit(pid, milliseconds(0));
}

void toolpeer::stop()
{
    if (pid > 0)
        killandreap(pid);
    // Makes a second stop harmless, such as the destructor's after an explicit one.
    pid = -1;
}

bool udplistening(int port)
{
    return tablelists("/proc/net/udp", port);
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

addressedpeer::addressedpeer(const std::string &bindaddress) : address(bindaddress)
{
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // Port 0 lets the kernel pick a free one, which getsockname reads back into a. When a step
    // fails, port stays 0.
    sockaddr_in a = socketaddress(bindaddress, 0);
    socklen_t length = sizeof a;
    // Room for a batch of the largest datagrams.
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0)
        return;
    port = ntohs(a.sin_port);
}

addressedpeer::~addressedpeer()
{
    if (fd >= 0)
        close(fd);
}

bool addressedpeer::sendto(const std::string &toaddress, int toport, const bytes &payload)
{
    sockaddr_in a = socketaddress(toaddress, toport);
    ssize_t n = ::sendto(fd, payload.data(), payload.size(), 0,
                         reinterpret_cast<sockaddr *>(&a), sizeof a);
    return n == static_cast<ssize_t>(payload.size());
}

bool addressedpeer::reply(const bytes &payload)
{
    return last && sendto(last->sourceaddress, last->sourceport, payload);
}

std::optional<addresseddatagram> addressedpeer::receive(milliseconds limit)
{
    pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    // Set once, so that the retries below do not lengthen the wait.
    auto deadline = clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now());
        // The cast cuts toward zero: with a limit of 0 the deadline is already some nanoseconds
        // past, yet left is 0 and the socket is polled once.
        if (left.count() < 0)
            return std::nullopt;
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        std::vector<unsigned char> buffer(receivebuffersize);
        sockaddr_in from;
        socklen_t fromlength = sizeof from;
        // poll can report a socket ready and the read still find nothing; without MSG_DONTWAIT
        // that read would block beyond the limit.
        ssize_t got = recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr *>(&from), &fromlength);
        if (got < 0) {
            // A refusal drawn by an earlier send of ours is no datagram.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED ||
                errno == EINTR)
                continue;
            return std::nullopt;
        }
        addresseddatagram d;
        // got is 0 for an empty datagram, which is returned like the others, with an empty
        // payload.
        d.payload.assign(buffer.begin(), buffer.begin() + got);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        d.sourceaddress = text;
        d.sourceport = ntohs(from.sin_port);
        last = d;
        return d;
    }
}

}  // namespace e2e
