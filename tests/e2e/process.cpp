// The program's process: its command, start, state, console pipe and end.
#include "process.h"

#include "gaps.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Starts a program as a child process, watches it through /proc and waitpid, and ends it. launch
// does its allocating and lookups before fork and returns a pid, which waitforexit polls and
// killandreap kills; whichever of them reaps the child uses up its exit status. The write end of a
// consolepipe can serve as options.consolefd, and drain then empties the read end. runcommand uses
// the same waiting and killing for a shell line.
extern char **environ;

namespace e2e {

namespace {

using clock = std::chrono::steady_clock;

const milliseconds pollstep(10);
const milliseconds commandlimit(30000);  // one shell command of a case
const std::size_t passwdtextsize = 4096;  // room for one getpwnam_r entry

}  // namespace

std::vector<std::string> relaycommand(void)
{
    return envwords("DGRELAY_COMMAND", ' ');
}

bool copyprogram(std::vector<std::string> *command, const std::string &dir)
{
    // Goes from the last word back, so that in "/usr/bin/valgrind -q /b/relay" the program is
    // found before its wrapper; with dir "/t" that word becomes "/t/relay" and the others stay.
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

// The pointers lead into the strings of words, which must outlive the result and stay unchanged;
// the closing null is how exec finds the end.
std::vector<char *> execwords(const std::vector<std::string> &words)
{
    std::vector<char *> pointers;
    for (const std::string &word : words)
        pointers.push_back(const_cast<char *>(word.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

bool lookupuser(const std::string &name, userids *ids)
{
    passwd entry;
    passwd *found = nullptr;
    std::vector<char> text(passwdtextsize);
    // An unknown name is no error to getpwnam_r: it returns 0 and leaves found null, so both are
    // checked. An entry too long for text fails with ERANGE.
    if (getpwnam_r(name.c_str(), &entry, text.data(), text.size(), &found) != 0 ||
        found == nullptr)
        return false;
    ids->uid = entry.pw_uid;
    ids->gid = entry.pw_gid;
    ids->home = entry.pw_dir;
    return true;
}

// Returns -1 for an empty command, an unknown user or a failed fork. What fails later, in the
// child, shows only in its exit status: 126 when the setup failed, 127 when exec did.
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
        // Whole names are compared: an extra "PATH=/x" displaces the inherited PATH but leaves
        // PATHEXT alone.
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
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
    // Without root the user option is passed over, and the program runs as the caller.
    userids ids;
    if (switchuser && !lookupuser(options.user, &ids))
        return -1;
    std::vector<std::string> words = command;
    words.insert(words.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char *> argv = execwords(words);
    std::vector<char *> envp = execwords(environment);

    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // The child. It must not outlive the tests, even when they are killed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. If it died between fork and
    // prctl, the child already belongs to init and would be left running.
    if (getppid() == 1)
        _exit(126);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open(consolepath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(errorpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The file at consolepath has been created and emptied even so; its descriptor goes at exec.
    if (options.consolefd >= 0)
        out = options.consolefd;
    // dup2 leaves its copies without close-on-exec, so 0, 1 and 2 survive exec while the
    // descriptors opened above vanish. chdir comes after the opens: relative output paths start
    // from the caller's directory, not from workdir.
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
        dup2(err, 2) < 0 || chdir(workdir.c_str()) != 0)
        _exit(126);
    // Done after the dup2 calls, so that listing 1, say, starts the program with no standard
    // output at all.
    for (int fd : options.closed)
        close(fd);
    // Ignored signals stay ignored across exec: the program gets the
    // defaults, as from a shell, and must keep itself alive.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, keepxfszignored ? SIG_IGN : SIG_DFL);
    // The groups go first: once setuid has given up root, setgroups and setgid would be refused.
    if (switchuser &&
        (setgroups(0, nullptr) != 0 || setgid(ids.gid) != 0 || setuid(ids.uid) != 0))
        _exit(126);
    // Negative means leave the limit alone; 0 is a real limit. Soft and hard are set alike, so an
    // unprivileged program cannot raise it again.
    if (options.filesizelimit >= 0) {
        rlimit limit;
        limit.rlim_cur = static_cast<rlim_t>(options.filesizelimit);
        limit.rlim_max = static_cast<rlim_t>(options.filesizelimit);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(126);
    }
    if (options.descriptorlimit >= 0) {
        rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
            _exit(126);
        // With descriptorlimit 64 alone, the hard limit stays as inherited and the program may
        // raise its own soft limit up to it. A soft limit above the hard one makes setrlimit fail.
        limit.rlim_cur = static_cast<rlim_t>(options.descriptorlimit);
        if (options.descriptorhardlimit >= 0)
            limit.rlim_max = static_cast<rlim_t>(options.descriptorhardlimit);
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            _exit(126);
    }
    // execvp takes both the program's environment and the PATH it searches from environ, so this
    // must come first.
    environ = envp.data();
    execvp(argv[0], argv.data());
    _exit(127);
}

char processstate(pid_t pid)
{
    if (pid <= 0)
        return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string stat = text.str();
    // The state follows the command name, which is in parentheses and may
    // hold anything, parentheses included.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return 0;
    // In "42 (a) b) S 1" the last parenthesis is the one after b, and two places on stands S. A
    // process that has ended but is not reaped still has a state, Z.
    return stat[close + 2];
}

// Whether every thread of pid but its first is asleep (state S); its time
// on the CPU in ns, all those threads together, goes to *ran.
static bool otherthreadsasleep(pid_t pid, long long *ran)
{
    *ran = 0;
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(task.c_str());
    // A process that is gone counts as asleep with no time run, so waitforotherthreadsidle returns
    // true for it.
    if (dir == nullptr)
        return true;
    bool asleep = true;
    while (dirent *entry = readdir(dir)) {
        // Skips the dot entries and the first thread, whose thread id equals pid.
        if (entry->d_name[0] == '.' || std::to_string(pid) == entry->d_name)
            continue;
        std::ifstream stat(task + "/" + entry->d_name + "/stat", std::ios::binary);
        std::ostringstream text;
        text << stat.rdbuf();
        std::string line = text.str();
        std::size_t close = line.rfind(')');
        // A thread that ended since readdir gives an empty line and does not count as awake.
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'S')
            asleep = false;
        std::ifstream sched(task + "/" + entry->d_name + "/schedstat");
        long long ns = 0;
        // The first number in schedstat is the time on the CPU; ns stays 0 when the file cannot be
        // read, and then the states alone decide.
        sched >> ns;
        *ran += ns;
    }
    closedir(dir);
    return asleep;
}

bool waitforotherthreadsidle(pid_t pid, milliseconds limit)
{
    // Asleep at both ends of a span and not run in between.
    const milliseconds span(20);
    auto deadline = clock::now() + limit;
    for (;;) {
        long long before = 0;
        long long after = 0;
        bool first = otherthreadsasleep(pid, &before);
        std::this_thread::sleep_for(span);
        // The states alone would miss a thread that woke and slept again within the span; its
        // time, say 5000000 before and 5040000 after, gives it away and starts another round.
        if (first && otherthreadsasleep(pid, &after) && before == after)
            return true;
        if (clock::now() >= deadline)
            return false;
    }
}

// Gives the raw wait status, to be read with WIFEXITED and its kin. None means that time ran out
// or that waitpid failed, as it does for a child already reaped. Even a limit of 0 looks once.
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

void killandreap(pid_t pid)
{
    // A failed launch gives -1, and kill would take -1 as every process it may signal and 0 as the
    // caller's own process group.
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

consolepipe::consolepipe()
{
    int fds[2];
    // Close-on-exec keeps both ends out of launched programs, save for the copy launch makes with
    // dup2; a stray write end would keep the reader from ever seeing the end of the output.
    if (pipe2(fds, O_CLOEXEC) == 0) {
        read = fds[0];
        write = fds[1];
    }
}

consolepipe::~consolepipe()
{
    closeread();
    closewrite();
}

void consolepipe::closeread()
{
    if (read >= 0)
        close(read);
    // The -1 keeps the destructor from closing the number again, when it may belong to another
    // file.
    read = -1;
}

void consolepipe::closewrite()
{
    if (write >= 0)
        close(write);
    write = -1;
}

std::string consolepipe::drain()
{
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t n = recv(read, chunk, sizeof chunk, MSG_DONTWAIT);
        // recv works on sockets only. For a pipe the read is made non-blocking through the
        // descriptor's flags, which are put back right after it.
        if (n < 0 && errno == ENOTSOCK) {
            int flags = fcntl(read, F_GETFL);
            fcntl(read, F_SETFL, flags | O_NONBLOCK);
            n = ::read(read, chunk, sizeof chunk);
            fcntl(read, F_SETFL, flags);
        }
        // Nothing queued, end of output and an error all end the loop alike; the caller gets what
        // was read until then.
        if (n <= 0)
            return text;
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

bool runcommand(const std::string &line)
{
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The command's output joins the standard error, leaving the caller's standard output
        // alone.
        dup2(2, 1);
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    std::optional<int> status = waitforexit(pid, commandlimit);
    if (!status) {
        killandreap(pid);
        return false;
    }
    // A shell ended by a signal counts as failed, like any exit code but 0.
    return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace e2e
