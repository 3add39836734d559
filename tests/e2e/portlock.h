// The fixed ports: the program's built-in ports 27254 (local), 27255
// (primary) and 27256 (secondary), which every build's tests on this
// machine share, and the lock that lets one run at a time have them
// (fixedportslock).
#ifndef DGRELAY_E2E_PORTLOCK_H
#define DGRELAY_E2E_PORTLOCK_H

#include <chrono>

namespace e2e {

const int fixedlocalport = 27254;
const int fixedprimaryport = 27255;
const int fixedsecondaryport = 27256;

// How long a killed program's port may stay taken: generous, for Wine,
// whose server closes the sockets of a killed program a moment later.
const std::chrono::milliseconds portreleaselimit(60000);

// An exclusive lock on a file in the temporary directory, held while it
// lives, for a run that uses the fixed ports (it is given up only once
// fixedlocalport is free again, or after portreleaselimit): the runs that
// take them wait for one another instead of meeting them taken. The lock
// goes with the process, however that ends. fd is -1 when it was not had.
struct fixedportslock {
    int fd = -1;

    fixedportslock();
    ~fixedportslock();
    fixedportslock(const fixedportslock &) = delete;
    fixedportslock &operator=(const fixedportslock &) = delete;
};

}  // namespace e2e

#endif
