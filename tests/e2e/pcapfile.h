// The pcap file beside the text capture as the cases read it: its name
// (pcapname, spytextname, findcapture); its header, its whole records and
// the datagram each one holds, read by the test itself in either byte
// order (pcapcontent, readpcap, decoderecord, pcappayloads, wholerecords,
// readpcapdatagrams); and what tshark,
// the reader users have, makes of it (tsharkrows).
#ifndef DGRELAY_E2E_PCAPFILE_H
#define DGRELAY_E2E_PCAPFILE_H

#include "peers.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

const std::size_t pcapheaderbytes = 24;
const std::uint32_t pcapnanomagic = 0xa1b23c4d;   // times in ns
const std::uint32_t pcapmicromagic = 0xa1b2c3d4;  // times in us
const std::uint32_t linktypeipv4 = 228;           // records are raw IPv4 packets
const std::uint32_t linktyperaw = 101;            // raw IP packets, IPv4 or IPv6
const std::uint32_t ipudpbytes = 28;              // an IPv4 header of 20, a UDP one of 8
const std::uint32_t ipv6udpbytes = 48;            // an IPv6 header of 40, a UDP one of 8
const std::size_t largestudp = 65507;             // the most UDP over IPv4 carries
const std::size_t largestudp6 = 65527;            // and over IPv6, without jumbograms

// The pcap file's name beside a text capture's: spy_X.pcap for spy_X.txt.
std::string pcapname(const std::string &spyname);
// The name of the relay's one text capture (spy_....txt) in dir, or empty
// when there is none or more than one.
std::string spytextname(const std::string &dir);

// The capture files in a working directory: the text capture spy_*.txt
// and the pcap file of the same name beside it.
struct capturefiles {
    std::string text;  // paths, empty when missing
    std::string pcap;
};
// Finds the one text capture and its pcap file in dir; false with *why
// when there is not exactly one of each.
bool findcapture(const std::string &dir, capturefiles *files, std::string *why);

// One record: its time, its lengths and its bytes.
struct pcaprecord {
    std::int64_t timens = 0;      // ns since 1970
    std::uint32_t captured = 0;   // bytes stored
    std::uint32_t original = 0;   // bytes the packet had
    bytes packet;
};

// A file as read: its header (when it has a whole one with a known magic
// number) and its whole records; a record cut short is not among them, and
// wholeend then falls short of size.
struct pcapcontent {
    bool header = false;
    bool nanoseconds = false;
    std::uint32_t magic = 0;  // as the file's byte order gives it
    unsigned major = 0;
    unsigned minor = 0;
    std::uint32_t snapshot = 0;
    std::uint32_t linktype = 0;
    std::vector<pcaprecord> records;
    std::size_t size = 0;      // bytes of the file
    std::size_t wholeend = 0;  // where the header or the last whole record ends
};

pcapcontent readpcap(const std::string &file);

// The datagram of a record as its IP and UDP headers show it.
// wellformed: IPv4 with a header checksum that holds, or IPv6 with a UDP
// checksum that holds (IPv6 has none of its own, so UDP's is mandatory),
// UDP, every length in agreement (the record's, the IPv4 total or the IPv6
// payload length, the UDP length) and stored whole.
struct recordeddatagram {
    bool wellformed = false;
    int version = 0;          // 4 or 6; 0: neither
    std::string source;       // dotted decimal, or IPv6 text ("fd00::1")
    std::string destination;
    int sourceport = 0;
    int destinationport = 0;
    bytes payload;
};

recordeddatagram decoderecord(const pcaprecord &record);

// A UDP datagram of a pcap record: its ports and payload.
struct pcapdatagram {
    std::uint16_t sourceport = 0;
    std::uint16_t destinationport = 0;
    bytes payload;
};
// Reads a pcap file (either byte order, micro- or nanosecond times) whose
// records are whole, unfragmented IPv4 UDP packets (link type raw IPv4),
// or such packets and IPv6 UDP ones without extension headers (link type
// raw IP); false with *why at the first thing that is not so (a cut
// record, a length that disagrees with another, another protocol).
bool readpcapdatagrams(const std::string &content, std::vector<pcapdatagram> *records,
                       std::string *why);

// The payloads of the records, in order.
std::vector<bytes> pcappayloads(const pcapcontent &pcap);

// Whether the file has its header and is made of whole, well-formed
// records of the sent datagrams, in order, each one there or not at all;
// which ones are there goes to *held.
bool wholerecords(const pcapcontent &pcap, const std::vector<bytes> &sent,
                  std::vector<bool> *held);

// tshark's reading of the file at path: one row a record, the fields
// asked for (tshark's -e names) separated, with options before them
// (-d udp.port==N,dns, ...). IPv4 and UDP checksums are checked, no name
// is looked up. True when tshark read the file to its end without a word
// on its standard error and with exit status 0; else false with tshark's
// complaint in *why.
bool tsharkrows(const std::string &path, const std::vector<std::string> &options,
                const std::vector<std::string> &fields, const std::string &scratchdir,
                std::vector<std::vector<std::string>> *rows, std::string *why);

// A time as tshark's frame.time_epoch gives it ("1700000000.123456789"),
// in ns; -1 when it is none.
std::int64_t epochns(const std::string &text);

// Bytes as tshark's byte fields give them ("0a1bff", or "0a:1b:ff").
bytes fieldbytes(const std::string &text);

}  // namespace e2e

#endif
