// The pcap file as the cases read it, themselves and through tshark.
#include "pcapfile.h"

#include "files.h"
#include "toolpeers.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <sstream>

namespace e2e {

namespace {

const std::size_t recordheaderbytes = 16;
const std::size_t ipv4bytes = 20;
const std::size_t ipv6bytes = 40;
const std::size_t udpbytes = 8;
const unsigned protocoludp = 17;

// A 32-bit or 16-bit number of the file's headers, in its byte order.
std::uint32_t get32(const std::string &file, std::size_t at, bool swapped)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        // The cast to unsigned char comes first because plain char may be signed: a byte of 0xa1
        // would otherwise widen to a negative number and set the upper bits of v.
        unsigned b = static_cast<unsigned char>(file[at + static_cast<std::size_t>(i)]);
        // Unswapped means little-endian here, whatever the host's order, since the number is put
        // together by shifts. The bytes 4d 3c b2 a1 give 0xa1b23c4d unswapped; a big-endian file
        // holds a1 b2 3c 4d and gives the same with swapped set. Callers make sure that four bytes
        // are there.
        v |= swapped ? b << (8 * (3 - i)) : b << (8 * i);
    }
    return v;
}

unsigned get16(const std::string &file, std::size_t at, bool swapped)
{
    unsigned a = static_cast<unsigned char>(file[at]);
    unsigned b = static_cast<unsigned char>(file[at + 1]);
    return swapped ? (a << 8 | b) : (b << 8 | a);
}

// Network order, as in the packet headers.
unsigned net16(const bytes &p, std::size_t at)
{
    return static_cast<unsigned>(p[at] << 8 | p[at + 1]);
}

std::string dotted(const bytes &p, std::size_t at)
{
    return std::to_string(p[at]) + "." + std::to_string(p[at + 1]) + "." +
           std::to_string(p[at + 2]) + "." + std::to_string(p[at + 3]);
}

// An IPv6 address of the packet as text, the shortest form ("fd00::1").
std::string ipv6text(const bytes &p, std::size_t at)
{
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, p.data() + at, text, sizeof text) == nullptr)
        return std::string();
    return text;
}

// The ones' complement sum of count bytes of p from at as 16-bit words in
// network order, an odd last byte padded with zero, folded to 16 bits.
std::uint32_t onessum(const bytes &p, std::size_t at, std::size_t count, std::uint32_t sum)
{
    // The sum handed in is carried on, so a checksum over several pieces can be chained; each
    // piece but the last must have an even count, or the words after it would pair the wrong
    // bytes.
    for (std::size_t i = 0; i < count; i += 2)
        sum += static_cast<std::uint32_t>(p[at + i] << 8 | (i + 1 < count ? p[at + i + 1] : 0));
    // One folding can carry again, hence the loop: 0x2fffe becomes 0xfffe + 2 = 0x10000, and that
    // becomes 1.
    while (sum > 0xffff)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

// Whether the UDP checksum of an IPv6 packet holds: the sum over the
// pseudo-header (the addresses, the UDP length, the protocol), the UDP
// header and the payload is all ones, and it is not 0 (none, which IPv6
// does not allow).
bool ipv6checksumholds(const bytes &p)
{
    // Needs a packet of at least the IPv6 and UDP headers, which decoderecord checks before; a
    // shorter one would wrap this subtraction.
    std::size_t udplength = p.size() - ipv6bytes;
    // Both addresses, 16 bytes each, lie side by side from offset 8, so one pass of 32 bytes
    // covers them.
    std::uint32_t sum = onessum(p, 8, 32, 0);
    sum = onessum(p, ipv6bytes, udplength,
                  sum + static_cast<std::uint32_t>(udplength) + protocoludp);
    return net16(p, ipv6bytes + 6) != 0 && sum == 0xffff;
}

}  // namespace

// Empty for a name that does not end in ".txt", which spytextname uses to tell text captures from
// the other files. The length is compared first because the subtraction in the second condition
// would wrap for a shorter name.
std::string pcapname(const std::string &spyname)
{
    const std::string text = ".txt";
    if (spyname.size() < text.size() ||
        spyname.compare(spyname.size() - text.size(), text.size(), text) != 0)
        return std::string();
    return spyname.substr(0, spyname.size() - text.size()) + ".pcap";
}

std::string spytextname(const std::string &dir)
{
    std::vector<std::string> texts;
    for (const std::string &name : filenames(dir, "spy_"))
        if (!pcapname(name).empty())
            texts.push_back(name);
    return texts.size() == 1 ? texts[0] : std::string();
}

bool findcapture(const std::string &dir, capturefiles *files, std::string *why)
{
    std::vector<std::string> names = filenames(dir, "spy_");
    std::string text = spytextname(dir);
    if (text.empty()) {
        *why = "not one text capture: " + joined(names);
        return false;
    }
    std::string pcap = pcapname(text);
    // The text capture is one of the names, so exactly two names with the pcap file among them
    // leave no room for a third capture. Both places are compared, so the order of the listing
    // does not matter.
    if (names.size() != 2 || (names[0] != pcap && names[1] != pcap)) {
        *why = "no " + pcap + " alone beside the text capture: " + joined(names);
        return false;
    }
    files->text = dir + "/" + text;
    files->pcap = dir + "/" + pcap;
    return true;
}

// Never fails outright: a caller tells a bad file by header being false, and a cut one by wholeend
// differing from size. A file too short for the header keeps wholeend at 0 but has its size set.
pcapcontent readpcap(const std::string &file)
{
    pcapcontent pcap;
    pcap.size = file.size();
    if (file.size() < pcapheaderbytes)
        return pcap;
    // Written in the writer's byte order: the magic number tells which.
    bool swapped = false;
    // The magic is first tried as little-endian, then as big-endian; the order that yields a known
    // value is used for every later number of the file.
    std::uint32_t magic = get32(file, 0, false);
    if (magic != pcapnanomagic && magic != pcapmicromagic) {
        swapped = true;
        magic = get32(file, 0, true);
    }
    if (magic != pcapnanomagic && magic != pcapmicromagic)
        return pcap;
    pcap.header = true;
    pcap.magic = magic;
    pcap.nanoseconds = magic == pcapnanomagic;
    pcap.major = get16(file, 4, swapped);
    pcap.minor = get16(file, 6, swapped);
    pcap.snapshot = get32(file, 16, swapped);
    pcap.linktype = get32(file, 20, swapped);
    std::size_t at = pcapheaderbytes;
    pcap.wholeend = at;
    while (at + recordheaderbytes <= file.size()) {
        pcaprecord r;
        // 64 bits are needed before the multiplication: the largest 32-bit count of seconds times
        // 1000000000 is about 4.29e18, which still fits a signed 64-bit number.
        std::int64_t seconds = get32(file, at, swapped);
        std::int64_t fraction = get32(file, at + 4, swapped);
        // A record at 5 s and fraction 250 becomes 5000000250 ns in a nanosecond file and
        // 5000250000 ns in a microsecond one.
        r.timens = seconds * 1000000000 + (pcap.nanoseconds ? fraction : fraction * 1000);
        r.captured = get32(file, at + 8, swapped);
        r.original = get32(file, at + 12, swapped);
        // Checked before the bytes are touched, so a length larger than the rest of the file ends
        // the reading instead of running past its end.
        if (at + recordheaderbytes + r.captured > file.size())
            break;
        const char *data = file.data() + at + recordheaderbytes;
        r.packet.assign(data, data + r.captured);
        at += recordheaderbytes + r.captured;
        pcap.records.push_back(std::move(r));
        // Moves only after a whole record. One record of 60 bytes ends at 24 + 16 + 60 = 100; if
        // the file has 110 bytes, the 10 left over hold no record header, the loop stops and
        // wholeend stays at 100.
        pcap.wholeend = at;
    }
    return pcap;
}

// A record that is not UDP, or too short for its headers, comes back with version 0, an empty
// payload and wellformed false. Otherwise the fields are filled in even when the lengths or the
// checksum do not hold, so a case can still show what was recorded.
recordeddatagram decoderecord(const pcaprecord &record)
{
    recordeddatagram d;
    const bytes &p = record.packet;
    if (p.size() >= ipv6bytes + udpbytes && (p[0] >> 4) == 6) {
        if (p[6] != protocoludp)
            return d;
        d.version = 6;
        d.source = ipv6text(p, 8);
        d.destination = ipv6text(p, 24);
        d.sourceport = static_cast<int>(net16(p, ipv6bytes));
        d.destinationport = static_cast<int>(net16(p, ipv6bytes + 2));
        d.payload.assign(p.begin() + ipv6bytes + udpbytes, p.end());
        // The checksum comes last, after the lengths agree, because ipv6checksumholds takes the
        // UDP length from the size of the packet and not from its headers.
        d.wellformed = record.captured == record.original &&
                       net16(p, 4) == p.size() - ipv6bytes &&
                       net16(p, ipv6bytes + 4) == p.size() - ipv6bytes && ipv6checksumholds(p);
        return d;
    }
    // 0x45 is version 4 with a header of five 32-bit words, so only headers without options pass
    // and the fixed offsets below hold.
    if (p.size() < ipv4bytes + udpbytes || p[0] != 0x45 || p[9] != protocoludp)
        return d;
    d.version = 4;
    std::uint32_t sum = 0;
    // The header's own checksum field is summed along with the rest, so an intact header folds to
    // 0xffff.
    for (std::size_t i = 0; i < ipv4bytes; i += 2)
        sum += net16(p, i);
    while (sum > 0xffff)
        sum = (sum & 0xffff) + (sum >> 16);
    unsigned total = net16(p, 2);
    unsigned udplength = net16(p, ipv4bytes + 4);
    d.source = dotted(p, 12);
    d.destination = dotted(p, 16);
    d.sourceport = static_cast<int>(net16(p, ipv4bytes));
    d.destinationport = static_cast<int>(net16(p, ipv4bytes + 2));
    d.payload.assign(p.begin() + ipv4bytes + udpbytes, p.end());
    d.wellformed = sum == 0xffff && record.captured == record.original &&
                   total == p.size() && udplength == p.size() - ipv4bytes;
    return d;
}

bool readpcapdatagrams(const std::string &content, std::vector<pcapdatagram> *records,
                       std::string *why)
{
    // On false, *records keeps the datagrams read before the one that failed.
    records->clear();
    pcapcontent pcap = readpcap(content);
    if (content.size() < pcapheaderbytes) {
        *why = "shorter than a pcap header";
        return false;
    }
    if (!pcap.header) {
        *why = "not a pcap file";
        return false;
    }
    if (pcap.linktype != linktypeipv4 && pcap.linktype != linktyperaw) {
        *why = "records are not raw IP packets: link type " + std::to_string(pcap.linktype);
        return false;
    }
    for (const pcaprecord &r : pcap.records) {
        // Each record that passes adds one datagram, so the size of *records is the index of the
        // current record, from 0.
        std::string where = "record " + std::to_string(records->size()) + ": ";
        const bytes &p = r.packet;
        if (r.captured != r.original) {
            *why = where + "the packet is cut";
            return false;
        }
        // Only the raw IP link type may hold IPv6; under the IPv4 one such a packet falls through
        // to the version check below and is refused.
        if (pcap.linktype == linktyperaw && p.size() >= ipv6bytes + udpbytes &&
            (p[0] >> 4) == 6) {
            // No extension headers: UDP right after the IPv6 header.
            if (p[6] != protocoludp || net16(p, 4) != p.size() - ipv6bytes) {
                *why = where + "not a whole IPv6 UDP packet of its record's length";
                return false;
            }
            if (net16(p, ipv6bytes + 4) != p.size() - ipv6bytes) {
                *why = where + "the UDP length disagrees with the packet's";
                return false;
            }
            pcapdatagram d;
            d.sourceport = static_cast<std::uint16_t>(net16(p, ipv6bytes));
            d.destinationport = static_cast<std::uint16_t>(net16(p, ipv6bytes + 2));
            d.payload.assign(p.begin() + static_cast<std::ptrdiff_t>(ipv6bytes + udpbytes),
                             p.end());
            records->push_back(d);
            continue;
        }
        if (p.size() < ipv4bytes + udpbytes || (p[0] >> 4) != 4) {
            *why = where + "not an IPv4 packet";
            return false;
        }
        // The low four bits count 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24. Unlike
        // decoderecord, this takes IPv4 headers with options.
        std::size_t header = (p[0] & 0x0fu) * 4u;
        // The mask 0x3fff covers the "more fragments" bit and the fragment offset but leaves out
        // "don't fragment", which a whole packet may carry. The last condition makes sure the UDP
        // header is there before its length is read below.
        if (header < ipv4bytes || net16(p, 2) != p.size() || p[9] != protocoludp ||
            (net16(p, 6) & 0x3fffu) != 0 || p.size() < header + udpbytes) {
            *why = where + "not a whole IPv4 UDP packet of its record's length";
            return false;
        }
        if (net16(p, header + 4) != p.size() - header) {
            *why = where + "the UDP length disagrees with the packet's";
            return false;
        }
        pcapdatagram d;
        d.sourceport = static_cast<std::uint16_t>(net16(p, header));
        d.destinationport = static_cast<std::uint16_t>(net16(p, header + 2));
        d.payload.assign(p.begin() + static_cast<std::ptrdiff_t>(header + udpbytes), p.end());
        records->push_back(d);
    }
    // What follows the last whole record is one cut short.
    if (pcap.wholeend != pcap.size) {
        std::string where = "record " + std::to_string(records->size()) + ": ";
        *why = where + (pcap.size - pcap.wholeend < recordheaderbytes ? "its header is cut"
                                                                       : "the packet is cut");
        return false;
    }
    return true;
}

// Keeps one entry a record, empty where decoderecord finds no UDP, so the indices match those of
// the records.
std::vector<bytes> pcappayloads(const pcapcontent &pcap)
{
    std::vector<bytes> payloads;
    for (const pcaprecord &r : pcap.records)
        payloads.push_back(decoderecord(r).payload);
    return payloads;
}

bool wholerecords(const pcapcontent &pcap, const std::vector<bytes> &sent,
                  std::vector<bool> *held)
{
    held->assign(sent.size(), false);
    if (!pcap.header || pcap.wholeend != pcap.size)
        return false;
    // One pass over both lists: r moves on only when its record matches. With A, B, C sent and A,
    // C recorded, held becomes true, false, true and r ends at 2. With C, A recorded, C matches
    // the last one sent, r ends at 1 and the result is false. Of equal datagrams the earliest
    // still open is marked.
    std::size_t r = 0;
    for (std::size_t i = 0; i < sent.size() && r < pcap.records.size(); i++) {
        recordeddatagram d = decoderecord(pcap.records[r]);
        if (!d.wellformed)
            return false;
        if (d.payload == sent[i]) {
            (*held)[i] = true;
            r++;
        }
    }
    // A record left over was either not sent, recorded twice or out of order.
    return r == pcap.records.size();
}

bool tsharkrows(const std::string &path, const std::vector<std::string> &options,
                const std::vector<std::string> &fields, const std::string &scratchdir,
                std::vector<std::vector<std::string>> *rows, std::string *why)
{
    rows->clear();
    // The file is read from standard input, opened here: the tool's user
    // need not reach the test's directory.
    std::vector<std::string> command = {"tshark", "-r", "-", "-n",
                                        "-o", "ip.check_checksum:TRUE",
                                        "-o", "udp.check_checksum:TRUE"};
    command.insert(command.end(), options.begin(), options.end());
    // Tabs between the fields and no quotes let the loop below split a line with a plain search.
    command.insert(command.end(), {"-T", "fields", "-E", "separator=/t", "-E", "quote=n"});
    for (const std::string &f : fields) {
        command.push_back("-e");
        command.push_back(f);
    }
    toolrun run = runtool(command, path, scratchdir);
    // Asked before the status, which says something of the tool only once it has ended.
    if (!run.ended) {
        *why = "tshark did not end within " + std::to_string(toollimit.count()) + " ms";
        return false;
    }
    if (run.status == 127) {
        *why = "tshark (Debian package tshark) cannot be started: " + run.err;
        return false;
    }
    // Words on standard error count as a failure even with status 0, so a warning about the file
    // is not lost.
    if (run.status != 0 || !run.err.empty()) {
        *why = "tshark exit status " + std::to_string(run.status) + ": " + run.err;
        return false;
    }
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> row;
        std::size_t start = 0;
        for (;;) {
            std::size_t tab = line.find('\t', start);
            // Without another tab the count becomes huge and substr stops at the end of the line.
            // Empty fields are kept, so a row has its columns in the order of fields: two tabs in
            // a row give an empty string between them.
            row.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos)
                break;
            start = tab + 1;
        }
        rows->push_back(row);
    }
    return true;
}

std::int64_t epochns(const std::string &text)
{
    std::size_t dot = text.find('.');
    std::string seconds = text.substr(0, dot);
    std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    // Only digits get through to std::stoll, which would throw on a text without any; more than
    // nine digits after the point would be finer than a nanosecond.
    if (seconds.empty() || fraction.size() > 9 ||
        seconds.find_first_not_of("0123456789") != std::string::npos ||
        fraction.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    // Zeros are added on the right, as the digits are decimals: "5.25" gives "250000000" and so
    // 5250000000 ns. A time without a point gets nine zeros.
    fraction.resize(9, '0');
    return std::stoll(seconds) * 1000000000 + std::stoll(fraction);
}

bytes fieldbytes(const std::string &text)
{
    bytes data;
    std::string digits;
    for (char c : text)
        if (c != ':')
            digits += c;
    // Goes by pairs once the colons are gone: "0a:1b:ff" and "0a1bff" both give 10, 27, 255. A
    // single digit left at the end is not turned into a byte, and an empty text gives no bytes.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        data.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return data;
}

}  // namespace e2e
