// Batches, the capture read back, a far host behind a small MTU.
#include "offloadfixture.h"

#include "files.h"
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace e2e {

namespace {

using clock = std::chrono::steady_clock;

// The router's two ends, their devices, and the far host's network on the
// routed path; the router's far end puts the datagrams on the far host's
// cable.
const char *const routerneardevice = "dgoffr0";
const char *const lasthopdevice = "dgoffr1";
// The router's two ends and the far host's network on the routed path.
const char *const routernear = "192.0.2.254";
const char *const routerfar = "198.51.100.254";
const char *const routedfaraddress = "198.51.100.2";
// The MTU of the cable between this host and the router.
const int jumbomtu = 9000;
// The table of the packet counters.
const char *const countertable = "dgrelayoffload";
// The piece of a command's output read at a time, and how long a command
// may take.
const int outputchunk = 512;
const milliseconds commandtime(20000);

// What a shell command line prints, or none when it fails or does not
// end within commandtime (it is then killed).
std::optional<std::string> commandoutput(const std::string &line)
{
    int fds[2];
    // Both ends close on exec. The copy that dup2 puts on descriptor 1 does not carry that flag,
    // so standard output is the one way the shell holds the pipe.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        // The kernel kills the shell if the thread that forked it ends first, so an aborted test
        // leaves no command running.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(fds[1], 1);
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit skips the parent's exit handlers and stdio buffers,
        // which fork copied, and the nonzero status makes the parent return none.
        _exit(127);
    }
    // While the parent held its own write end open, read would never report the end of the output.
    close(fds[1]);
    std::string text;
    char chunk[outputchunk];
    bool ended = false;  // the output is complete
    // One deadline covers all of the output: each poll gets only what is left, so a command that
    // prints slowly but steadily cannot extend it.
    auto deadline = clock::now() + commandtime;
    while (!ended) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now());
        pollfd p = {fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n > 0)
            text.append(chunk, static_cast<std::size_t>(n));
        ended = n <= 0;
    }
    close(fds[0]);
    std::optional<int> status;
    // The end of the output is not yet the end of the process, so the exit status is waited for
    // separately.
    if (ended)
        status = waitforexit(pid, commandtime);
    // The status is empty both when the output did not end in time and when the wait gave no
    // result. Both cases deal with the child here before returning.
    if (!status) {
        killandreap(pid);
        return std::nullopt;
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return std::nullopt;
    return text;
}

}  // namespace

// Expands the runs in their order: 3 of size 1200 followed by 1 of size 400 become 1200, 1200,
// 1200, 400. A count must not be negative, because it is converted to an unsigned length.
std::vector<int> batchsizes(const std::vector<sizerun> &runs)
{
    std::vector<int> sizes;
    for (const sizerun &r : runs)
        sizes.insert(sizes.end(), static_cast<std::size_t>(r.count), r.size);
    return sizes;
}

// Each datagram takes its own seed, and the caller's seed is left at the next unused one. Three
// sizes starting from seed 5 use 5, 6 and 7 and leave 8, so a following batch continues the
// sequence instead of repeating it.
std::vector<bytes> makebatch(const std::vector<int> &sizes, unsigned *seed)
{
    std::vector<bytes> batch;
    for (int size : sizes)
        batch.push_back(patternbytes(static_cast<std::size_t>(size), (*seed)++));
    return batch;
}

bool farnetwork::make(linkpath how)
{
    path = how;
    cableend near = {nullptr, neardevice, nearaddress};
    if (how == directlink)
        return far.make("offfar") &&
               addressedcable(near, {&far, fardevice, faraddress}, farmtu);
    return router.make("offrouter") && far.make("offfar") &&
           routedcables(near, {&router, routerneardevice, routernear},
                        {&router, lasthopdevice, routerfar}, {&far, fardevice, routedfaraddress},
                        jumbomtu, farmtu);
}

const char *farnetwork::address() const
{
    return path == directlink ? faraddress : routedfaraddress;
}

bool farnetwork::farcommand(const std::string &line) const
{
    return runin(&far, line);
}

bool farnetwork::routercommand(const std::string &line) const
{
    return runin(&router, line);
}

bool farnetwork::lasthopcommand(const std::string &line) const
{
    std::string device = path == directlink ? neardevice : lasthopdevice;
    std::string withdevice = line;
    for (std::size_t at = withdevice.find("LASTHOP"); at != std::string::npos;
         at = withdevice.find("LASTHOP"))
        withdevice.replace(at, 7, device);
    return runin(path == directlink ? nullptr : &router, withdevice);
}

bool farnetwork::countpackets() const
{
    // The netdev ingress hook sees the packets as the cable brings them,
    // before reassembly.
    const std::string lines[] = {
        std::string("table netdev ") + countertable + " {",
        "counter fragments { }",
        "counter full { }",
        "chain in {",
        std::string("type filter hook ingress device \"") + fardevice + "\" priority 0;",
        "ip frag-off & 0x3fff != 0 counter name \"fragments\"",
        "ip frag-off & 0x3fff == 0 ip length " + std::to_string(farmtu) +
            " counter name \"full\"",
        "}",
        "}"};
    std::string rules;
    for (const std::string &line : lines)
        rules += " '" + line + "'";
    return runcommand("printf '%s\\n'" + rules + " | ip netns exec " + far.name + " nft -f -");
}

std::optional<long long> farnetwork::counter(const std::string &name) const
{
    std::optional<std::string> text = commandoutput("ip netns exec " + far.name +
                                                " nft list counter netdev " + countertable +
                                                " " + name);
    if (!text)
        return std::nullopt;
    std::size_t at = text->find("packets ");
    if (at == std::string::npos)
        return std::nullopt;
    return std::stoll(text->substr(at + 8));
}

namespace {

// Sends length bytes of data on s (to *to, or to its peer when to is null)
// as one message: with a UDP_SEGMENT of segment bytes, unless segment is 0.
// Returns 0 when the system took it all, else its errno.
int sendsegments(int s, const sockaddr_in *to, const unsigned char *data, std::size_t length,
                 int segment)
{
    iovec io = {const_cast<unsigned char *>(data), length};
    // The buffer is accessed as a cmsghdr in place, hence the alignment. CMSG_SPACE includes the
    // padding after the value, whereas CMSG_LEN below does not.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))];
    memset(control, 0, sizeof control);
    msghdr m;
    memset(&m, 0, sizeof m);
    if (to != nullptr) {
        m.msg_name = const_cast<sockaddr_in *>(to);
        m.msg_namelen = sizeof *to;
    }
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    // The kernel cuts the message into datagrams of this size, the last taking the remainder: 3000
    // bytes with a segment of 1200 leave as 1200, 1200 and 600. With no control message the data
    // is one ordinary datagram.
    if (segment > 0) {
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        std::uint16_t size = static_cast<std::uint16_t>(segment);
        memcpy(CMSG_DATA(c), &size, sizeof size);
    }
    return sendmsg(s, &m, 0) == static_cast<ssize_t>(length) ? 0 : errno;
}

}  // namespace

int segmentedsend(const char *address, int port, int segment, int count, bool connected)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return errno;
    int never = IP_PMTUDISC_DONT;
    setsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER, &never, sizeof never);
    sockaddr_in to = socketaddress(address, port);
    if (connected && connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        int failed = errno;
        close(s);
        return failed;
    }
    std::vector<unsigned char> data(static_cast<std::size_t>(segment) *
                                    static_cast<std::size_t>(count));
    int result = sendsegments(s, connected ? nullptr : &to, data.data(), data.size(), segment);
    close(s);
    return result;
}

// Lists the sizes the receiver should see: a count of 3, a segment of 1200 and a last of 500 give
// 1200, 1200, 1200, 500. A last of 0 adds nothing.
std::vector<int> trainsizes(const trainsend &send)
{
    std::vector<int> sizes(static_cast<std::size_t>(send.count), send.segment);
    if (send.last > 0)
        sizes.push_back(send.last);
    return sizes;
}

int sendtrain(int fd, int port, const std::vector<bytes> &datagrams)
{
    bytes whole;
    for (const bytes &d : datagrams)
        whole.insert(whole.end(), d.begin(), d.end());
    sockaddr_in to = socketaddress("127.0.0.1", port);
    int segment = datagrams.size() > 1 ? static_cast<int>(datagrams[0].size()) : 0;
    return sendsegments(fd, &to, whole.data(), whole.size(), segment);
}

}  // namespace e2e
