// What the capture's own files share and nothing outside src/capture/ uses:
// the spy file's form of a datagram (formats.cpp), the pcap file's record
// appended (files.cpp), and the writer thread's start and stop at the files'
// opening and closing (writer.cpp).
#ifndef DGRELAY_CAPTUREPARTS_H
#define DGRELAY_CAPTUREPARTS_H

#include "capture.h"

// Formats length bytes as the spy file holds them, raw (nonzero) or as hex
// text, into record (room: spyrecordsize). Returns the characters written.
int formatspydata(const char *data, int length, int raw, char *record);

// Appends one datagram to the pcap file, received at receivedns (ns since
// 1970; 0: now), whole or not at all, as writespydata does. An IPv6
// record is left out of a file of raw IPv4 records, which cannot hold it.
void writepcapdata(const char *data, int length, const pcapends *ends,
                   long long receivedns);

// Starts the writer for the files just opened; the relay writes them
// itself where it cannot start.
void startwriter(void);

// Waits until the writer has written the queue, and ends it.
void stopwriter(void);

#endif
