// Network namespaces: a private one for the calling thread, another host.
#include "namespaces.h"

#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>

namespace e2e {

privatenetwork::privatenetwork()
{
    original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original < 0 || unshare(CLONE_NEWNET) != 0)
        return;
    entered = true;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return;
    ifreq request;
    memset(&request, 0, sizeof request);
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ioctl(s, SIOCSIFFLAGS, &request);
    }
    close(s);
}

privatenetwork::~privatenetwork()
{
    if (entered)
        setns(original, CLONE_NEWNET);
    if (original >= 0)
        close(original);
}

otherhost::~otherhost()
{
    if (!name.empty())
        runcommand("ip netns del " + name);
}

bool otherhost::make(void)
{
    // One name per test process: the cable's ends are in namespaces of
    // their own, but the names under /run/netns are shared by all.
    name = "dgrelaytest" + std::to_string(getpid());
    return runcommand("ip netns add " + name + " && "
                      "ip link add dgrelay0 type veth peer name dgrelay1 netns " + name +
                      " && ip addr add " + nearaddress + "/24 dev dgrelay0 && "
                      "ip link set dgrelay0 up && ip -n " + name + " addr add " + faraddress +
                      "/24 dev dgrelay1 && ip -n " + name + " link set dgrelay1 up");
}

int otherhost::udpsocket(int port)
{
    int fd = -1;
    std::string path = "/run/netns/" + name;
    // Namespaces belong to threads: a thread of its own enters the other
    // host, and the socket it opens stays there.
    std::thread t([&] {
        int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0)
            return;
        close(ns);
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = inet_addr(faraddress);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    });
    t.join();
    return fd;
}

}  // namespace e2e
