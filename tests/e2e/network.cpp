// Namespaces, cables, peers at any address, forged packets of either
// family, buffer sizes.
#include "network.h"

#include "files.h"
#include "process.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

namespace e2e {

namespace {

const int ipheaderbytes = 20;
const int ip6headerbytes = 40;
const int udpheaderbytes = 8;
const int icmpheaderbytes = 8;
const int quotedpayload = 8;       // bytes of the datagram an answer quotes
const int quotedlength = 64;       // the length the quoted datagram claims
const int quotedudplength = quotedlength - ipheaderbytes;  // and its UDP part
const int forgedttl = 64;
const int typefragneeded = 3;      // destination unreachable ...
const int codefragneeded = 4;      // ... fragmentation needed and DF set
const int typeparameterproblem = 12;
const int type6packettoobig = 2;   // ICMPv6
const int type6parameterproblem = 4;
const int pointer6nextheader = 6;  // where a parameter problem points: the
                                   // quoted header's next header field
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

// Stores a 32-bit value most significant byte first.
void put32(unsigned char *at, std::uint32_t value)
{
    put16(at, value >> 16);
    put16(at + 2, value & 0xffffu);
}

// The sum of an IPv6 pseudo header (RFC 8200 8.1) for the checksums of
// ICMPv6 and UDP over IPv6, to start checksum from.
std::uint32_t pseudo6sum(const unsigned char *source, const unsigned char *destination,
                         std::size_t length, int protocol)
{
    unsigned char pseudo[40];
    memcpy(pseudo, source, 16);
    memcpy(pseudo + 16, destination, 16);
    put32(pseudo + 32, static_cast<std::uint32_t>(length));
    pseudo[36] = pseudo[37] = pseudo[38] = 0;
    pseudo[39] = static_cast<unsigned char>(protocol);
    std::uint32_t sum = 0;
    for (int i = 0; i < 40; i += 2)
        sum += static_cast<std::uint32_t>(pseudo[i] << 8 | pseudo[i + 1]);
    return sum;
}

// An IPv6 header of 40 bytes at h for payloadlength bytes after it.
void ip6header(unsigned char *h, std::size_t payloadlength, int nextheader,
               const unsigned char *source, const unsigned char *destination)
{
    memset(h, 0, ip6headerbytes);
    h[0] = 0x60;
    put16(h + 4, static_cast<unsigned>(payloadlength));
    h[6] = static_cast<unsigned char>(nextheader);
    h[7] = forgedttl;
    memcpy(h + 8, source, 16);
    memcpy(h + 24, destination, 16);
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

// A UDP header at u over IPv6 for a datagram of payloadlength bytes
// following it, with its checksum (which IPv6 requires) over the pseudo
// header.
void udp6header(unsigned char *u, const udpend &source, const udpend &destination,
                std::size_t payloadlength)
{
    unsigned length = static_cast<unsigned>(udpheaderbytes + payloadlength);
    put16(u, source.port);
    put16(u + 2, destination.port);
    put16(u + 4, length);
    put16(u + 6, 0);
    unsigned value = checksum(u, length,
                              pseudo6sum(source.address6, destination.address6, length,
                                         IPPROTO_UDP));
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

// Sends a whole forged packet, its IPv6 header included, to its IPv6
// destination.
bool sendpacket6(int fd, const unsigned char *packet, std::size_t length,
                 const unsigned char *destination)
{
    sockaddr_in6 to;
    memset(&to, 0, sizeof to);
    to.sin6_family = AF_INET6;
    memcpy(&to.sin6_addr, destination, 16);
    ssize_t n = ::sendto(fd, packet, length, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    return n == static_cast<ssize_t>(length);
}

// The ICMPv6 answer kind about a UDP datagram from source to destination,
// sent from from to the datagram's source (see rawsender::answer).
bool answer6(int fd, const icmpanswer &kind, const udpend &from, const udpend &source,
             const udpend &destination, int mtu)
{
    const int quoted = ip6headerbytes + udpheaderbytes + quotedpayload;
    const int icmplength = icmpheaderbytes + quoted;
    unsigned char packet[ip6headerbytes + icmpheaderbytes + ip6headerbytes + udpheaderbytes +
                         quotedpayload];
    memset(packet, 0, sizeof packet);
    ip6header(packet, icmplength, IPPROTO_ICMPV6, from.address6, source.address6);
    unsigned char *icmp = packet + ip6headerbytes;
    icmp[0] = static_cast<unsigned char>(kind.type);
    icmp[1] = static_cast<unsigned char>(kind.code);
    if (kind.type == type6packettoobig)
        put32(icmp + 4, static_cast<std::uint32_t>(mtu));
    if (kind.type == type6parameterproblem)
        put32(icmp + 4, pointer6nextheader);
    unsigned char *inner = icmp + icmpheaderbytes;
    ip6header(inner, quotedudplength, IPPROTO_UDP, source.address6, destination.address6);
    unsigned char *quotedudp = inner + ip6headerbytes;
    put16(quotedudp, source.port);
    put16(quotedudp + 2, destination.port);
    put16(quotedudp + 4, quotedudplength);
    put16(icmp + 2, checksum(icmp, icmplength,
                             pseudo6sum(from.address6, source.address6, icmplength,
                                        IPPROTO_ICMPV6)));
    return sendpacket6(fd, packet, sizeof packet, source.address6);
}

// The ICMP answer kind about a UDP datagram from source to destination,
// sent from from to the datagram's source (see rawsender::answer).
bool answer4(int fd, const icmpanswer &kind, std::uint32_t from, const udpend &source,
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

// The answer of from's family (see rawsender::answer) on the raw socket fd.
bool sendanswer(int fd, const icmpanswer &kind, const udpend &from, const udpend &source,
                const udpend &destination, int mtu)
{
    if (from.family == ipv6)
        return answer6(fd, kind, from, source, destination, mtu);
    return answer4(fd, kind, from.address, source, destination, mtu);
}

}  // namespace

bool routedpath::make(int farmtu, const pathends &with)
{
    ends = with;
    return router.make("router") && far.make("far") &&
           routedcables({nullptr, "dgpath0", ends.near}, {&router, "dgpath1", ends.routernear},
                        {&router, "dgpath2", ends.routerfar}, {&far, "dgpath3", ends.far}, 0,
                        farmtu);
}

bool neighbour::make(const std::string &role, const std::vector<std::string> &nearaddresses,
                     const std::string &faraddress)
{
    nearname = "dg" + role + "0";
    if (nearaddresses.empty() || !host.make(role) ||
        !addressedcable({nullptr, nearname, nearaddresses.at(0)},
                        {&host, "dg" + role + "1", faraddress}))
        return false;
    for (std::size_t i = 1; i < nearaddresses.size(); i++)
        if (!addaddress(nullptr, nearname, nearaddresses[i], cableprefix(nearaddresses[i])))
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

udpend endof(const std::string &address, int port)
{
    udpend e;
    e.port = static_cast<std::uint16_t>(port);
    e.family = familyof(address);
    if (e.family == ipv6)
        inet_pton(AF_INET6, address.c_str(), e.address6);
    else
        e.address = addressof(address.c_str());
    return e;
}

bool namespacepeer::bindin(const namedhost *host, const char *address, int bindport,
                           int receivebuffer)
{
    if (!open(host, address, bindport))
        return false;
    if (receivebuffer > 0)
        forcereceivebuffer(fd, receivebuffer);
    return true;
}

bool namespacepeer::connectto(const char *address, int toport)
{
    socketname a = socketnameof(address, toport, family == ipv6 ? AF_INET6 : AF_INET, in);
    return connect(fd, a.address(), a.length) == 0;
}

bool namespacepeer::send(const bytes &payload)
{
    return ::send(fd, payload.data(), payload.size(), 0) ==
           static_cast<ssize_t>(payload.size());
}

rawsender::rawsender(const namedhost *host, ipfamily of) : family(of)
{
    // IPPROTO_RAW: the packet's IP header is the case's own, in IPv6 too.
    int domain = family == ipv6 ? AF_INET6 : AF_INET;
    auto open = [&] { fd = socket(domain, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW); };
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

bool rawsender::answer(const icmpanswer &kind, const udpend &from, const udpend &source,
                       const udpend &destination, int mtu)
{
    return sendanswer(fd, kind, from, source, destination, mtu);
}

bool rawsender::answer(const icmpanswer &kind, std::uint32_t from, const udpend &source,
                       const udpend &destination, int mtu)
{
    return answer4(fd, kind, from, source, destination, mtu);
}

bool rawsender::udp(const udpend &source, const udpend &destination, const bytes &payload)
{
    // The payload goes after the headers by appending it: a copy to an
    // offset of a length summed by hand is one the compiler cannot see
    // stay within the packet.
    if (family == ipv6) {
        bytes packet(ip6headerbytes + udpheaderbytes);
        packet.insert(packet.end(), payload.begin(), payload.end());
        ip6header(packet.data(), udpheaderbytes + payload.size(), IPPROTO_UDP, source.address6,
                  destination.address6);
        udp6header(packet.data() + ip6headerbytes, source, destination, payload.size());
        return sendpacket6(fd, packet.data(), packet.size(), destination.address6);
    }
    bytes packet(ipheaderbytes + udpheaderbytes);
    packet.insert(packet.end(), payload.begin(), payload.end());
    ipheader(packet.data(), static_cast<int>(packet.size()), IPPROTO_UDP, source.address,
             destination.address, 7);
    udpheader(packet.data() + ipheaderbytes, source, destination, payload.size());
    return sendpacket(fd, packet.data(), packet.size(), destination.address);
}

backgroundflood::backgroundflood(const icmpanswer &kind, std::uint32_t from,
                                 const udpend &source, const udpend &destination, int count,
                                 int mtu)
    : backgroundflood(kind, udpend{from, 0, ipv4, {}}, source, destination, count, mtu)
{
}

backgroundflood::backgroundflood(const icmpanswer &kind, const udpend &from,
                                 const udpend &source, const udpend &destination, int count,
                                 int mtu)
    : left(count)
{
    for (int t = 0; t < floodthreads; t++) {
        rawsender opener(nullptr, from.family);
        sockets.push_back(opener.fd);
        opener.fd = -1;
    }
    running = floodthreads;
    for (int fd : sockets)
        threads.emplace_back([this, fd, kind, from, source, destination, mtu] {
            while (!stop && left.fetch_sub(1) > 0)
                if (sendanswer(fd, kind, from, source, destination, mtu))
                    sent++;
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

long long icmp6statistic(const namedhost *host, const std::string &name)
{
    long long value = 0;
    // The statistics under /proc/thread-self/net are those of the
    // namespace of the thread that reads them.
    auto read = [&] {
        std::istringstream table(readfile("/proc/thread-self/net/snmp6"));
        std::string key;
        long long count = 0;
        while (table >> key >> count)
            if (key == name)
                value = count;
    };
    if (host == nullptr)
        read();
    else
        host->inside(read);
    return value;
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

}  // namespace e2e
