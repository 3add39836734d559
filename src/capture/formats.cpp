// The capture's two formats: the spy file's record of a datagram, raw bytes
// or hex text, and the pcap file's header and records, each datagram with
// an IPv4 and a UDP header of its own, byte for byte as readers of the
// format expect them. Pure functions of their arguments: they touch no file
// and no process-wide state.
#include "captureparts.h"

#include <cstring>

enum {
    pcapmagic = 0xa1b23c4d,  // the pcap format with nanosecond times
    pcapversionmajor = 2,
    pcapversionminor = 4,
    pcapsnapshot = ipv4headersize + udpheadersize + maxipv4datagramsize,
    pcaplinkipv4 = 228,      // records are raw IPv4 packets
    ipv4timetolive = 64,
    protocoludp = 17,
};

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

void formatpcapheader(unsigned char *header)
{
    puthost32(header, pcapmagic);
    std::uint16_t versions[2] = {pcapversionmajor, pcapversionminor};
    memcpy(header + 4, versions, sizeof versions);
    puthost32(header + 8, 0);   // the times are UTC
    puthost32(header + 12, 0);  // their accuracy is not told
    puthost32(header + 16, pcapsnapshot);
    puthost32(header + 20, pcaplinkipv4);
}

int formatpcaprecord(const char *data, int length, const pcapends *ends,
                     long long receivedns, unsigned char *record)
{
    if (length > maxdatagramsize)
        length = maxdatagramsize;
    int packet = ipv4headersize + udpheadersize + length;
    puthost32(record, static_cast<std::uint32_t>(receivedns / 1000000000LL));
    puthost32(record + 4, static_cast<std::uint32_t>(receivedns % 1000000000LL));
    puthost32(record + 8, static_cast<std::uint32_t>(packet));
    puthost32(record + 12, static_cast<std::uint32_t>(packet));
    unsigned char *ip = record + pcaprecordheadersize;
    memset(ip, 0, ipv4headersize);
    ip[0] = 0x45;  // version 4, a header of five 32-bit words
    put16(ip + 2, static_cast<unsigned int>(packet));
    ip[8] = ipv4timetolive;
    ip[9] = protocoludp;
    // The addresses are in network order already, as in the header.
    memcpy(ip + 12, ends->sourceaddress.bytes, 4);
    memcpy(ip + 16, ends->destinationaddress.bytes, 4);
    std::uint32_t sum = 0;
    for (int i = 0; i < ipv4headersize; i += 2)
        sum += static_cast<std::uint32_t>(ip[i] << 8 | ip[i + 1]);
    while (sum > 0xffffu)
        sum = (sum & 0xffffu) + (sum >> 16);
    put16(ip + 10, ~sum & 0xffffu);
    unsigned char *udp = ip + ipv4headersize;
    put16(udp, ends->sourceport);
    put16(udp + 2, ends->destinationport);
    put16(udp + 4, static_cast<unsigned int>(udpheadersize + length));
    put16(udp + 6, 0);  // no checksum, as IPv4 allows
    memcpy(udp + udpheadersize, data, static_cast<size_t>(length));
    return pcaprecordheadersize + packet;
}
