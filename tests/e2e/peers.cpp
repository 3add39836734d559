// UDP peers of either family, socket addresses, port probes and payloads.
#include "peers.h"

#include "namespaces.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace e2e {

namespace {

using clock = std::chrono::steady_clock;

const milliseconds pollstep(10);
// One byte more than any datagram the tests send, so a cut is seen.
const std::size_t receivebuffersize = 70000;
const int peerreceivebuffer = 1 << 20;  // room for the floods of the cases

int boundport(int fd)
{
    socketname a;
    a.length = sizeof a.storage;
    if (getsockname(fd, a.address(), &a.length) != 0)
        return 0;
    return portof(a);
}

// A UDP socket bound to address:port, or -1 with bind's errno.
int bindudp(std::uint32_t address, int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a = socketaddress("0.0.0.0", port);
    a.sin_addr.s_addr = htonl(address);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Whether binding [::]:port for IPv6 alone fails with EADDRINUSE; false
// where the system has no IPv6.
bool udp6portbound(int port)
{
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int on = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    socketname a = socketnameof("::", port);
    bool taken = bind(fd, a.address(), a.length) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
}

// A port the system gives a socket bound to port 0 of address (host
// order), given up again at once; 0 when there is none.
int releasedport(std::uint32_t address)
{
    int fd = bindudp(address, 0);
    if (fd < 0)
        return 0;
    int port = boundport(fd);
    ::close(fd);
    return port;
}

// A UDP socket as a table of /proc/net/udp or /proc/net/udp6 lists it: its
// local address (16 bytes in network order: an IPv4 one as a v4-mapped
// IPv6 address), its local port and its inode.
struct udpentry {
    unsigned char address[16] = {};
    int port = 0;
    std::string inode;
};

// The local address of a table line as 16 bytes: the hex of 32-bit words
// in host order, one word for IPv4 ("0100007F"), four for IPv6.
bool tableaddress(const std::string &hex, unsigned char *address)
{
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (hex.size() != 8 && hex.size() != 32)
        return false;
    std::size_t words = hex.size() / 8;
    unsigned char *at = address;
    if (words == 1) {
        memcpy(address, mapped, sizeof mapped);
        at = address + sizeof mapped;
    }
    for (std::size_t w = 0; w < words; w++) {
        auto word = static_cast<std::uint32_t>(strtoul(hex.substr(8 * w, 8).c_str(), nullptr, 16));
        memcpy(at + 4 * w, &word, 4);
    }
    return true;
}

// The sockets of the tables at stem and stem6: /proc/net/udp for the
// calling process's network namespace, /proc/PID/net/udp for that of PID.
// A line is "sl local rem st tx:rx tr retrnsmt uid timeout inode ...", the
// local address as tableaddress reads it, a colon and the hex port
// ("0100007F:CC24").
std::vector<udpentry> udptable(const std::string &stem)
{
    std::vector<udpentry> entries;
    for (const std::string &path : {stem, stem + "6"}) {
        std::ifstream table(path);
        std::string line;
        std::getline(table, line);  // the column names
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            udpentry e;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
                  uid >> timeout >> e.inode))
                continue;
            std::size_t colon = local.find(':');
            if (colon == std::string::npos || !tableaddress(local.substr(0, colon), e.address))
                continue;
            e.port = static_cast<int>(strtol(local.c_str() + colon + 1, nullptr, 16));
            entries.push_back(e);
        }
    }
    return entries;
}

// Whether a table's address is a loopback or an any-address of either
// family.
bool loopbackorany(const unsigned char *address)
{
    in6_addr a;
    memcpy(&a, address, sizeof a);
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a))
        return true;
    static const unsigned char any4[4] = {0, 0, 0, 0};
    static const unsigned char loopback4[4] = {127, 0, 0, 1};
    return IN6_IS_ADDR_V4MAPPED(&a) &&
           (memcmp(address + 12, any4, 4) == 0 || memcmp(address + 12, loopback4, 4) == 0);
}

// The inodes of the sockets among pid's descriptors, as /proc/PID/fd
// links name them ("socket:[INODE]").
std::set<std::string> socketinodes(int pid)
{
    std::set<std::string> inodes;
    std::error_code error;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto &entry : std::filesystem::directory_iterator(dir, error)) {
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.rfind("socket:[", 0) == 0 && target.back() == ']')
            inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

}  // namespace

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

namespace {

// The ports freeudpport gives. The system gives every socket bound to port
// 0 a port of its ephemeral range (net.ipv4.ip_local_port_range): the
// relay's own sockets and the peers of every case that runs at once take
// them all the time, so a port found free there can be taken before the
// program binds it. freeudpport gives ports below that range instead,
// above the built-in ports 27254 to 27256, from blocks that a lock file
// gives one process at a time (the lock goes with the process).
const int ownportsfrom = 28000;
const int ownblockports = 32;

std::mutex ownportslock;
int ownblock = -1;     // the block this process takes ports from
int ownnext = 0;       // the next of its ports to try
int ownblocks = -1;    // blocks below the ephemeral range; 0: none
int ownlocks[64];      // the locks of the blocks taken, held till the end
int ownlockcount = 0;

// The first port of the system's ephemeral range, or 0 when unknown.
int ephemeralfrom(void)
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int from = 0;
    if (!(range >> from))
        return 0;
    return from;
}

// Takes a block no other process holds; false when none is left.
bool takeownblock(void)
{
    if (ownblocks < 0)
        ownblocks = std::max(0, (ephemeralfrom() - ownportsfrom) / ownblockports);
    if (ownblocks == 0 || ownlockcount == static_cast<int>(sizeof ownlocks / sizeof ownlocks[0]))
        return false;
    std::string dir = std::filesystem::temp_directory_path().string();
    for (int k = 0; k < ownblocks; k++) {
        int block = (static_cast<int>(getpid()) + k) % ownblocks;
        std::string path = dir + "/dgrelay-e2e-ports-" + std::to_string(block) + ".lock";
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        // Another user's lock file can still be locked through a reading open.
        if (fd < 0)
            fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            continue;
        }
        ownlocks[ownlockcount++] = fd;
        ownblock = block;
        ownnext = 0;
        return true;
    }
    return false;
}

}  // namespace

int freeudpport(void)
{
    std::lock_guard<std::mutex> hold(ownportslock);
    for (;;) {
        if ((ownblock < 0 || ownnext == ownblockports) && !takeownblock())
            break;
        int port = ownportsfrom + ownblock * ownblockports + ownnext++;
        if (!udpportbound(port))
            return port;
    }
    // No block of its own: a port the system finds free now.
    return releasedport(INADDR_ANY);
}

bool udpportbound(int port)
{
    int fd = bindudp(INADDR_ANY, port);
    if (fd >= 0) {
        ::close(fd);
        return udp6portbound(port);
    }
    return errno == EADDRINUSE;
}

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

int unusedudpport(void)
{
    return releasedport(INADDR_LOOPBACK);
}

bool udpportlisted(int port)
{
    for (const udpentry &e : udptable("/proc/net/udp"))
        if (e.port == port)
            return true;
    return false;
}

bool udplistening(int port)
{
    for (const udpentry &e : udptable("/proc/net/udp"))
        if (e.port == port && loopbackorany(e.address))
            return true;
    return false;
}

bool processholdsudpport(int pid, int port)
{
    std::vector<udpentry> table = udptable("/proc/" + std::to_string(pid) + "/net/udp");
    std::set<std::string> inodes = socketinodes(pid);
    for (const udpentry &e : table)
        if (e.port == port && inodes.count(e.inode) != 0)
            return true;
    return false;
}

sockaddr_in socketaddress(const std::string &address, int port)
{
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

ipfamily familyof(const std::string &address)
{
    return address.find(':') == std::string::npos ? ipv4 : ipv6;
}

const char *loopbackof(ipfamily family)
{
    return family == ipv6 ? "::1" : "127.0.0.1";
}

socketname socketnameof(const std::string &address, int port, int family,
                        const namedhost *host)
{
    // A zone names an interface of the namespace the address is used in.
    if (host != nullptr && address.find('%') != std::string::npos) {
        socketname name;
        host->inside([&] { name = socketnameof(address, port, family); });
        return name;
    }
    socketname name;
    memset(&name.storage, 0, sizeof name.storage);
    std::string text = address;
    // An IPv4 address for a socket of IPv6: its v4-mapped form.
    if (family == AF_INET6 && familyof(text) == ipv4)
        text = "::ffff:" + text;
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(text.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr)
        return name;
    if (found->ai_addrlen <= sizeof name.storage) {
        memcpy(&name.storage, found->ai_addr, found->ai_addrlen);
        name.length = found->ai_addrlen;
    }
    freeaddrinfo(found);
    return name;
}

std::string addresstextof(const socketname &name)
{
    char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = "";
    if (name.storage.ss_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&name.storage);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    } else if (name.storage.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&name.storage);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        char zone[IF_NAMESIZE];
        if (a->sin6_scope_id != 0 && if_indextoname(a->sin6_scope_id, zone) != nullptr)
            return std::string(text) + "%" + zone;
    }
    return text;
}

int portof(const socketname &name)
{
    if (name.storage.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(&name.storage)->sin_port);
    if (name.storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(&name.storage)->sin6_port);
    return 0;
}

int udpsocketin(const namedhost *host, const std::string &address, int port)
{
    int fd = -1;
    auto open = [&] {
        socketname a = socketnameof(address, port);
        if (a.length == 0)
            return;
        int s = socket(a.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return;
        if (bind(s, a.address(), a.length) != 0) {
            ::close(s);
            return;
        }
        fd = s;
    };
    if (host == nullptr)
        open();
    else
        host->inside(open);
    return fd;
}

std::optional<datagram> receivedatagram(int fd, milliseconds limit, socketname *from)
{
    pollfd p = {fd, POLLIN, 0};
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
        std::vector<unsigned char> buffer(receivebuffersize);
        socketname source;
        iovec io;
        io.iov_base = buffer.data();
        io.iov_len = buffer.size();
        alignas(cmsghdr) char control[256];
        msghdr m;
        memset(&m, 0, sizeof m);
        m.msg_name = &source.storage;
        m.msg_namelen = sizeof source.storage;
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t got = recvmsg(fd, &m, MSG_DONTWAIT);
        if (got < 0) {
            // A refusal drawn by an earlier send of ours is no datagram.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED ||
                errno == EINTR)
                continue;
            return std::nullopt;
        }
        source.length = m.msg_namelen;
        datagram d;
        d.payload.assign(buffer.begin(), buffer.begin() + got);
        d.sourceaddress = addresstextof(source);
        d.sourceport = static_cast<std::uint16_t>(portof(source));
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec t;
                memcpy(&t, CMSG_DATA(c), sizeof t);
                d.kerneltimens = static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
            }
        }
        if (from != nullptr)
            *from = source;
        return d;
    }
}

void forcereceivebuffer(int fd, int bytes)
{
    // SO_RCVBUFFORCE goes past net.core.rmem_max, as root only; SO_RCVBUF
    // gets what that limit allows.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

socketpeer::~socketpeer()
{
    close();
}

bool socketpeer::open(const namedhost *host, const std::string &bindaddress, int bindport)
{
    close();
    address = bindaddress;
    family = familyof(bindaddress);
    in = host;
    port = 0;
    haslast = false;
    fd = udpsocketin(host, bindaddress, bindport);
    if (fd < 0)
        return false;
    port = boundport(fd);
    return port > 0;
}

void socketpeer::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool socketpeer::sendto(const std::string &toaddress, int toport, const bytes &payload)
{
    socketname a = socketnameof(toaddress, toport, family == ipv6 ? AF_INET6 : AF_INET, in);
    ssize_t n = ::sendto(fd, payload.data(), payload.size(), 0, a.address(), a.length);
    return n == static_cast<ssize_t>(payload.size());
}

bool socketpeer::sendto(int toport, const bytes &payload)
{
    return sendto(loopbackof(family), toport, payload);
}

bool socketpeer::reply(const bytes &payload)
{
    return haslast && ::sendto(fd, payload.data(), payload.size(), 0, last.address(),
                               last.length) == static_cast<ssize_t>(payload.size());
}

std::optional<datagram> socketpeer::receive(milliseconds limit)
{
    std::optional<datagram> d = receivedatagram(fd, limit, &last);
    if (d) {
        haslast = true;
        lastport = d->sourceport;
    }
    return d;
}

bool socketpeer::pending(milliseconds grace)
{
    pollfd p = {fd, POLLIN, 0};
    int n;
    do
        n = poll(&p, 1, static_cast<int>(grace.count()));
    while (n < 0 && errno == EINTR);
    return n > 0 && (p.revents & POLLIN) != 0;
}

udppeer::udppeer(int bindport)
{
    bindto(bindport);
}

bool udppeer::bindto(int bindport)
{
    return bindat("127.0.0.1", bindport);
}

bool udppeer::bindat(const std::string &bindaddress, int bindport)
{
    if (!open(nullptr, bindaddress, bindport))
        return false;
    // Kernel receive times show the order in which the relay sent to two
    // different peers.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    int size = peerreceivebuffer;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return true;
}

bool udppeer::reply(const bytes &payload)
{
    return haslast && sendto(lastport, payload);
}

}  // namespace e2e
