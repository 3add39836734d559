// Network namespaces, cables, addresses and routes between them.
#include "namespaces.h"

#include "files.h"
#include "peers.h"
#include "process.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace e2e {

namespace {

// The /24 network of an address: "a.b.c.0/24" for "a.b.c.d".
std::string network24(const std::string &address)
{
    return address.substr(0, address.rfind('.')) + ".0/24";
}

}  // namespace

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
    return runcommand("ip" + ipnamespace(host) + " addr add " + address + "/" +
                      std::to_string(prefix) + " brd + dev " + name);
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
           addaddress(near.host, near.device, near.address, 24) &&
           addaddress(far.host, far.device, far.address, 24);
}

bool routedcables(const cableend &near, const cableend &routernear, const cableend &routerfar,
                  const cableend &far, int nearmtu, int farmtu)
{
    return addressedcable(near, routernear, nearmtu) &&
           addressedcable(routerfar, far, farmtu) &&
           addroute(near.host, network24(far.address), routernear.address) &&
           addroute(far.host, network24(near.address), routerfar.address) &&
           setsysctl(routernear.host, "net/ipv4/ip_forward", "1");
}

bool otherhost::make(void)
{
    return host.make("other") &&
           addressedcable({nullptr, "dgrelay0", nearaddress}, {&host, "dgrelay1", faraddress});
}

int otherhost::udpsocket(int port)
{
    return udpsocketin(&host, faraddress, port);
}

}  // namespace e2e
