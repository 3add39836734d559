// Files, captures and console lines as the cases compare them.
#include "files.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace e2e {

namespace {

// Whether line matches pattern from position i and j on; "%s" takes one or
// more characters.
bool linematches(const std::string &line, std::size_t i, const std::string &pattern,
                 std::size_t j)
{
    // Both must end together, so text left over in the line after the pattern is a mismatch.
    if (j == pattern.size())
        return i == line.size();
    if (pattern.compare(j, 2, "%s") == 0) {
        // Tries the shortest text for "%s" first and lengthens it until the rest matches: for
        // "failed : %s." and "failed : a.b.", "a" leaves "b." over, so the search goes on to
        // "a.b".
        for (std::size_t k = i + 1; k <= line.size(); k++)
            if (linematches(line, k, pattern, j + 2))
                return true;
        return false;
    }
    return i < line.size() && line[i] == pattern[j] && linematches(line, i + 1, pattern, j + 1);
}

}  // namespace

std::string readfile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that did not open inserts nothing, which leaves text empty.
    text << in.rdbuf();
    return text.str();
}

bool writefile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

std::vector<std::string> filenames(const std::string &dir, const std::string &prefix)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (dirent *e = readdir(d)) {
        std::string name(e->d_name);
        if (name != "." && name != ".." && name.compare(0, prefix.size(), prefix) == 0)
            names.push_back(name);
    }
    closedir(d);
    // readdir gives names in no set order; sorting makes listings comparable.
    std::sort(names.begin(), names.end());
    return names;
}

std::string joined(const std::vector<std::string> &names)
{
    std::string text;
    for (const std::string &n : names)
        text += n + " ";
    return text;
}

std::string unixlines(const std::string &text)
{
    std::string lines;
    for (std::size_t i = 0; i < text.size(); i++)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            lines += text[i];
    return lines;
}

std::string captured(const bytes &data, bool raw)
{
    std::string text;
    for (unsigned char b : data) {
        if (raw) {
            if (b == '\n')
                text += '\r';
            text += static_cast<char>(b);
        } else {
            // Room for two hex digits, the blank and the terminating zero.
            char cell[4];
            snprintf(cell, sizeof cell, "%02x ", b);
            text += cell;
        }
    }
    return text;
}

bool wholedatagrams(const std::string &file, const std::vector<std::string> &sent,
                    std::vector<bool> *held)
{
    std::size_t at = 0;
    held->assign(sent.size(), false);
    for (std::size_t i = 0; i < sent.size(); i++) {
        // An empty capture would match anywhere, so it is never marked held. Since at never passes
        // the end of file, compare cannot throw. With "00 ", "01 ", "02 " sent and "00 02 " in
        // file, held becomes true, false, true.
        if (!sent[i].empty() && file.compare(at, sent[i].size(), sent[i]) == 0) {
            (*held)[i] = true;
            at += sent[i].size();
        }
    }
    // A cut, foreign or out-of-order capture stops at short of the end.
    return at == file.size();
}

bool linesmatch(const std::string &text, const std::vector<std::string> &patterns)
{
    // With a final line feed assured, the find below always succeeds; empty text gives no lines
    // and matches only an empty list.
    if (!text.empty() && text.back() != '\n')
        return false;
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (lines.size() != patterns.size())
        return false;
    for (std::size_t i = 0; i < lines.size(); i++) {
        const std::string &p = patterns[i];
        // The pattern's own line feed is required, then dropped, because lines were cut without
        // theirs.
        if (p.empty() || p.back() != '\n' ||
            !linematches(lines[i], 0, p.substr(0, p.size() - 1), 0))
            return false;
    }
    return true;
}

}  // namespace e2e
