// Files and texts the cases compare: whole files and directory listings
// (readfile, writefile, filenames, joined), text lines read as LF
// (unixlines), a datagram in the spy file's two forms
// (captured, wholedatagrams), and console text against expected lines
// (linesmatch).
#ifndef DGRELAY_E2E_FILES_H
#define DGRELAY_E2E_FILES_H

#include "peers.h"

#include <string>
#include <vector>

namespace e2e {

// The whole content of a file, or empty when it cannot be read.
std::string readfile(const std::string &path);
bool writefile(const std::string &path, const std::string &text);
// The names in a directory (not "." and "..") that start with prefix.
std::vector<std::string> filenames(const std::string &dir,
                                   const std::string &prefix = "");
// The names, each followed by a blank, for failure messages.
std::string joined(const std::vector<std::string> &names);
// Text with each CR LF read as LF: a Windows build writes its console and
// its other text streams with CR LF line ends, and the lines are the same.
std::string unixlines(const std::string &text);

// The capture of one datagram as the spy file holds it: hex text, or the
// raw bytes with each line feed stored as carriage return and line feed.
std::string captured(const bytes &data, bool raw);
// Whether file is made of whole captures of the sent datagrams (sent[i]
// is datagram i as captured gives it), in order, each one there or not at
// all; which ones are there goes to *held.
bool wholedatagrams(const std::string &file, const std::vector<std::string> &sent,
                    std::vector<bool> *held);

// Whether text is made of the lines of patterns, one to one. A pattern is
// one whole line as the program prints it, line feed included (the lines
// of expectedlines.h), in which "%s" stands for any non-empty text.
bool linesmatch(const std::string &text, const std::vector<std::string> &patterns);

}  // namespace e2e

#endif
