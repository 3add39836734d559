// Namespaces, cables, peers at any address, forged packets, buffer sizes.
#include "network.h"

#include "files.h"
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace e2e {

namespace {

using clock = std::chrono::steady_clock;

const std::size_t receiveroom = 70000;  // more than any datagram the cases send
const int ipheaderbytes = 20;
const int udpheaderbytes = 8;
const int icmpheaderbytes = 8;
const int quotedpayload = 8;       // bytes of the datagram an answer quotes
const int quotedlength = 64;       // the length the quoted datagram claims
const int forgedttl = 64;
const int typefragneeded = 3;      // destination unreachable ...
const int codefragneeded = 4;      // ... fragmentation needed and DF set
const int typeparameterproblem = 12;
// The threads of a flood: several CPUs answer at once, as the routers and
// hosts of a real flood do.
const int floodthreads = 4;

// Stores a 16-bit value most significant byte first.
void put16(unsigned char *at, unsigned value)
{
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value);
}

// The Internet checksum of n bytes, starting from sum (for a pseudo
// header), as the value to store most significant byte first.
unsigned checksum(const unsigned char *p, std::size_t n, std::uint32_t sum = 0)
{
    for (std::size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2 != 0)
        sum += static_cast<std::uint32_t>(p[n - 1] << 8);
    while (sum > 0xffffu)
        sum = (sum & 0xffffu) + (sum >> 16);
    return ~sum & 0xffffu;
}

// An IPv4 header of 20 bytes at h, its checksum included.
void ipheader(unsigned char *h, int totallength, int protocol, std::uint32_t source,
              std::uint32_t destination, unsigned id)
{
    memset(h, 0, ipheaderbytes);
    h[0] = 0x45;
    put16(h + 2, static_cast<unsigned>(totallength));
    put16(h + 4, id);
    h[8] = forgedttl;
    h[9] = static_cast<unsigned char>(protocol);
    memcpy(h + 12, &source, 4);
    memcpy(h + 16, &destination, 4);
    put16(h + 10, checksum(h, ipheaderbytes));
}

// A UDP header at u for a datagram of payloadlength bytes following it,
// with its checksum over the pseudo header.
void udpheader(unsigned char *u, const udpend &source, const udpend &destination,
               std::size_t payloadlength)
{
    unsigned length = static_cast<unsigned>(udpheaderbytes + payloadlength);
    put16(u, source.port);
    put16(u + 2, destination.port);
    put16(u + 4, length);
    put16(u + 6, 0);
    unsigned char pseudo[12];
    memcpy(pseudo, &source.address, 4);
    memcpy(pseudo + 4, &destination.address, 4);
    pseudo[8] = 0;
    pseudo[9] = IPPROTO_UDP;
    put16(pseudo + 10, length);
    std::uint32_t sum = 0;
    for (int i = 0; i < 12; i += 2)
        sum += static_cast<std::uint32_t>(pseudo[i] << 8 | pseudo[i + 1]);
    unsigned value = checksum(u, length, sum);
    // A computed 0 is sent as all ones: 0 means no checksum.
    put16(u + 6, value == 0 ? 0xffffu : value);
}

// Sends a whole forged packet to its IPv4 destination.
bool sendpacket(int fd, const unsigned char *packet, std::size_t length,
                std::uint32_t destination)
{
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = destination;
    ssize_t n = ::sendto(fd, packet, length, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    return n == static_cast<ssize_t>(length);
}

// Waits for fd to be readable; true if it is within limit.
bool readable(int fd, milliseconds limit)
{
    pollfd p = {fd, POLLIN, 0};
    auto deadline = clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now());
        if (left.count() < 0)
            return false;
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0;
    }
}

}  // namespace

namedhost::~namedhost()
{
    if (!name.empty())
        runcommand("ip netns del " + name);
}

bool namedhost::make(const std::string &role)
{
    // One name per test process and role: the names under /run/netns are
    // shared by every test that runs at the same time.
    name = "dgrelay" + role + std::to_string(getpid());
    runcommand("ip netns del " + name + " 2>/dev/null");
    if (!runcommand("ip netns add " + name)) {
        name.clear();
        return false;
    }
    return runcommand("ip -n " + name + " link set lo up");
}

bool namedhost::inside(const std::function<void()> &work) const
{
    bool entered = false;
    std::string path = "/run/netns/" + name;
    // Namespaces belong to threads: a thread of its own enters this one.
    std::thread t([&] {
        int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0)
            return;
        entered = setns(ns, CLONE_NEWNET) == 0;
        close(ns);
        if (entered)
            work();
    });
    t.join();
    return entered;
}

std::string ipnamespace(const namedhost *host)
{
    return host == nullptr ? std::string() : " -n " + host->name;
}

bool cable(const namedhost *near, const std::string &nearname, const namedhost &far,
           const std::string &farname, int mtu)
{
    std::string size = mtu > 0 ? " mtu " + std::to_string(mtu) : std::string();
    return runcommand("ip" + ipnamespace(near) + " link add " + nearname + size +
                      " type veth peer name " + farname + size + " netns " + far.name) &&
           runcommand("ip" + ipnamespace(near) + " link set " + nearname + " up") &&
           runcommand("ip" + ipnamespace(&far) + " link set " + farname + " up");
}

bool addaddress(const namedhost *host, const std::string &name, const std::string &address,
                int prefix)
{
    return runcommand("ip" + ipnamespace(host) + " addr add " + address + "/" +
                      std::to_string(prefix) + " brd + dev " + name);
}

bool setsysctl(const namedhost *host, const std::string &name, const std::string &value)
{
    bool written = false;
    // The network settings under /proc/sys are those of the namespace of
    // the thread that opens them.
    auto write = [&] {
        std::string path = "/proc/sys/" + name;
        written = writefile(path, value + "\n");
    };
    if (host == nullptr)
        write();
    else
        host->inside(write);
    return written;
}

bool routedpath::make(int farmtu)
{
    return router.make("router") && far.make("far") &&
           cable(nullptr, "dgpath0", router, "dgpath1") &&
           cable(&router, "dgpath2", far, "dgpath3", farmtu) &&
           addaddress(nullptr, "dgpath0", pathnearaddress, 24) &&
           addaddress(&router, "dgpath1", pathrouternear, 24) &&
           addaddress(&router, "dgpath2", pathrouterfar, 24) &&
           addaddress(&far, "dgpath3", pathfaraddress, 24) &&
           runcommand(std::string("ip route add 203.0.113.0/24 via ") + pathrouternear) &&
           runcommand("ip -n " + far.name + " route add 198.51.100.0/24 via " +
                      pathrouterfar) &&
           setsysctl(&router, "net/ipv4/ip_forward", "1");
}

bool neighbour::make(const std::string &role, const std::vector<std::string> &nearaddresses,
                     const std::string &faraddress)
{
    nearname = "dg" + role + "0";
    if (!host.make(role) || !cable(nullptr, nearname, host, "dg" + role + "1") ||
        !addaddress(&host, "dg" + role + "1", faraddress, 24))
        return false;
    for (const std::string &a : nearaddresses)
        if (!addaddress(nullptr, nearname, a, 24))
            return false;
    return true;
}

std::uint32_t addressof(const char *text)
{
    in_addr a;
    a.s_addr = 0;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

namespacepeer::~namespacepeer()
{
    if (fd >= 0)
        close(fd);
}

bool namespacepeer::bindin(const namedhost *host, const char *address, int bindport,
                           int receivebuffer)
{
    auto open = [&] {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return;
        sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(bindport));
        a.sin_addr.s_addr = addressof(address);
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(s);
            return;
        }
        fd = s;
    };
    if (host == nullptr)
        open();
    else
        host->inside(open);
    if (fd < 0)
        return false;
    if (receivebuffer > 0)
        forcereceivebuffer(fd, receivebuffer);
    sockaddr_in a;
    socklen_t length = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0)
        return false;
    port = ntohs(a.sin_port);
    return true;
}

bool namespacepeer::connectto(const char *address, int toport)
{
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(toport));
    a.sin_addr.s_addr = addressof(address);
    return connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

bool namespacepeer::send(const bytes &payload)
{
    return ::send(fd, payload.data(), payload.size(), 0) ==
           static_cast<ssize_t>(payload.size());
}

bool namespacepeer::sendto(const char *address, int toport, const bytes &payload)
{
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(toport));
    a.sin_addr.s_addr = addressof(address);
    return ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&a),
                    sizeof a) == static_cast<ssize_t>(payload.size());
}

bool namespacepeer::reply(const bytes &payload)
{
    return haslast && ::sendto(fd, payload.data(), payload.size(), 0,
                               reinterpret_cast<sockaddr *>(&last),
                               sizeof last) == static_cast<ssize_t>(payload.size());
}

std::optional<datagram> namespacepeer::receive(milliseconds limit)
{
    auto deadline = clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now());
        if (left.count() < 0 || !readable(fd, left))
            return std::nullopt;
        std::vector<unsigned char> buffer(receiveroom);
        sockaddr_in from;
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&from), &length);
        if (n < 0) {
            // A refusal drawn by an earlier send of ours is no datagram.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED ||
                errno == EINTR)
                continue;
            return std::nullopt;
        }
        datagram d;
        d.payload.assign(buffer.begin(), buffer.begin() + n);
        d.sourceport = ntohs(from.sin_port);
        last = from;
        haslast = true;
        return d;
    }
}

bool namespacepeer::pending(milliseconds grace)
{
    return readable(fd, grace);
}

void forcereceivebuffer(int fd, int bytes)
{
    // SO_RCVBUFFORCE goes past net.core.rmem_max, as root only; SO_RCVBUF
    // gets what that limit allows.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

rawsender::rawsender(const namedhost *host)
{
    auto open = [&] { fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW); };
    if (host == nullptr)
        open();
    else
        host->inside(open);
}

rawsender::~rawsender()
{
    if (fd >= 0)
        close(fd);
}

bool rawsender::answer(const icmpanswer &kind, std::uint32_t from, const udpend &source,
                       const udpend &destination, int mtu)
{
    // The answer goes to the datagram's source: an IP header, the ICMP
    // header, and what it quotes of the datagram (its IP header, its UDP
    // header and the first bytes of its payload).
    const int quoted = ipheaderbytes + udpheaderbytes + quotedpayload;
    const int total = ipheaderbytes + icmpheaderbytes + quoted;
    unsigned char packet[ipheaderbytes + icmpheaderbytes + ipheaderbytes + udpheaderbytes +
                         quotedpayload];
    memset(packet, 0, sizeof packet);
    ipheader(packet, total, IPPROTO_ICMP, from, source.address, 0);
    unsigned char *icmp = packet + ipheaderbytes;
    icmp[0] = static_cast<unsigned char>(kind.type);
    icmp[1] = static_cast<unsigned char>(kind.code);
    if (kind.type == typefragneeded && kind.code == codefragneeded)
        put16(icmp + 6, static_cast<unsigned>(mtu));
    if (kind.type == typeparameterproblem)
        icmp[4] = 0;  // the problem is in the header's first byte
    unsigned char *inner = icmp + icmpheaderbytes;
    ipheader(inner, quotedlength, IPPROTO_UDP, source.address, destination.address, 1);
    // The datagram had don't-fragment set, or no router would answer
    // "fragmentation needed" about it.
    inner[6] = 0x40;
    put16(inner + 10, 0);
    put16(inner + 10, checksum(inner, ipheaderbytes));
    unsigned char *quotedudp = inner + ipheaderbytes;
    put16(quotedudp, source.port);
    put16(quotedudp + 2, destination.port);
    put16(quotedudp + 4, static_cast<unsigned>(quotedlength - ipheaderbytes));
    put16(icmp + 2, checksum(icmp, sizeof packet - ipheaderbytes));
    return sendpacket(fd, packet, sizeof packet, source.address);
}

bool rawsender::udp(const udpend &source, const udpend &destination, const bytes &payload)
{
    std::vector<unsigned char> packet(ipheaderbytes + udpheaderbytes + payload.size());
    ipheader(packet.data(), static_cast<int>(packet.size()), IPPROTO_UDP, source.address,
             destination.address, 7);
    memcpy(packet.data() + ipheaderbytes + udpheaderbytes, payload.data(), payload.size());
    udpheader(packet.data() + ipheaderbytes, source, destination, payload.size());
    return sendpacket(fd, packet.data(), packet.size(), destination.address);
}

backgroundflood::backgroundflood(const icmpanswer &kind, std::uint32_t from,
                                 const udpend &source, const udpend &destination, int count,
                                 int mtu)
    : left(count)
{
    for (int t = 0; t < floodthreads; t++) {
        rawsender opener;
        sockets.push_back(opener.fd);
        opener.fd = -1;
    }
    running = floodthreads;
    for (int fd : sockets)
        threads.emplace_back([this, fd, kind, from, source, destination, mtu] {
            rawsender sender;
            sender.fd = fd;
            while (!stop && left.fetch_sub(1) > 0)
                if (sender.answer(kind, from, source, destination, mtu))
                    sent++;
            sender.fd = -1;
            running--;
        });
}

backgroundflood::~backgroundflood()
{
    stop = true;
    finish();
    for (int fd : sockets)
        if (fd >= 0)
            close(fd);
}

bool backgroundflood::opened() const
{
    for (int fd : sockets)
        if (fd < 0)
            return false;
    return true;
}

bool backgroundflood::done() const
{
    return running == 0;
}

void backgroundflood::finish()
{
    for (std::thread &t : threads)
        if (t.joinable())
            t.join();
}

int datagramsheld(int asked, std::size_t size, int limit)
{
    int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int held = -1;
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (receiver >= 0 && sender >= 0 &&
        (asked == 0 ||
         setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked) == 0) &&
        bind(receiver, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(receiver, reinterpret_cast<sockaddr *>(&a), &length) == 0) {
        // On the loopback a datagram is queued, or dropped, within the
        // send: what is queued once all are sent is what the buffer holds.
        std::vector<unsigned char> payload(size, 0x5a);
        for (int i = 0; i < limit; i++)
            ::sendto(sender, payload.data(), payload.size(), 0,
                     reinterpret_cast<sockaddr *>(&a), sizeof a);
        held = 0;
        while (recv(receiver, payload.data(), payload.size(), MSG_DONTWAIT) >= 0)
            held++;
    }
    if (receiver >= 0)
        close(receiver);
    if (sender >= 0)
        close(sender);
    return held;
}

std::string spytextname(const std::string &dir)
{
    std::vector<std::string> texts;
    for (const std::string &name : filenames(dir, "spy_"))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0)
            texts.push_back(name);
    return texts.size() == 1 ? texts[0] : std::string();
}

}  // namespace e2e
