// The service around a run: what systemd's notify socket is told (READY=1
// once the port is bound, STATUS= with the counters, WATCHDOG=1 while the
// relay's loop is alive, STOPPING=1 at the end), the statistics line of
// --stats, the working directory of --directory, and --service.
#include "commandfixture.h"
#include "relayfixture.h"

#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

using clock = std::chrono::steady_clock;

// One message of the program to the notify socket, and when it came.
struct notifymessage {
    std::string text;
    clock::time_point at;
};

// The notify socket of a service manager, played by the case: an AF_UNIX
// datagram socket bound to a path in the case's directory, or to an
// abstract name; name is what NOTIFY_SOCKET tells the program. Closed
// (and its path removed) with it.
class notifysocket {
public:
    std::string name;

    notifysocket() = default;
    notifysocket(const notifysocket &) = delete;
    notifysocket &operator=(const notifysocket &) = delete;
    ~notifysocket()
    {
        if (fd >= 0)
            close(fd);
        if (!path.empty())
            unlink(path.c_str());
    }

    // Binds the socket: to dir/notify, or (abstract) to an abstract name
    // made of dir's own unique name. True when bound.
    bool open(bool abstract, const std::string &dir)
    {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_un address;
        memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        std::string where = abstract ? "@" + dir.substr(dir.rfind('/') + 1) + "-notify"
                                     : dir + "/notify";
        if (where.size() >= sizeof address.sun_path)
            return false;
        memcpy(address.sun_path, where.data(), where.size());
        if (abstract)
            address.sun_path[0] = '\0';
        else
            path = where;
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size());
        if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0)
            return false;
        name = where;
        return true;
    }

    // The next message within limit, or none.
    std::optional<notifymessage> receive(milliseconds limit)
    {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) != 1)
            return std::nullopt;
        char text[4096];
        ssize_t n = recv(fd, text, sizeof text, 0);
        if (n < 0)
            return std::nullopt;
        return notifymessage{std::string(text, static_cast<std::size_t>(n)), clock::now()};
    }

    // Every message that comes within span.
    std::vector<notifymessage> during(milliseconds span)
    {
        std::vector<notifymessage> got;
        auto end = clock::now() + span;
        for (auto now = clock::now(); now < end; now = clock::now()) {
            std::optional<notifymessage> m =
                receive(std::chrono::duration_cast<milliseconds>(end - now));
            if (m)
                got.push_back(*m);
        }
        return got;
    }

    // The first message within limit for which wanted is true; the ones
    // before it go to *before (when not null).
    template <typename predicate>
    std::optional<notifymessage> waitfor(predicate wanted, milliseconds limit,
                                         std::vector<notifymessage> *before = nullptr)
    {
        auto end = clock::now() + limit;
        for (auto now = clock::now(); now < end; now = clock::now()) {
            std::optional<notifymessage> m =
                receive(std::chrono::duration_cast<milliseconds>(end - now));
            if (m && wanted(m->text))
                return m;
            if (m && before != nullptr)
                before->push_back(*m);
        }
        return std::nullopt;
    }
    std::optional<notifymessage> waitfor(const std::string &text, milliseconds limit,
                                         std::vector<notifymessage> *before = nullptr)
    {
        return waitfor([&text](const std::string &m) { return m == text; }, limit, before);
    }

private:
    int fd = -1;
    std::string path;
};

// The messages as lines, for failure messages.
std::string listed(const std::vector<notifymessage> &messages)
{
    std::string text;
    for (const notifymessage &m : messages)
        text += "  " + m.text + "\n";
    return text.empty() ? "  (none)\n" : text;
}

// How many of the messages are text.
int countof(const std::vector<notifymessage> &messages, const std::string &text)
{
    int n = 0;
    for (const notifymessage &m : messages)
        n += m.text == text;
    return n;
}

const std::string ready = "READY=1";
const std::string stopping = "STOPPING=1";
const std::string watchdog = "WATCHDOG=1";
const std::string statushead = "STATUS=";

// Whether a message is the status, the counters' line without its line
// feed.
bool isstatus(const std::string &m)
{
    return m.compare(0, statushead.size(), statushead) == 0 &&
           linesmatch(m.substr(statushead.size()) + "\n", {countersline});
}

// The console's lines that begin as the counters' line does.
std::vector<std::string> counterslines(const std::string &console)
{
    std::vector<std::string> lines;
    std::istringstream in(console);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 9, "Counters:") == 0)
            lines.push_back(line + "\n");
    return lines;
}

// A relay whose service manager listens on a notify socket of the case's:
// a path (false) or an abstract name (true), as the parameter says.
class notifytest : public relaytest, public testing::WithParamInterface<bool> {
protected:
    notifysocket notify;

    void SetUp() override
    {
        relaytest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        SKIPUNDER(wine, "the Windows program tells no notify socket: systemd is Linux's");
        ASSERT_TRUE(notify.open(GetParam(), rootdir)) << strerror(errno);
        options.environment.push_back("NOTIFY_SOCKET=" + notify.name);
    }
};

std::string notifyname(const testing::TestParamInfo<bool> &info)
{
    return info.param ? "abstractname" : "path";
}

// A run tells the service manager that it is ready, first and once, then
// the counters as its status, and at its end (here its primary goes away)
// that it stops; with --stats, which shares the watch thread, as well.
class notifyrun : public notifytest {};

TEST_P(notifyrun, tellsthestartthestatusandtheend)
{
    writesettings();
    options.arguments = {"--stats", "1"};
    ASSERT_NO_FATAL_FAILURE(startrelay());
    std::optional<notifymessage> first = notify.receive(arrivallimit);
    ASSERT_TRUE(first) << "no message came";
    EXPECT_EQ(first->text, ready);
    udppeer client;
    for (unsigned i = 0; i < 3; i++)
        ASSERT_NO_FATAL_FAILURE(exchange(client, i));
    // Three requests of 40 bytes, each with its copy and its reply.
    const std::string counted = statushead + counterstext(3, 120);
    std::vector<notifymessage> before;
    std::optional<notifymessage> status = notify.waitfor(
        [&counted](const std::string &m) { return m + "\n" == counted; }, arrivallimit, &before);
    ASSERT_TRUE(status) << "no status with the counters of the exchanges came; the messages:\n"
                        << listed(before);
    ASSERT_NO_FATAL_FAILURE(endrun(client));
    std::optional<notifymessage> end = notify.waitfor(stopping, arrivallimit, &before);
    EXPECT_TRUE(end) << "no STOPPING=1 came; the messages:\n" << listed(before);
    // Each message is one of the four, READY=1 came once, and no
    // watchdog was asked for.
    for (const notifymessage &m : before)
        EXPECT_TRUE(m.text == stopping || isstatus(m.text)) << "a message of another kind: " << m.text;
    EXPECT_EQ(countof(notify.during(quietperiod), ready), 0);
}
ENDSBYITSELF(notifyrun, tellsthestartthestatusandtheend);

INSTANTIATE_TEST_SUITE_P(service, notifyrun, testing::Bool(), notifyname);

// READY=1 comes only once the local port is bound, so that a unit ordered
// after the relay finds it serving. strace holds each of the program's
// setsockopt calls, which it makes on the local socket before binding
// it: a program that told it was ready before it bound the port would
// tell it while the port is still free.
class readiness : public notifytest {};

TEST_P(readiness, comesoncethelocalportisbound)
{
    if (!runcommand("command -v strace >/dev/null"))
        GTEST_SKIP() << "strace (Debian package strace) is missing";
    writesettings();
    pid_t tracer = -1;
    ASSERT_NO_FATAL_FAILURE(launchwithslowoptions(&tracer));
    tracerprocess tracerend(tracer);
    std::optional<notifymessage> first;
    for (auto end = clock::now() + startuplimit; !first && clock::now() < end;) {
        first = notify.receive(milliseconds(100));
        ASSERT_FALSE(tracerend.gone()) << "strace ended: " << readfile(errorpath);
    }
    bool bound = udpportlisted(localport);
    ASSERT_TRUE(first) << "no message came";
    EXPECT_EQ(first->text, ready);
    EXPECT_TRUE(bound) << "READY=1 came while UDP port " << localport << " was not bound";
    ASSERT_NO_FATAL_FAILURE(findtracedprogram(tracer, &tracerend));
    EXPECT_GT(pid, 0) << "the program did not bind UDP port " << localport;
}

INSTANTIATE_TEST_SUITE_P(service, readiness, testing::Bool(), notifyname);

// A termination request (SIGTERM, as systemctl stop sends it) tells the
// service manager that the relay stops, and still ends the process as the
// signal does; with the capture on, whose writer takes the request to
// write its last records first, too.
class stopsignal : public relaytest, public testing::WithParamInterface<bool> {};

TEST_P(stopsignal, tellsthestopandendsasthesignaldoes)
{
    SKIPUNDER(wine, "the Windows program tells no notify socket: systemd is Linux's");
    SKIPUNDER(valgrind, "a relay ended by a signal leaves its sockets for the system to close");
    notifysocket notify;
    ASSERT_TRUE(notify.open(true, rootdir)) << strerror(errno);
    options.environment.push_back("NOTIFY_SOCKET=" + notify.name);
    bool capture = GetParam();
    settings.usespyfile = capture ? "1" : "0";
    settings.timeoutms = "1000";
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    ASSERT_TRUE(notify.waitfor(ready, arrivallimit));
    udppeer client;
    const bytes asked = textbytes("asked\n");
    const bytes answered = textbytes("answered\n");
    ASSERT_NO_FATAL_FAILURE(request(client, asked));
    ASSERT_NO_FATAL_FAILURE(answer(client, answered));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    std::vector<notifymessage> before;
    EXPECT_TRUE(notify.waitfor(stopping, arrivallimit, &before))
        << "no STOPPING=1 came; the messages:\n" << listed(before);
    ASSERT_TRUE(waitforend()) << "the program did not end";
    EXPECT_TRUE(WIFSIGNALED(exitstatus) && WTERMSIG(exitstatus) == SIGTERM)
        << "wait status " << exitstatus;
    if (capture) {
        EXPECT_EQ(spycontent(), captured(asked, false) + captured(answered, false));
    }
}
ENDSBYITSELF(stopsignal, tellsthestopandendsasthesignaldoes);

INSTANTIATE_TEST_SUITE_P(service, stopsignal, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "capture" : "nocapture";
                         });

// The watchdog's ping, WATCHDOG=1, every half of WATCHDOG_USEC while the
// relay waits for its first datagram, and only for the process that
// WATCHDOG_PID names, where it names one.
struct watchdogcase {
    const char *name;
    std::vector<std::string> environment;
    bool ownpid;  // WATCHDOG_PID names the program's process
    bool pings;
};

void PrintTo(const watchdogcase &c, std::ostream *os)
{
    *os << c.name;
}

class watchdogping : public relaytest, public testing::WithParamInterface<watchdogcase> {};

// The half period of the watchdog of the cases: WATCHDOG_USEC=1000000.
const milliseconds pingperiod(500);

TEST_P(watchdogping, comesathalfthewatchdogsperiod)
{
    SKIPUNDER(wine, "the Windows program tells no notify socket: systemd is Linux's");
    const watchdogcase &c = GetParam();
    notifysocket notify;
    ASSERT_TRUE(notify.open(false, rootdir)) << strerror(errno);
    options.environment = c.environment;
    options.environment.push_back("NOTIFY_SOCKET=" + notify.name);
    settings.timeoutms = "1000";
    writesettings();
    std::vector<std::string> command;
    ASSERT_NO_FATAL_FAILURE(programcommand(&command));
    // The shell's own PID is the program's once it has run it.
    if (c.ownpid)
        command.insert(command.begin(),
                       {"sh", "-c", "WATCHDOG_PID=$$; export WATCHDOG_PID; exec \"$@\"", "sh"});
    pid = launch(command, workdir, consolepath, errorpath, options);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(notify.waitfor(ready, startuplimit)) << "no READY=1 came";
    std::vector<notifymessage> got = notify.during(pingperiod * 7);
    std::vector<clock::time_point> pings;
    for (const notifymessage &m : got)
        if (m.text == watchdog)
            pings.push_back(m.at);
    if (!c.pings) {
        EXPECT_TRUE(pings.empty()) << "the messages:\n" << listed(got);
        return;
    }
    // Six in 3.5 s, give or take a late one at either end.
    EXPECT_GE(pings.size(), 5u) << "the messages:\n" << listed(got);
    EXPECT_LE(pings.size(), 8u) << "the messages:\n" << listed(got);
    for (std::size_t i = 1; i < pings.size(); i++) {
        auto gap = std::chrono::duration_cast<milliseconds>(pings[i] - pings[i - 1]);
        EXPECT_GE(gap, pingperiod / 2) << "ping " << i;
        EXPECT_LE(gap, pingperiod * 2) << "ping " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    service, watchdogping,
    testing::Values(watchdogcase{"halfofwatchdogusec", {"WATCHDOG_USEC=1000000"}, false, true},
                    watchdogcase{"forthisprocess", {"WATCHDOG_USEC=1000000"}, true, true},
                    watchdogcase{"foranotherprocess",
                                 {"WATCHDOG_USEC=1000000", "WATCHDOG_PID=1"}, false, false},
                    watchdogcase{"withoutwatchdogusec", {}, false, false}),
    [](const testing::TestParamInfo<watchdogcase> &info) { return info.param.name; });

// A relay loop held up where it does not wait for traffic gets no ping,
// and gets them again once it goes on. The relay polls without waiting
// (timeoutms 0) while a flood comes; ptrace stops its main thread alone,
// which is the relay's (the watch thread goes on).
TEST_F(relaytest, watchdogpingsstopwhiletheloopisheldup)
{
    SKIPUNDER(wine, "the Windows program tells no notify socket: systemd is Linux's");
    notifysocket notify;
    ASSERT_TRUE(notify.open(true, rootdir)) << strerror(errno);
    options.environment = {"NOTIFY_SOCKET=" + notify.name, "WATCHDOG_USEC=1000000"};
    settings.timeoutms = "0";
    writesettings();
    ASSERT_NO_FATAL_FAILURE(startrelay());
    ASSERT_TRUE(notify.waitfor(ready, arrivallimit));
    // At most 20 s of datagrams, one every 100 us.
    std::atomic<bool> flooding(true);
    std::thread flood([this, &flooding] {
        udppeer client;
        const bytes payload = patternbytes(100, 7);
        for (int i = 0; i < 200000 && flooding.load(); i++) {
            client.sendto(localport, payload);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    struct floodend {
        std::atomic<bool> &flooding;
        std::thread &flood;
        ~floodend()
        {
            flooding.store(false);
            flood.join();
        }
    } ending{flooding, flood};
    std::vector<notifymessage> alive = notify.during(pingperiod * 4);
    EXPECT_GE(countof(alive, watchdog), 2) << "no pings while the loop ran:\n" << listed(alive);

    ASSERT_EQ(ptrace(PTRACE_SEIZE, pid, nullptr, nullptr), 0) << strerror(errno);
    ASSERT_EQ(ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr), 0) << strerror(errno);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, __WALL), pid) << strerror(errno);
    ASSERT_TRUE(WIFSTOPPED(status)) << "wait status " << status;
    // A ping whose look came before the stop may still come.
    notify.during(pingperiod + pingperiod / 2);
    std::vector<notifymessage> held = notify.during(pingperiod * 4);
    bool detached = ptrace(PTRACE_DETACH, pid, nullptr, nullptr) == 0;
    ASSERT_TRUE(detached) << strerror(errno);
    EXPECT_EQ(countof(held, watchdog), 0) << "pings while the loop was held:\n" << listed(held);

    std::vector<notifymessage> again = notify.during(pingperiod * 4);
    EXPECT_GE(countof(again, watchdog), 2) << "no pings once the loop went on:\n" << listed(again);
}

// --stats SECONDS prints the counters' line every SECONDS, each line whole.
TEST_F(relaytest, statslinecomeseverystatsseconds)
{
    writesettings();
    options.arguments = {"--stats", "1"};
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    for (unsigned i = 0; i < 3; i++)
        ASSERT_NO_FATAL_FAILURE(exchange(client, i));
    // When each line came, looked at every 20 ms for 4.5 s.
    std::vector<clock::time_point> seen;
    std::size_t count = 0;
    for (auto end = clock::now() + milliseconds(4500); clock::now() < end;) {
        std::size_t now = counterslines(console()).size();
        for (; count < now; count++)
            seen.push_back(clock::now());
        std::this_thread::sleep_for(milliseconds(20));
    }
    std::vector<std::string> lines = counterslines(console());
    ASSERT_GE(lines.size(), 3u) << console();
    for (const std::string &line : lines)
        EXPECT_TRUE(linesmatch(line, {countersline})) << "not a counters' line: " << line;
    // Three requests of 40 bytes, each with its copy and its reply.
    EXPECT_EQ(lines.back(), counterstext(3, 120));
    // The first gap may hold a line that was there before the first look.
    for (std::size_t i = 2; i < seen.size(); i++) {
        auto gap = std::chrono::duration_cast<milliseconds>(seen[i] - seen[i - 1]);
        EXPECT_GE(gap, milliseconds(500)) << "line " << i;
        EXPECT_LE(gap, milliseconds(2000)) << "line " << i;
    }
}

// --directory DIR: the settings are read there and the capture lands
// there, whatever the directory the program was started in.
TEST_F(relaytest, directoryholdsthesettingsandthecapture)
{
    const std::string dir = "relay dir";
    ASSERT_EQ(mkdir((workdir + "/" + dir).c_str(), 0755), 0);
    settings.usespyfile = "1";
    ASSERT_TRUE(writefile(workdir + "/" + dir + "/Varnok.txt", settingsfiletext(settings)));
    options.arguments = {"--directory", dir};
    ASSERT_NO_FATAL_FAILURE(startrelay());
    udppeer client;
    ASSERT_NO_FATAL_FAILURE(exchange(client, 1));
    EXPECT_EQ(filenames(workdir), std::vector<std::string>{dir});
    EXPECT_EQ(filenames(workdir + "/" + dir, "spy_").size(), 2u)
        << joined(filenames(workdir + "/" + dir));
    EXPECT_EQ(console().find(notfound), std::string::npos) << console();
}

// A --directory that cannot be entered ends the program before it reads
// anything, with the line that says so and status 1.
struct directorycase {
    const char *name;
    const char *dir;
};

void PrintTo(const directorycase &c, std::ostream *os)
{
    *os << c.name;
}

class directoryrefused : public commandtest, public testing::WithParamInterface<directorycase> {};

TEST_P(directoryrefused, endswiththelineandstatusone)
{
    const directorycase &c = GetParam();
    writesettings();
    ASSERT_TRUE(writefile(workdir + "/afile", "not a directory\n"));
    ASSERT_NO_FATAL_FAILURE(runcommandline({"--directory", c.dir}));
    EXPECT_EQ(exitcode(), 1) << "wait status " << exitstatus;
    expectlines(output(), {directoryfailed(c.dir)}, "standard output");
    EXPECT_EQ(errors(), "");
    EXPECT_FALSE(portseen) << "the program bound UDP port " << localport;
}
ENDSBYITSELF(directoryrefused, endswiththelineandstatusone);

INSTANTIATE_TEST_SUITE_P(service, directoryrefused,
                         testing::Values(directorycase{"missing", "nothere"},
                                         directorycase{"afile", "afile"}),
                         [](const testing::TestParamInfo<directorycase> &info) {
                             return std::string(info.param.name);
                         });

// --service: on Linux refused, as systemd runs the program as it is; the
// Windows program started from a console says that the service control
// manager did not start it. Beside --check, refused everywhere.
class servicefromconsole : public commandtest, public testing::WithParamInterface<bool> {};

TEST_P(servicefromconsole, isrefusedorsaysso)
{
    bool check = GetParam();
    writesettings();
    std::vector<std::string> arguments = {"--service"};
    if (check)
        arguments.insert(arguments.begin(), "--check");
    ASSERT_NO_FATAL_FAILURE(runcommandline(arguments));
    EXPECT_FALSE(portseen) << "the program bound UDP port " << localport;
    if (runningunder(wine) && !check) {
        EXPECT_EQ(exitcode(), 1) << "wait status " << exitstatus;
        expectlines(output(), {servicenotstarted}, "standard output");
        EXPECT_EQ(errors(), "");
        return;
    }
    EXPECT_EQ(exitcode(), 2) << "wait status " << exitstatus;
    EXPECT_EQ(output(), "");
    EXPECT_EQ(errors(), refusal(runningunder(wine)
                                    ? "'--service' runs the relay; it takes no '--check'"
                                    : "'--service' is for Windows; under systemd use the "
                                      "dgrelay.service unit"));
}
ENDSBYITSELF(servicefromconsole, isrefusedorsaysso);

INSTANTIATE_TEST_SUITE_P(service, servicefromconsole, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "withcheck" : "alone";
                         });

// A Unix path as Wine's drive Z: shows it to a Windows program.
std::string winepath(const std::string &path)
{
    std::string text = "Z:" + path;
    for (char &c : text)
        c = c == '/' ? '\\' : c;
    return text;
}

// A Wine prefix of the case's own, in dir, whose wineserver stays up
// (persistent: without it Wine ends a service about a second and a half
// after its start) until end, or the prefix's end: only that prefix's
// server and processes are ended. Every command's output goes to the null
// device or to the case, never to a Wine process that outlives it.
class wineprefix {
public:
    wineprefix() = default;
    wineprefix(const wineprefix &) = delete;
    wineprefix &operator=(const wineprefix &) = delete;
    ~wineprefix() { end(); }

    // Makes the prefix in dir and starts its persistent server; true
    // when it is there.
    bool make(const std::string &dir)
    {
        env = "WINEPREFIX='" + dir + "' WINEDEBUG=-all ";
        printed = dir + ".out";
        runcommand(env + "timeout 300 wineboot -i >/dev/null 2>&1");
        // The server that wineboot started ends a moment after it; the
        // persistent one takes its place.
        runcommand(env + "timeout 60 wineserver -w >/dev/null 2>&1");
        return std::filesystem::exists(dir + "/system.reg") &&
               runcommand(env + "wineserver -p >/dev/null 2>&1");
    }

    // Ends the prefix's server and every process of it; before the
    // prefix's directory goes, by which the server is found.
    void end()
    {
        if (env.empty())
            return;
        runcommand(env + "wineserver -k >/dev/null 2>&1; " + env +
                   "timeout 30 wineserver -w >/dev/null 2>&1");
        env.clear();
    }

    // Runs a Windows program of the prefix (sc ...); true when it exits
    // with 0.
    bool run(const std::string &line)
    {
        return runcommand(env + "timeout 120 wine " + line + " </dev/null >/dev/null 2>&1");
    }
    // What it prints.
    std::string output(const std::string &line)
    {
        runcommand(env + "timeout 120 wine " + line + " </dev/null >'" + printed + "' 2>/dev/null");
        return unixlines(readfile(printed));
    }

private:
    std::string env;
    std::string printed;  // the file that output reads
};

// How a run of the service ends: stopped by the service control manager,
// by itself when the local port is taken, before it reads anything when
// its --directory is not there, or stopped by a shutdown of the system.
enum serviceending { servicestopped, servicebindfails, servicenodirectory, serviceshutdown };

struct servicecase {
    const char *name;
    serviceending ending;
    bool relative;  // --directory names the directory from the program's folder
};

void PrintTo(const servicecase &c, std::ostream *os)
{
    *os << c.name;
}

class windowsservice : public relaytest, public testing::WithParamInterface<servicecase> {
protected:
    wineprefix prefix;
    std::string service;  // its name, the case's own

    void TearDown() override
    {
        prefix.end();
        relaytest::TearDown();
    }

    // The number after "NAME :" in what sc query prints of the service,
    // or -1.
    long querynumber(const std::string &name)
    {
        std::string text = prefix.output("sc query " + service);
        std::size_t at = text.find(name);
        if (at == std::string::npos)
            return -1;
        at = text.find_first_not_of(" :", at + name.size());
        if (at == std::string::npos || text[at] < '0' || text[at] > '9')
            return -1;
        return std::stol(text.substr(at));
    }
    // Waits until the service's state is state (sc query's number); true
    // if so within limit.
    bool waitforstate(long state, milliseconds limit)
    {
        for (auto end = clock::now() + limit; clock::now() < end;) {
            if (querynumber("STATE") == state)
                return true;
            std::this_thread::sleep_for(milliseconds(200));
        }
        return false;
    }
};

// The states as sc query numbers them.
const long servicestatestopped = 1;
const long servicestaterunning = 4;
// ERROR_SERVICE_SPECIFIC_ERROR: the service's own exit code tells.
const long servicespecificerror = 1066;

// Under Wine's service control manager: sc create, sc start, traffic
// through the relay while sc query shows it RUNNING, sc stop, sc delete;
// the console lines in dgrelay.log of the directory, the capture whole.
// A relative --directory is taken from the program's folder, not from the
// system's folder that a service starts in. A relay that ends by itself,
// and one that cannot enter its directory, stop with the service's own
// error and exit code 1, the latter saying why in the log of the
// program's folder.
TEST_P(windowsservice, runsundertheservicecontrolmanager)
{
    if (!runningunder(wine))
        SKIPGAP(linux, "a Windows service needs Windows' service control manager, which the "
                       "Windows program has under Wine");
    if (!runcommand("command -v wineboot >/dev/null && command -v wineserver >/dev/null"))
        GTEST_SKIP() << "wineboot and wineserver (Debian package wine) are missing";
    const servicecase &c = GetParam();
    if (c.ending == serviceshutdown)
        SKIPGAP(wine, "Wine's service control manager sends no SERVICE_CONTROL_SHUTDOWN: "
                      "wineboot --shutdown leaves the services running (the program takes "
                      "a shutdown as it takes a stop)");
    std::vector<std::string> command = relaycommand();
    const std::string programdir = rootdir + "/program";
    ASSERT_EQ(mkdir(programdir.c_str(), 0755), 0);
    ASSERT_TRUE(copyprogram(&command, programdir)) << "no program file in DGRELAY_COMMAND";
    std::string program;
    for (const std::string &word : command)
        if (word.compare(0, programdir.size(), programdir) == 0)
            program = word;
    ASSERT_TRUE(prefix.make(rootdir + "/wine")) << "no Wine prefix";
    settings.usespyfile = "1";
    settings.timeoutms = "1000";
    writesettings();
    service = "dgrelay-" + rootdir.substr(rootdir.rfind('-') + 1);
    const std::string dir = c.ending == servicenodirectory ? workdir + "/nothere" : workdir;
    // The program's folder is rootdir/program.
    const std::string dirargument = c.relative ? "..\\run" : winepath(dir);
    const std::string binpath =
        winepath(program) + " --service --directory " + dirargument + " --stats 1";
    ASSERT_TRUE(prefix.run("sc create " + service + " binPath= '" + binpath + "' start= demand"));
    socketpeer holder;
    if (c.ending == servicebindfails) {
        ASSERT_TRUE(holder.open(nullptr, "0.0.0.0", localport));
    }
    ASSERT_TRUE(prefix.run("sc start " + service));

    if (c.ending != servicestopped) {
        ASSERT_TRUE(waitforstate(servicestatestopped, startuplimit));
        EXPECT_EQ(querynumber("WIN32_EXIT_CODE"), servicespecificerror);
        EXPECT_EQ(querynumber("SERVICE_EXIT_CODE"), 1);
        if (c.ending == servicebindfails)
            expectlines(unixlines(readfile(workdir + "/dgrelay.log")), {bindfailed}, "the log");
        else
            expectlines(unixlines(readfile(programdir + "/dgrelay.log")),
                        {directoryfailed(winepath(dir))}, "the log");
        EXPECT_TRUE(prefix.run("sc delete " + service));
        return;
    }

    bool bound = false;
    for (auto end = clock::now() + startuplimit; !bound && clock::now() < end;) {
        bound = udpportlisted(localport);
        std::this_thread::sleep_for(milliseconds(50));
    }
    ASSERT_TRUE(bound) << "the service did not bind UDP port " << localport << "; the log:\n"
                       << readfile(workdir + "/dgrelay.log");
    EXPECT_EQ(querynumber("STATE"), servicestaterunning);
    udppeer client;
    std::string capture;
    for (unsigned i = 0; i < 3; i++) {
        bytes asked = patternbytes(40, i);
        bytes answered = patternbytes(30, i + 100);
        ASSERT_NO_FATAL_FAILURE(request(client, asked));
        ASSERT_NO_FATAL_FAILURE(answer(client, answered));
        capture += captured(asked, false) + captured(answered, false);
    }
    const std::string log = workdir + "/dgrelay.log";
    for (auto end = clock::now() + arrivallimit;
         counterslines(unixlines(readfile(log))).empty() && clock::now() < end;)
        std::this_thread::sleep_for(milliseconds(50));
    ASSERT_TRUE(prefix.run("sc stop " + service));
    ASSERT_TRUE(waitforstate(servicestatestopped, arrivallimit));
    EXPECT_EQ(querynumber("WIN32_EXIT_CODE"), 0);
    EXPECT_TRUE(waitforfreeport(localport)) << "the port is still bound";
    std::string text = unixlines(readfile(log));
    EXPECT_NE(text.find(accepted), std::string::npos) << text;
    EXPECT_FALSE(counterslines(text).empty()) << text;
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), servicestopping.size())),
              servicestopping)
        << text;
    EXPECT_EQ(spycontent(), capture);
    EXPECT_TRUE(prefix.run("sc delete " + service));
}

INSTANTIATE_TEST_SUITE_P(service, windowsservice,
                         testing::Values(servicecase{"stopped", servicestopped, false},
                                         servicecase{"relativedirectory", servicestopped, true},
                                         servicecase{"bindfails", servicebindfails, false},
                                         servicecase{"nodirectory", servicenodirectory, false},
                                         servicecase{"shutdown", serviceshutdown, false}),
                         [](const testing::TestParamInfo<servicecase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
