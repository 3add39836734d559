// Network namespaces, cables, addresses and routes between them; a mount
// namespace of the case's own.
#include "namespaces.h"

#include "files.h"
#include "peers.h"
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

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

namedhost::~namedhost()
{
    if (!name.empty())
        runcommand("ip netns del " + name);
}

bool namedhost::make(const std::string &role)
{
    // One name per test process and role: the names under /run/netns are
    // shared by every test that runs at the same time.
    name = "dgrelay" + role + std::to_string(getpid());
    runcommand("ip netns del " + name + " 2>/dev/null");
    if (!runcommand("ip netns add " + name)) {
        name.clear();
        return false;
    }
    return runcommand("ip -n " + name + " link set lo up");
}

bool namedhost::inside(const std::function<void()> &work) const
{
    bool entered = false;
    std::string path = "/run/netns/" + name;
    // Namespaces belong to threads: a thread of its own enters this one.
    std::thread t([&] {
        int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0)
            return;
        entered = setns(ns, CLONE_NEWNET) == 0;
        close(ns);
        if (entered)
            work();
    });
    t.join();
    return entered;
}

std::string ipnamespace(const namedhost *host)
{
    return host == nullptr ? std::string() : " -n " + host->name;
}

bool runin(const namedhost *host, const std::string &line)
{
    if (host == nullptr)
        return runcommand(line);
    return runcommand("ip netns exec " + host->name + " sh -c '" + line + "'");
}

bool cable(const namedhost *near, const std::string &nearname, const namedhost &far,
           const std::string &farname, int mtu)
{
    std::string size = mtu > 0 ? " mtu " + std::to_string(mtu) : std::string();
    return runcommand("ip" + ipnamespace(near) + " link add " + nearname + size +
                      " type veth peer name " + farname + size + " netns " + far.name) &&
           runcommand("ip" + ipnamespace(near) + " link set " + nearname + " up") &&
           runcommand("ip" + ipnamespace(&far) + " link set " + farname + " up");
}

bool addaddress(const namedhost *host, const std::string &name, const std::string &address,
                int prefix)
{
    std::string how = familyof(address) == ipv6 ? " nodad" : " brd +";
    return runcommand("ip" + ipnamespace(host) + " addr add " + address + "/" +
                      std::to_string(prefix) + how + " dev " + name);
}

int cableprefix(const std::string &address)
{
    return familyof(address) == ipv6 ? 64 : 24;
}

std::string cablenetwork(const std::string &address)
{
    if (familyof(address) == ipv4)
        return address.substr(0, address.rfind('.')) + ".0/24";
    in6_addr a;
    if (inet_pton(AF_INET6, address.c_str(), &a) != 1)
        return std::string();
    memset(a.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a, text, sizeof text);
    return std::string(text) + "/64";
}

bool addroute(const namedhost *host, const std::string &network, const std::string &via)
{
    return runcommand("ip" + ipnamespace(host) + " route add " + network + " via " + via);
}

bool setsysctl(const namedhost *host, const std::string &name, const std::string &value)
{
    bool written = false;
    // The network settings under /proc/sys are those of the namespace of
    // the thread that opens them.
    auto write = [&] {
        std::string path = "/proc/sys/" + name;
        written = writefile(path, value + "\n");
    };
    if (host == nullptr)
        write();
    else
        host->inside(write);
    return written;
}

bool addressedcable(const cableend &near, const cableend &far, int mtu)
{
    return cable(near.host, near.device, *far.host, far.device, mtu) &&
           addaddress(near.host, near.device, near.address, cableprefix(near.address)) &&
           addaddress(far.host, far.device, far.address, cableprefix(far.address));
}

bool routedcables(const cableend &near, const cableend &routernear, const cableend &routerfar,
                  const cableend &far, int nearmtu, int farmtu)
{
    const char *forwarding = familyof(near.address) == ipv6 ? "net/ipv6/conf/all/forwarding"
                                                            : "net/ipv4/ip_forward";
    return addressedcable(near, routernear, nearmtu) &&
           addressedcable(routerfar, far, farmtu) &&
           addroute(near.host, cablenetwork(far.address), routernear.address) &&
           addroute(far.host, cablenetwork(near.address), routerfar.address) &&
           setsysctl(routernear.host, forwarding, "1");
}

bool otherhost::make(bool withipv6)
{
    if (!host.make("other") ||
        !addressedcable({nullptr, "dgrelay0", nearaddress}, {&host, "dgrelay1", faraddress}))
        return false;
    return !withipv6 || (addaddress(nullptr, "dgrelay0", nearaddress6, 64) &&
                         addaddress(&host, "dgrelay1", faraddress6, 64));
}

int otherhost::udpsocket(int port, const char *address)
{
    return udpsocketin(&host, address, port);
}

privatemounts::privatemounts()
{
    original = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (original < 0 || unshare(CLONE_NEWNS) != 0)
        return;
    entered = true;
    // Mounts made here must never reach the system's own namespace, whatever
    // propagation its mounts have.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        setns(original, CLONE_NEWNS);
        entered = false;
    }
}

privatemounts::~privatemounts()
{
    if (entered)
        setns(original, CLONE_NEWNS);
    if (original >= 0)
        close(original);
}

bool privatemounts::replace(const std::string &target, const std::string &path)
{
    return entered && mount(path.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace e2e
