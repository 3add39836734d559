// The capture of the relay's traffic: every datagram the relay receives, in
// order, in a spy file as raw bytes or as hex text, and beside it in a pcap
// file with its time, its addresses and its boundaries (openspyfile,
// capturebatch, closespyfile; the pieces they are made of: writespydata,
// flushcapture, formatpcapheader, formatpcaprecord; and timestampstr, which
// names the files).
#ifndef DGRELAY_CAPTURE_H
#define DGRELAY_CAPTURE_H

#include "../net/net.h"

enum {
    spynamesize = 260,    // the spy file's name
    timestampsize = 32,   // the time-stamp text; it is always 29 characters
    spynametries = 100,   // names tried before creating the spy file fails
    spyrecordsize = 3 * maxdatagramsize,  // a datagram in the spy file's form:
                                          // 3 characters a byte in hex, 2 at
                                          // most in raw form
    capturebatchbytes = 256 << 10,  // records of one file written together,
                                    // at most
    pcapheadersize = 24,        // the pcap file's header
    pcaprecordheadersize = 16,  // a record's time and lengths
    ipv4headersize = 20,        // the IPv4 header built for an IPv4 datagram
    ipv6headersize = 40,        // the IPv6 header built for an IPv6 datagram
    udpheadersize = 8,          // and the UDP header of either
    pcaprecordsize = pcaprecordheadersize + ipv6headersize + udpheadersize +
                     maxdatagramsize,
};

// What the pcap file's records are: raw IPv4 packets (the file of a run
// whose endpoints are all IPv4), or raw IP packets of either family, told
// apart by their version.
enum pcaplink { pcaprawipv4 = 228, pcaprawip = 101 };

// The addresses and ports (host order) a datagram's pcap record shows; a
// record's two addresses are of one family.
struct pcapends {
    ipaddress sourceaddress;
    ipaddress destinationaddress;
    unsigned short sourceport;
    unsigned short destinationport;
};

// Process-wide state of the capture: the descriptors of the spy file and
// of the pcap file, open (not -1) from openspyfile to closespyfile (the
// pcap file may stay closed when it cannot be made).
extern int spyfile;
extern int pcapfile;

// Creates a new spy file named after the local time, and the pcap file of
// the same name beside it; never reuses an existing file; starts the
// thread that writes them. The pcap file holds raw IPv4 records, or, when
// anyipv6 says that an endpoint of the run (the local socket, a
// destination) is IPv6, raw IP records of both families. Returns 0 (a pcap
// file that cannot be made is left out, with its line), or 1 after
// printing "Unable to create spy file.\n".
int openspyfile(int anyipv6);

// Appends one datagram (at most maxdatagramsize bytes) to the spy file in
// the form settings.rawspyfile chooses, whole or not at all: when it cannot
// be written whole, the file is cut back to the datagram before it and
// "fflush() failed.\n" printed once. Later datagrams are written again as
// soon as they fit. The record may wait for flushcapture.
void writespydata(const char *data, int length);

// The pcap file's header, in the host's byte order as the format allows:
// nanosecond times, records of link, a snapshot length that holds the
// largest packet of that link (an IPv4 one of 65535 bytes, or an IPv6 one
// of 65575).
void formatpcapheader(unsigned char *header, pcaplink link);

// One pcap record into record (room: pcaprecordsize): the time, the lengths,
// an IP header of the record's family (see pcaprecordfamily) with what
// that family checksums, a UDP header and the datagram, cut to what the
// family's headers can tell (65507 bytes over IPv4, 65527 over IPv6).
// Returns its bytes.
int formatpcaprecord(const char *data, int length, const pcapends *ends,
                     long long receivedns, unsigned char *record);

// The family of the record of ends: the source's, or the destination's
// where the source has none; IPv4 where neither has one. An address of
// the other family is shown in it as its twin: a v4-mapped IPv6 address as
// its IPv4 address, an IPv4 address as v4-mapped; another IPv6 address in
// an IPv4 record, or no address, as the family's any-address.
int pcaprecordfamily(const pcapends *ends);

// Writes the records of both files formatted and kept for one write per
// file (the writer does after each stretch of the queue it takes).
void flushcapture(void);

// Which way a batch came: from the clients to the local port (their
// pcap records take the source, and the local address it was sent to, from
// the batch's origins), or from the primary (the records take ends as
// they are).
enum captureside { fromclients, fromprimary };

// Records a batch of count received datagrams in both files, in order:
// datagram i is lengths[i] bytes at buffers + i * size, received at
// origins[i].receivedns (origins null or a time of 0: now), with the pcap
// addresses of ends, completed from origins[i] as side says. The relay
// calls it before it sends the batch on: once it returns, the batch is
// written even when a request to end the process comes next (the writer
// thread writes the files; where it could not start, they are written
// before it returns).
void capturebatch(const char *buffers, int size, const int *lengths, int count,
                  const datagramorigin *origins, const pcapends *ends,
                  captureside side);

// Waits until every batch recorded is written, then closes the spy file
// and the pcap file.
void closespyfile(void);

// The local time as "%a_%b_%d_%Hh%Mmin%Ssec_%Y" in a process-wide buffer, or
// null when the time cannot be converted or formatted.
const char *timestampstr(void);

#endif
