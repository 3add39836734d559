// The program started with arguments, as a command that ends by itself
// (commandtest): its run, watched for a hold on the local port while it
// lasts (udpportlisted, peers.h); its two output streams; its exit code.
#ifndef DGRELAY_E2E_COMMANDFIXTURE_H
#define DGRELAY_E2E_COMMANDFIXTURE_H

#include "relayfixture.h"

#include <string>
#include <vector>

namespace e2e {

// A run of the program with arguments that must end by itself. The
// settings file is written as the relay fixture makes it, so a program
// that relays instead binds localport, which the run watches.
class commandtest : public relaytest {
protected:
    bool portseen = false;  // localport was held while the program ran

    // Writes nothing; starts the program with arguments after the words
    // of DGRELAY_COMMAND and waits for it to end by itself, looking at
    // localport meanwhile. Fails the test when it does not end.
    void runcommandline(const std::vector<std::string> &arguments);
    // Standard output and standard error of the run, each CR LF read as LF
    // (the Windows build writes text streams).
    std::string output() const;
    std::string errors() const;
    // The exit status of the run, or -1 when it did not exit (a signal).
    int exitcode() const;
};

// Expects text to be made of the lines of patterns, exactly when none of
// them holds "%s" (so that a difference shows as one), else as linesmatch
// reads them.
void expectlines(const std::string &text, const std::vector<std::string> &patterns,
                 const char *what);

}  // namespace e2e

#endif
