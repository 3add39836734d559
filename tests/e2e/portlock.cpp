// The lock on the fixed ports.
#include "portlock.h"

#include "peers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace e2e {

fixedportslock::fixedportslock()
{
    // One file for every build and every user on this machine.
    std::string path = std::filesystem::temp_directory_path().string() +
                       "/dgrelay-e2e-default-ports.lock";
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // Another user's lock file can still be locked through a reading open.
    if (fd < 0)
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            fd = -1;
            return;
        }
    }
}

fixedportslock::~fixedportslock()
{
    if (fd < 0)
        return;
    // The holder's program has been killed by now, but under Wine its
    // sockets are closed a moment later, by Wine's server, which can take
    // seconds on a loaded machine: the next holder must find the port free.
    waitforfreeport(fixedlocalport, portreleaselimit);
    close(fd);
}

}  // namespace e2e
