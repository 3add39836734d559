// Namespaces, cables, peers at any address, forged packets, buffer sizes.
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

namespace e2e {

namespace {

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

}  // namespace

bool routedpath::make(int farmtu)
{
    return router.make("router") && far.make("far") &&
           routedcables({nullptr, "dgpath0", pathnearaddress},
                        {&router, "dgpath1", pathrouternear},
                        {&router, "dgpath2", pathrouterfar}, {&far, "dgpath3", pathfaraddress},
                        0, farmtu);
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
        if (!addaddress(nullptr, nearname, nearaddresses[i], 24))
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
    sockaddr_in a = socketaddress(address, toport);
    return connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

bool namespacepeer::send(const bytes &payload)
{
    return ::send(fd, payload.data(), payload.size(), 0) ==
           static_cast<ssize_t>(payload.size());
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
    // The payload goes after the headers by appending it: a copy to an
    // offset of a length summed by hand is one the compiler cannot see
    // stay within the packet.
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

}  // namespace e2e
