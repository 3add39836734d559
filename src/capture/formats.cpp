// The capture's two formats: the spy file's record of a datagram, raw bytes
// or hex text, and the pcap file's header and records, each datagram with
// an IPv4 or IPv6 header and a UDP header of its own, byte for byte as
// readers of the format expect them. Pure functions of their arguments:
// they touch no file and no process-wide state.
#include "captureparts.h"

#include <cstring>

enum {
    pcapmagic = 0xa1b23c4d,  // the pcap format with nanosecond times
    pcapversionmajor = 2,
    pcapversionminor = 4,
    // The largest packet of each link: 65535 bytes (all an IPv4 header's
    // total length tells), and 65575 with IPv6's header.
    pcapsnapshotipv4 = ipv4headersize + udpheadersize + maxipv4datagramsize,
    pcapsnapshotip = ipv6headersize + udpheadersize + maxdatagramsize,
    ipv4timetolive = 64,
    ipv6hoplimit = ipv4timetolive,
    protocoludp = 17,
    ipv4bytes = 4,
    ipv6bytes = 16,
};

// The first 12 bytes of a v4-mapped IPv6 address (::ffff:a.b.c.d).
static constexpr unsigned char v4mappedprefix[12] = {0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0xff, 0xff};

static constexpr char hexdigits[] = "0123456789abcdef";

// The hex form of every byte value: two digits and a space, and a fourth
// byte so that each is stored with one 4-byte copy.
struct hextable {
    char forms[256][4];
};
static constexpr hextable makehextable(void)
{
    hextable t{};
    for (int b = 0; b < 256; b++) {
        t.forms[b][0] = hexdigits[b >> 4];
        t.forms[b][1] = hexdigits[b & 0x0f];
        t.forms[b][2] = ' ';
    }
    return t;
}
static constexpr hextable hexforms = makehextable();

int formatspydata(const char *data, int length, int raw, char *record)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data);
    char *out = record;
    if (raw) {
        // The file is binary on every platform; a line feed is stored as
        // carriage return and line feed, the same bytes everywhere. The
        // bytes between line feeds go in one copy.
        const char *at = data;
        const char *end = data + length;
        while (at < end) {
            const void *found = memchr(at, '\n', static_cast<size_t>(end - at));
            const char *stop = found != nullptr ? static_cast<const char *>(found) : end;
            memcpy(out, at, static_cast<size_t>(stop - at));
            out += stop - at;
            at = stop;
            if (at < end) {
                *out++ = '\r';
                *out++ = '\n';
                at++;
            }
        }
    } else if (length > 0) {
        // Each byte's form is copied with its fourth byte, which the next
        // form overwrites; the last one's three characters only, so the
        // record holds exactly 3 a byte.
        for (int i = 0; i < length - 1; i++, out += 3)
            memcpy(out, hexforms.forms[bytes[i]], 4);
        memcpy(out, hexforms.forms[bytes[length - 1]], 3);
        out += 3;
    }
    return static_cast<int>(out - record);
}

// Stores value in 2 bytes, most significant first (network order).
static void put16(unsigned char *at, unsigned int value)
{
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value);
}

// Stores a 32-bit value in the host's byte order, as the pcap headers are.
static void puthost32(unsigned char *at, std::uint32_t value)
{
    memcpy(at, &value, sizeof value);
}

// Adds length bytes to a ones' complement sum of 16-bit words in network
// order, an odd last byte padded with zero, as IP and UDP checksums count.
static std::uint64_t addwords(std::uint64_t sum, const unsigned char *bytes,
                              int length)
{
    int i = 0;
    for (; i + 1 < length; i += 2)
        sum += static_cast<std::uint64_t>(bytes[i] << 8 | bytes[i + 1]);
    if (i < length)
        sum += static_cast<std::uint64_t>(bytes[i] << 8);
    return sum;
}

// The checksum of a ones' complement sum: the sum folded to 16 bits and
// inverted.
static unsigned int checksumof(std::uint64_t sum)
{
    while (sum > 0xffffu)
        sum = (sum & 0xffffu) + (sum >> 16);
    return static_cast<unsigned int>(~sum & 0xffffu);
}

// Whether a is an IPv6 address that stands for an IPv4 one (::ffff:a.b.c.d).
static int isv4mapped(const ipaddress *a)
{
    return a->family == familyv6 &&
           memcmp(a->bytes, v4mappedprefix, sizeof v4mappedprefix) == 0;
}

// The family a record shows a: a v4-mapped address is IPv4.
static int shownfamily(const ipaddress *a)
{
    if (isv4mapped(a))
        return familyv4;
    return a->family;
}

int pcaprecordfamily(const pcapends *ends)
{
    int family = shownfamily(&ends->sourceaddress);
    if (family == familynone)
        family = shownfamily(&ends->destinationaddress);
    return family == familyv6 ? familyv6 : familyv4;
}

// Stores a as a record of family shows it (see pcaprecordfamily), in 4 or
// 16 bytes.
static void putaddress(unsigned char *at, const ipaddress *a, int family)
{
    if (family == familyv4) {
        if (a->family == familyv4)
            memcpy(at, a->bytes, ipv4bytes);
        else if (isv4mapped(a))
            memcpy(at, a->bytes + sizeof v4mappedprefix, ipv4bytes);
        else
            memset(at, 0, ipv4bytes);
    } else if (a->family == familyv6) {
        memcpy(at, a->bytes, ipv6bytes);
    } else if (a->family == familyv4) {
        memcpy(at, v4mappedprefix, sizeof v4mappedprefix);
        memcpy(at + sizeof v4mappedprefix, a->bytes, ipv4bytes);
    } else {
        memset(at, 0, ipv6bytes);
    }
}

void formatpcapheader(unsigned char *header, pcaplink link)
{
    puthost32(header, pcapmagic);
    std::uint16_t versions[2] = {pcapversionmajor, pcapversionminor};
    memcpy(header + 4, versions, sizeof versions);
    puthost32(header + 8, 0);   // the times are UTC
    puthost32(header + 12, 0);  // their accuracy is not told
    puthost32(header + 16, link == pcaprawipv4 ? pcapsnapshotipv4 : pcapsnapshotip);
    puthost32(header + 20, static_cast<std::uint32_t>(link));
}

// The IPv4 header of a packet of packet bytes into ip, with its checksum.
static void putipv4header(unsigned char *ip, int packet, const pcapends *ends)
{
    memset(ip, 0, ipv4headersize);
    ip[0] = 0x45;  // version 4, a header of five 32-bit words
    put16(ip + 2, static_cast<unsigned int>(packet));
    ip[8] = ipv4timetolive;
    ip[9] = protocoludp;
    putaddress(ip + 12, &ends->sourceaddress, familyv4);
    putaddress(ip + 16, &ends->destinationaddress, familyv4);
    put16(ip + 10, checksumof(addwords(0, ip, ipv4headersize)));
}

// The IPv6 header of a UDP datagram of udplength bytes into ip.
static void putipv6header(unsigned char *ip, int udplength, const pcapends *ends)
{
    memset(ip, 0, ipv6headersize);
    ip[0] = 0x60;  // version 6, traffic class and flow label 0
    put16(ip + 4, static_cast<unsigned int>(udplength));
    ip[6] = protocoludp;
    ip[7] = ipv6hoplimit;
    putaddress(ip + 8, &ends->sourceaddress, familyv6);
    putaddress(ip + 24, &ends->destinationaddress, familyv6);
}

int formatpcaprecord(const char *data, int length, const pcapends *ends,
                     long long receivedns, unsigned char *record)
{
    int family = pcaprecordfamily(ends);
    int largest = maxdatagramsize;
    if (family == familyv4)
        largest = maxipv4datagramsize;
    if (length > largest)
        length = largest;
    int udplength = udpheadersize + length;
    int header = family == familyv4 ? ipv4headersize : ipv6headersize;
    int packet = header + udplength;
    puthost32(record, static_cast<std::uint32_t>(receivedns / 1000000000LL));
    puthost32(record + 4, static_cast<std::uint32_t>(receivedns % 1000000000LL));
    puthost32(record + 8, static_cast<std::uint32_t>(packet));
    puthost32(record + 12, static_cast<std::uint32_t>(packet));
    unsigned char *ip = record + pcaprecordheadersize;
    unsigned char *udp = ip + header;
    put16(udp, ends->sourceport);
    put16(udp + 2, ends->destinationport);
    put16(udp + 4, static_cast<unsigned int>(udplength));
    put16(udp + 6, 0);  // none over IPv4; 0 while IPv6's is summed
    memcpy(udp + udpheadersize, data, static_cast<size_t>(length));
    if (family == familyv4) {
        // No UDP checksum, as IPv4 allows.
        putipv4header(ip, packet, ends);
        return pcaprecordheadersize + packet;
    }
    // IPv6 has no header checksum, so UDP's is mandatory: over the
    // pseudo-header (the addresses, the UDP length and the protocol), the
    // UDP header and the datagram. A sum of 0 is sent as all ones, 0 being
    // "none".
    putipv6header(ip, udplength, ends);
    std::uint64_t sum = addwords(0, ip + 8, 2 * ipv6bytes);
    sum += static_cast<std::uint64_t>(udplength) + protocoludp;
    unsigned int checksum = checksumof(addwords(sum, udp, udplength));
    put16(udp + 6, checksum == 0 ? 0xffffu : checksum);
    return pcaprecordheadersize + packet;
}
