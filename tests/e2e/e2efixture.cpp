// End-to-end test fixture for dgrelay: processes, peers and files.
#include "e2efixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <net/if.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Runs a relay program as a child process and plays the client, primary and secondary around it on
// loopback UDP sockets, so that tests can check what arrives where. SetUp makes a temporary
// directory, picks a local port and puts the port numbers into the settings; a test then writes
// the settings file and starts the program before it sends traffic. The state shared by the test
// methods is the child's pid and wait status: a pid above zero means a child still to be reaped,
// and collecting its status resets the pid. Output is captured in files under the temporary
// directory, which are read back for console checks and printed when a test fails. TearDown kills
// the program before it reads those files and removes the directory.
extern char **environ;

namespace e2e {

namespace {

using clock = std::chrono::steady_clock;

// Pause between two looks in the waits that have no descriptor to poll; a longer step notices
// changes later, a shorter one probes more often.
const milliseconds pollstep(10);
// Starts that are tried when the program could not bind its port: the probe
// in udpportbound holds the port for a moment and may be what it met.
const int launchattempts = 3;

sockaddr_in loopback(int port)
{
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Gives the port the kernel chose when the socket was bound to port 0. A result of 0 means
// failure, which is why SetUp checks for ports above 0.
int boundport(int fd)
{
    sockaddr_in a;
    socklen_t length = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0)
        return 0;
    return ntohs(a.sin_port);
}

// A UDP socket bound to address:port, or -1.
int bindudp(std::uint32_t address, int port)
{
    // The address parameter is in host byte order and is converted below, so callers pass
    // INADDR_ANY or INADDR_LOOPBACK as they are.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a = loopback(port);
    a.sin_addr.s_addr = htonl(address);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        // close may change errno, and udpportbound reads the reason for the failed bind after this
        // function has returned.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace

// The values carry no names, so their order is their meaning: one per line, a line feed after the
// last too. An empty value still takes up its line and keeps the later ones in place.
std::string settingsfiletext(const relaysettings &s)
{
    return s.noreply + "\n" + s.nosecondary + "\n" + s.usespyfile + "\n" +
           s.rawspyfile + "\n" + s.timeoutms + "\n" + s.localport + "\n" +
           s.primaryaddr + "\n" + s.primaryport + "\n" + s.secondaryaddr +
           "\n" + s.secondaryport + "\n";
}

// The same length and seed give the same bytes, so a test can rebuild what it expects. The i / 256
// term keeps the blocks of 256 bytes from being equal: with seed 1, byte 0 is 31 and byte 256 is
// 32, where i * 7 alone would bring 31 again.
bytes patternbytes(std::size_t length, unsigned seed)
{
    bytes data(length);
    for (std::size_t i = 0; i < length; i++)
        data[i] = static_cast<unsigned char>((i * 7 + seed * 31 + i / 256) & 0xff);
    return data;
}

bytes textbytes(const std::string &text)
{
    return bytes(text.begin(), text.end());
}

// Shows at most 16 bytes to keep failure messages short; for longer data the full size follows. A
// cell needs four chars: two digits, a space and the terminating zero.
std::string hexdump(const bytes &data)
{
    std::string text;
    char cell[4];
    for (std::size_t i = 0; i < data.size() && i < 16; i++) {
        snprintf(cell, sizeof cell, "%02x ", data[i]);
        text += cell;
    }
    if (data.size() > 16)
        text += "... (" + std::to_string(data.size()) + " bytes)";
    return text;
}

// Builds the text expected for a payload in one of two forms. The bytes 41 0a (hex) become "A",
// carriage return, line feed when raw is set, and "41 0a " with a trailing space otherwise.
std::string captured(const bytes &data, bool raw)
{
    std::string text;
    for (unsigned char b : data) {
        if (raw) {
            if (b == '\n')
                text += '\r';
            text += static_cast<char>(b);
        } else {
            char cell[4];
            snprintf(cell, sizeof cell, "%02x ", b);
            text += cell;
        }
    }
    return text;
}

// Walks the sent datagrams in order and takes each one that stands next in the file, so lost
// datagrams are allowed but cut or foreign bytes are not. With "ab", "cd", "ef" sent and "abef" in
// the file, held becomes true, false, true and the result is true; "abe" leaves one byte over and
// gives false.
bool wholedatagrams(const std::string &file, const std::vector<std::string> &sent,
                    std::vector<bool> *held)
{
    std::size_t at = 0;
    held->assign(sent.size(), false);
    for (std::size_t i = 0; i < sent.size(); i++) {
        // An empty datagram leaves no trace in the file, so it is reported as not held.
        if (!sent[i].empty() && file.compare(at, sent[i].size(), sent[i]) == 0) {
            (*held)[i] = true;
            at += sent[i].size();
        }
    }
    return at == file.size();
}

// Binding to port 0 lets the kernel pick. The socket is closed before returning, so the port is
// free at that moment but not reserved; another process can take it before the caller uses it.
int freeudpport(void)
{
    int fd = bindudp(INADDR_ANY, 0);
    if (fd < 0)
        return 0;
    int port = boundport(fd);
    close(fd);
    return port;
}

// Tests by trying to bind the port on all addresses, which also collides with a socket bound to
// just one of them. A bind that fails for another reason than EADDRINUSE counts as not bound.
bool udpportbound(int port)
{
    int fd = bindudp(INADDR_ANY, port);
    if (fd >= 0) {
        close(fd);
        return false;
    }
    return errno == EADDRINUSE;
}

// The port is probed before the clock is read, so even a limit of zero gives one real look.
bool waitforfreeport(int port, milliseconds limit)
{
    auto deadline = clock::now() + limit;
    while (udpportbound(port)) {
        if (clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pollstep);
    }
    return true;
}

// Differs from freeudpport in that the port is tried on the loopback address alone.
int unusedudpport(void)
{
    int fd = bindudp(INADDR_LOOPBACK, 0);
    if (fd < 0)
        return 0;
    int port = boundport(fd);
    close(fd);
    return port;
}

// On a failed bind fd stays negative and the port is not set here; a constructor returns nothing,
// so users have to check the port, as SetUp does.
udppeer::udppeer(int bindport)
{
    fd = bindudp(INADDR_LOOPBACK, bindport);
    if (fd < 0)
        return;
    port = boundport(fd);
    // Kernel receive times show the order in which the relay sent to two
    // different peers.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

udppeer::~udppeer()
{
    if (fd >= 0)
        close(fd);
}

// The global sendto must be named with "::", since the member of the same name would hide it. An
// empty payload is a valid datagram: 0 bytes sent equals size 0.
bool udppeer::sendto(int toport, const bytes &payload)
{
    sockaddr_in a = loopback(toport);
    ssize_t n = ::sendto(fd, payload.data(), payload.size(), 0,
                         reinterpret_cast<sockaddr *>(&a), sizeof a);
    return n == static_cast<ssize_t>(payload.size());
}

// Answers the sender of the datagram that receive returned last, and fails if there has been none.
// A datagram seen by pending alone does not count, as it was not read.
bool udppeer::reply(const bytes &payload)
{
    return haslast && sendto(lastport, payload);
}

std::optional<datagram> udppeer::receive(milliseconds limit)
{
    pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    // The end time is fixed once, so interrupted polls and discarded errors do not lengthen the
    // total wait.
    auto deadline = clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now());
        if (left.count() < 0)
            return std::nullopt;
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        // One byte more than any datagram the tests send, so a cut is seen.
        std::vector<unsigned char> buffer(70000);
        sockaddr_in from;
        iovec io;
        io.iov_base = buffer.data();
        io.iov_len = buffer.size();
        alignas(cmsghdr) char control[256];
        msghdr m;
        memset(&m, 0, sizeof m);
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        // poll may report a socket as readable and the read still find nothing; without
        // MSG_DONTWAIT the call could then block past the deadline.
        ssize_t got = recvmsg(fd, &m, MSG_DONTWAIT);
        if (got < 0) {
            // A refusal drawn by an earlier send of ours is no datagram.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED ||
                errno == EINTR)
                continue;
            return std::nullopt;
        }
        datagram d;
        d.payload.assign(buffer.begin(), buffer.begin() + got);
        d.sourceport = ntohs(from.sin_port);
        // The receive time comes as a control message beside the payload, because the constructor
        // turned on SO_TIMESTAMPNS.
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec t;
                memcpy(&t, CMSG_DATA(c), sizeof t);
                // Widened to 64 bits before multiplying, so that the nanoseconds fit: 2 s and 5 ns
                // give 2000000005.
                d.kerneltimens = static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
            }
        }
        haslast = true;
        lastport = d.sourceport;
        return d;
    }
}

// Waits for a datagram without taking it from the queue, so a later receive still gets it. An
// error event alone does not count as a datagram.
bool udppeer::pending(milliseconds grace)
{
    pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    int n;
    do
        n = poll(&p, 1, static_cast<int>(grace.count()));
    while (n < 0 && errno == EINTR);
    return n > 0 && (p.revents & POLLIN) != 0;
}

// Splits at spaces without regard to quotes, so a path containing a space cannot be given.
// Repeated spaces add no empty words, and an unset variable gives an empty command.
std::vector<std::string> relaycommand(void)
{
    std::vector<std::string> words;
    const char *text = getenv("DGRELAY_COMMAND");
    if (text == nullptr)
        return words;
    std::istringstream in(text);
    std::string word;
    while (std::getline(in, word, ' '))
        if (!word.empty())
            words.push_back(word);
    return words;
}

// Searches from the last word back, so in a command made of a launcher and a program file it is
// the program that is copied. That word is then replaced by the path of the copy; the other words
// stay as they are.
bool copyprogram(std::vector<std::string> *command, const std::string &dir)
{
    for (std::size_t i = command->size(); i-- > 0;) {
        std::error_code error;
        const std::string &word = (*command)[i];
        if (!std::filesystem::is_regular_file(word, error))
            continue;
        std::string copy = dir + "/" + std::filesystem::path(word).filename().string();
        if (!std::filesystem::copy_file(word, copy,
                                        std::filesystem::copy_options::overwrite_existing,
                                        error) ||
            chmod(copy.c_str(), 0755) != 0)
            return false;
        (*command)[i] = copy;
        return true;
    }
    return false;
}

// Returns the child's pid to the parent without waiting for exec to succeed. Failures in the child
// show up later as its exit status: 126 when the preparation failed, 127 when the program could
// not be executed. A result of -1 means that no child was started.
pid_t launch(const std::vector<std::string> &command, const std::string &workdir,
             const std::string &consolepath, const std::string &errorpath,
             const launchoptions &options)
{
    if (command.empty())
        return -1;
    // Everything the child needs is built before fork: it only makes
    // system calls before exec.
    std::vector<std::string> environment;
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // An option replaces an inherited variable of the same name: with "A=2" in the options an
        // inherited "A=1" is dropped, so the program does not see two entries for A.
        for (const std::string &extra : options.environment)
            if (extra.substr(0, extra.find('=')) == name)
                replaced = true;
        if (!replaced)
            environment.push_back(entry);
    }
    for (const std::string &extra : options.environment)
        environment.push_back(extra);
    // A program under an emulation layer that cannot turn a file-size limit
    // into a failed write itself (Wine) gets SIGXFSZ ignored from here.
    const char *ignorexfsz = getenv("DGRELAY_E2E_IGNORE_SIGXFSZ");
    bool keepxfszignored = ignorexfsz != nullptr && strcmp(ignorexfsz, "1") == 0;
    // Another user, looked up here: the child may only make system calls.
    bool switchuser = !options.user.empty() && geteuid() == 0;
    uid_t uid = 0;
    gid_t gid = 0;
    if (switchuser) {
        passwd entry;
        passwd *found = nullptr;
        std::vector<char> text(4096);
        if (getpwnam_r(options.user.c_str(), &entry, text.data(), text.size(), &found) != 0 ||
            found == nullptr)
            return -1;
        uid = entry.pw_uid;
        gid = entry.pw_gid;
    }
    // The pointers refer to the strings in command and environment, so neither vector may change
    // between here and exec. Both arrays must end with a null pointer.
    std::vector<char *> argv;
    for (const std::string &word : command)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &entry : environment)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // The child. It must not outlive the tests, even when they are killed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come; the child then has
    // process 1 as its parent and ends itself.
    if (getppid() == 1)
        _exit(126);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Opened and truncated even if another descriptor replaces it below, so console does not show
    // the output of an earlier start.
    int out = open(consolepath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(errorpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (options.consolefd >= 0)
        out = options.consolefd;
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
        dup2(err, 2) < 0 || chdir(workdir.c_str()) != 0)
        _exit(126);
    // Closed after the dup2 calls, so a test can also start the program without one of its
    // standard descriptors.
    for (int fd : options.closed)
        close(fd);
    // Ignored signals stay ignored across exec: the program gets the
    // defaults, as from a shell, and must keep itself alive.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, keepxfszignored ? SIG_IGN : SIG_DFL);
    // The user must change last: once setuid has given up root, setgroups and setgid would no
    // longer be permitted.
    if (switchuser && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
        _exit(126);
    // A negative value means no limit, while 0 is a real limit that forbids files to grow at all.
    // It also covers console and error output, since these go to regular files.
    if (options.filesizelimit >= 0) {
        rlimit limit;
        limit.rlim_cur = static_cast<rlim_t>(options.filesizelimit);
        limit.rlim_max = static_cast<rlim_t>(options.filesizelimit);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(126);
    }
    // execvp takes the environment from this variable, and searches for the program with the PATH
    // found there.
    environ = envp.data();
    execvp(argv[0], argv.data());
    _exit(127);
}

// Polls with WNOHANG and returns the raw wait status, to be read with WIFEXITED and its relatives.
// A returned status means that the child is reaped and its pid may be reused. A limit of zero
// gives a single look.
std::optional<int> waitforexit(pid_t pid, milliseconds limit)
{
    auto deadline = clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0 && errno != EINTR)
            return std::nullopt;
        if (clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(pollstep);
    }
}

// The guard matters because kill treats 0 and negative numbers as process groups or as every
// process it may signal. SIGKILL also ends a stopped child, so a paused relay needs no resume
// first, and the blocking waitpid leaves no zombie.
void killandreap(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file.
std::string readfile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Moves the calling thread into a new network namespace; children it forks from then on share it.
// The old namespace is kept open as a descriptor, since the destructor needs it to return. When
// unshare is refused, entered is not set and the network stays as it was.
privatenetwork::privatenetwork()
{
    original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original < 0 || unshare(CLONE_NEWNET) != 0)
        return;
    entered = true;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return;
    // The loopback interface of a new namespace starts down. The flags are read first so that
    // IFF_UP is added to them and the others are kept.
    ifreq request;
    memset(&request, 0, sizeof request);
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ioctl(s, SIOCSIFFLAGS, &request);
    }
    close(s);
}

// A namespace belongs to a thread, so the object must be destroyed on the thread that created it.
privatenetwork::~privatenetwork()
{
    if (entered)
        setns(original, CLONE_NEWNET);
    if (original >= 0)
        close(original);
}

bool runcommand(const std::string &line)
{
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Standard output joins standard error, so the command's messages do not mix with what the
        // test program prints on its own output.
        dup2(2, 1);
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    std::optional<int> status = waitforexit(pid, milliseconds(30000));
    // Tests whether a status was collected, not its value: an exit with code 0 is a status too.
    if (!status) {
        killandreap(pid);
        return false;
    }
    return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

bool writefile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// Sorted because readdir promises no order. A directory that cannot be opened gives an empty list,
// and an empty prefix selects all names but "." and "..".
std::vector<std::string> filenames(const std::string &dir, const std::string &prefix)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (dirent *e = readdir(d)) {
        std::string name(e->d_name);
        if (name != "." && name != ".." && name.compare(0, prefix.size(), prefix) == 0)
            names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Whether line matches pattern from position i and j on; "%s" takes one or
// more characters.
static bool linematches(const std::string &line, std::size_t i, const std::string &pattern,
                        std::size_t j)
{
    if (j == pattern.size())
        return i == line.size();
    if (pattern.compare(j, 2, "%s") == 0) {
        // Starting at i + 1 gives "%s" its one character at least; longer pieces are tried until
        // the rest fits. Pattern "%sb" matches "ab" with k = 1 but not "b", where nothing is left
        // for the final letter.
        for (std::size_t k = i + 1; k <= line.size(); k++)
            if (linematches(line, k, pattern, j + 2))
                return true;
        return false;
    }
    return i < line.size() && line[i] == pattern[j] && linematches(line, i + 1, pattern, j + 1);
}

bool linesmatch(const std::string &text, const std::vector<std::string> &patterns)
{
    // An unfinished last line is a mismatch. This check also guarantees that the search below
    // finds a line feed for each line. Empty text has no lines and matches an empty list of
    // patterns.
    if (!text.empty() && text.back() != '\n')
        return false;
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (lines.size() != patterns.size())
        return false;
    for (std::size_t i = 0; i < lines.size(); i++)
        if (!linematches(lines[i], 0, patterns[i], 0))
            return false;
    return true;
}

// Drives one full round trip and compares the payload at each stop. The answer uses seed + 1, so a
// request sent back to the client would not pass for it. A null secondary skips the check for a
// copy.
void exchange(udppeer &client, int toport, udppeer &primary, udppeer *secondary,
              unsigned seed)
{
    bytes request = patternbytes(40, seed);
    ASSERT_TRUE(client.sendto(toport, request));
    std::optional<datagram> got = primary.receive();
    ASSERT_TRUE(got) << "the request did not reach the primary";
    ASSERT_EQ(got->payload, request);
    if (secondary != nullptr) {
        got = secondary->receive();
        ASSERT_TRUE(got) << "the secondary got no copy";
        ASSERT_EQ(got->payload, request);
    }
    bytes answer = patternbytes(30, seed + 1);
    ASSERT_TRUE(primary.reply(answer));
    got = client.receive();
    ASSERT_TRUE(got) << "the answer did not reach the client";
    ASSERT_EQ(got->payload, answer);
}

fixedportslock::fixedportslock()
{
    // The same file as the test of the built-in settings locks.
    std::string path = std::filesystem::temp_directory_path().string() +
                       "/dgrelay-e2e-default-ports.lock";
    // O_CLOEXEC matters for the lock: a forked child shares it through the inherited descriptor,
    // and a started program that kept it open would hold the lock after this object is gone.
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // Another user's lock file can still be locked through a reading open.
    if (fd < 0)
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    // Blocks until the current holder closes its descriptor. A signal merely restarts the wait;
    // after another error fd is -1, which tells the destructor that there is no lock to release.
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            fd = -1;
            return;
        }
    }
}

fixedportslock::~fixedportslock()
{
    if (fd < 0)
        return;
    // The holder's program has been killed by now, but under Wine its
    // sockets are closed a moment later, by Wine's server, which can take
    // seconds on a loaded machine: the next holder must find the port free.
    waitforfreeport(fixedlocalport, portreleaselimit);
    close(fd);
}

void relaytest::SetUp()
{
    std::string base = std::filesystem::temp_directory_path().string() + "/dgrelay-e2e-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable copy that ends
    // with a zero.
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
    // Chosen while both peers hold their sockets, so it cannot be one of their ports.
    localport = freeudpport();
    ASSERT_GT(localport, 0);
    settings.localport = std::to_string(localport);
    settings.primaryport = std::to_string(primary.port);
    settings.secondaryport = std::to_string(secondary.port);
}

void relaytest::TearDown()
{
    killrelay();
    if (HasFailure() && !rootdir.empty()) {
        std::string text = readfile(consolepath);
        std::string errors = readfile(errorpath);
        ADD_FAILURE() << "console output of the program:\n" << text
                      << "standard error of the program:\n" << errors.substr(0, 4000);
    }
    if (!rootdir.empty()) {
        std::error_code ignored;
        // Gives the owner write access again in case a test took it away; otherwise the files
        // inside could not be deleted.
        chmod(workdir.c_str(), 0755);
        std::filesystem::remove_all(rootdir, ignored);
    }
}

void relaytest::writesettings()
{
    writesettings(settingsfiletext(settings));
}

// The program is started with workdir as its current directory, so the file must be there before
// the start.
void relaytest::writesettings(const std::string &text)
{
    ASSERT_TRUE(writefile(workdir + "/Varnok.txt", text));
}

void relaytest::programcommand(std::vector<std::string> *command)
{
    *command = relaycommand();
    ASSERT_FALSE(command->empty())
        << "DGRELAY_COMMAND must hold the command that starts the program";
    // The same condition under which launch changes the user; a copy is needed in no other case.
    if (options.user.empty() || geteuid() != 0)
        return;
    // The working directory is entered before the user changes; its path,
    // and that of the copy, are open to the user too.
    std::string dir = rootdir + "/program";
    // mkdtemp creates the directory for its owner alone, so the other user could not reach the
    // copy. EEXIST is accepted below because a test may start the program more than once.
    ASSERT_EQ(chmod(rootdir.c_str(), 0755), 0);
    ASSERT_TRUE(mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) << strerror(errno);
    ASSERT_TRUE(copyprogram(command, dir))
        << "no program file to copy for user " << options.user << " in DGRELAY_COMMAND";
}

// Returns once the port is taken, which serves as the sign that the program is ready. A program
// that ends earlier is started again only if its console reports the failed bind and an attempt is
// left; another early end, or no bind in time, fails the test.
void relaytest::startrelay(int port)
{
    if (port == 0)
        port = localport;
    std::vector<std::string> command;
    ASSERT_NO_FATAL_FAILURE(programcommand(&command));
    for (int attempt = 1; attempt <= launchattempts; attempt++) {
        pid = launch(command, workdir, consolepath, errorpath, options);
        ASSERT_GT(pid, 0) << "fork failed";
        auto deadline = clock::now() + startuplimit;
        bool ended = false;
        while (clock::now() < deadline) {
            if (udpportbound(port))
                return;
            // This call also reaps an ended program and stores its wait status for the message
            // below.
            if (!running()) {
                ended = true;
                break;
            }
            std::this_thread::sleep_for(pollstep);
        }
        if (!ended)
            FAIL() << "the program did not bind UDP port " << port << " within "
                   << startuplimit.count() << " ms";
        if (console().find("bind() failed.\n") == std::string::npos || attempt == launchattempts)
            FAIL() << "the program ended before binding UDP port " << port
                   << ", wait status " << exitstatus;
        pid = -1;
    }
}

// Does not wait for the port, so it also suits a program that is expected to end at once; the
// caller follows up with waitforend or waitforconsole.
void relaytest::launchrelay()
{
    std::vector<std::string> command;
    ASSERT_NO_FATAL_FAILURE(programcommand(&command));
    pid = launch(command, workdir, consolepath, errorpath, options);
    ASSERT_GT(pid, 0) << "fork failed";
}

std::string relaytest::console() const
{
    // A Windows build writes its console as a text stream, a line feed as
    // carriage return and line feed: the lines are the same.
    std::string text = readfile(consolepath);
    // Drops a carriage return just when a line feed follows, so one that stands alone in the
    // output is still seen by the tests.
    std::string lines;
    for (std::size_t i = 0; i < text.size(); i++)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            lines += text[i];
    return lines;
}

// Reads the whole file again in each round, so text that arrives in pieces is found, and so is
// text written before the call.
bool relaytest::waitforconsole(const std::string &text, milliseconds limit)
{
    auto deadline = clock::now() + limit;
    for (;;) {
        if (console().find(text) != std::string::npos)
            return true;
        if (clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pollstep);
    }
}

bool relaytest::waitforend(milliseconds limit)
{
    // With no child left, the answer depends on whether a status was stored, so asking again after
    // the end still gives true. killrelay stores none.
    if (pid <= 0)
        return exitstatus != -1;
    std::optional<int> status = waitforexit(pid, limit);
    if (!status)
        return false;
    exitstatus = *status;
    pid = -1;
    return true;
}

// More than a query: if the program has ended, this reaps it, stores its status and resets pid.
bool relaytest::running()
{
    if (pid <= 0)
        return false;
    return !waitforend(milliseconds(0));
}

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
    // kill returns before the stop has surely taken effect, so the state is watched until it is
    // 'T'. Without this the program could still handle datagrams sent right after the call.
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
    if (pid <= 0)
        return 0;
    std::string stat = readfile("/proc/" + std::to_string(pid) + "/stat");
    // The state follows the command name, which is in parentheses and may
    // hold anything, parentheses included.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return 0;
    return stat[close + 2];
}

// Also prepares for answer: receiving here makes the primary remember the port the relay sent
// from, and its reply goes to that port. Pass copy as false when the secondary is to be left
// unchecked.
void relaytest::request(udppeer &client, const bytes &payload, bool copy)
{
    ASSERT_TRUE(client.sendto(localport, payload));
    std::optional<datagram> got = primary.receive();
    ASSERT_TRUE(got) << "a request did not reach the primary";
    ASSERT_EQ(got->payload, payload);
    if (!copy)
        return;
    got = secondary.receive();
    ASSERT_TRUE(got) << "a request did not reach the secondary";
    ASSERT_EQ(got->payload, payload);
}

void relaytest::answer(udppeer &client, const bytes &payload)
{
    ASSERT_TRUE(primary.reply(payload));
    std::optional<datagram> got = client.receive();
    ASSERT_TRUE(got) << "an answer did not reach the client";
    ASSERT_EQ(got->payload, payload);
}

void relaytest::expectexitone()
{
    ASSERT_TRUE(waitforend()) << "the program did not end within " << exitlimit.count()
                              << " ms";
    // The exit code has meaning only after a normal end, so death by a signal must fail here
    // before the code is read.
    ASSERT_TRUE(WIFEXITED(exitstatus)) << "wait status " << exitstatus;
    EXPECT_EQ(WEXITSTATUS(exitstatus), 1);
}

}  // namespace e2e
