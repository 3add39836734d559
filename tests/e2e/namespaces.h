// Network namespaces, the one builder of the networks the cases set up:
// the calling thread in a namespace of its own with its loopback up
// (privatenetwork); named namespaces that stand for other hosts and
// routers, entered by a thread of their own for a socket or a setting
// (namedhost, setsysctl, runin); virtual cables between them
// with an MTU and an address of either family on each end (cable,
// addaddress, cableend, addressedcable); routes, and a path through a
// router with routes both ways (addroute, routedcables); another host
// beside this one (otherhost); and, beside the networks, the calling
// thread in a mount namespace of its own where files of the system, such
// as /etc/hosts, are the case's (privatemounts).
//
// Every named namespace is named after its role and the test process, so
// that the cases running at once never meet under /run/netns, and is
// deleted with its object; its cables go with it.
#ifndef DGRELAY_E2E_NAMESPACES_H
#define DGRELAY_E2E_NAMESPACES_H

#include <functional>
#include <string>

namespace e2e {

// Puts the calling thread, and so every process it starts and every socket
// it opens, into a network namespace of its own with its loopback up, from
// construction to destruction. entered is false when that is not allowed
// (not root); the thread then stays where it was.
struct privatenetwork {
    int original = -1;
    bool entered = false;

    privatenetwork();
    ~privatenetwork();
    privatenetwork(const privatenetwork &) = delete;
    privatenetwork &operator=(const privatenetwork &) = delete;
};

// A named network namespace (under /run/netns) with its loopback up: a
// router or another host. It is deleted with this object, whatever it still
// holds.
struct namedhost {
    std::string name;  // empty until made

    namedhost() = default;
    ~namedhost();
    namedhost(const namedhost &) = delete;
    namedhost &operator=(const namedhost &) = delete;

    // Makes the namespace "dgrelay<role><pid>"; true when it is up.
    bool make(const std::string &role);
    // Runs work on a thread of its own that has entered the namespace, and
    // waits for it: sockets it opens stay in the namespace. False when the
    // thread could not enter it (work then does not run).
    bool inside(const std::function<void()> &work) const;
};

// The ip command's option that names the namespace of host, or nothing
// for the calling thread's own (host null).
std::string ipnamespace(const namedhost *host);
// Runs a shell command line in host (null: the calling thread's
// namespace); true when it exits with 0.
bool runin(const namedhost *host, const std::string &line);

// A virtual cable from interface nearname in near (null: the calling
// thread's namespace) to interface farname in far, both ends up, with an
// MTU of mtu on both ends (0: the default). True when it is up.
bool cable(const namedhost *near, const std::string &nearname, const namedhost &far,
           const std::string &farname, int mtu = 0);
// Adds address/prefix to interface name in host (null: the calling
// thread's namespace): an IPv4 address with its network's broadcast
// address, an IPv6 one usable at once (no duplicate address detection,
// which would keep it tentative, unbound, for a while).
bool addaddress(const namedhost *host, const std::string &name, const std::string &address,
                int prefix);
// Adds a route to network ("a.b.c.0/24", "fd00:1::/64") via the gateway
// address in host (null: the calling thread's namespace).
bool addroute(const namedhost *host, const std::string &network, const std::string &via);
// The prefix length of the networks of the cables: 24 for IPv4, 64 for
// IPv6.
int cableprefix(const std::string &address);
// The network of a cable's address: "a.b.c.0/24" for "a.b.c.d",
// "fd00:1::/64" for "fd00:1::2".
std::string cablenetwork(const std::string &address);

// Sets the kernel setting name (as under /proc/sys: "net/ipv4/ip_forward")
// to value in host (null: the calling thread's namespace), whose own copy
// of the network settings it is. True when written.
bool setsysctl(const namedhost *host, const std::string &name, const std::string &value);

// One end of a cable: its namespace (null: the calling thread's), its
// interface, and its address in a /24 network, or a /64 one for IPv6.
struct cableend {
    const namedhost *host;
    std::string device;
    std::string address;
};
// A cable between near and far (whose host is a named one), with an MTU
// of mtu on both ends (0: the default) and each end's address; true when
// all of it is up.
bool addressedcable(const cableend &near, const cableend &far, int mtu = 0);
// The path from near to far through a router whose two ends are
// routernear and routerfar (of one namespace, all four of one family): a
// cable of nearmtu from near to routernear, one of farmtu from routerfar
// to far (0: the default), the routes between the networks of near and
// far both ways through the router, and forwarding of that family on in
// the router. True when all of it is up.
bool routedcables(const cableend &near, const cableend &routernear, const cableend &routerfar,
                  const cableend &far, int nearmtu, int farmtu);

// The addresses of the cable between this host and the other host, of
// each family.
const char *const nearaddress = "192.0.2.1";  // this host's end
const char *const faraddress = "192.0.2.2";   // the other host's end
const char *const nearaddress6 = "fd00:192:0:2::1";
const char *const faraddress6 = "fd00:192:0:2::2";

// Another host: a named network namespace joined to the calling thread's
// namespace by a virtual cable, nearaddress/24 on this side and
// faraddress/24 on the other, and with IPv6 also nearaddress6/64 and
// faraddress6/64. It is deleted with this object.
struct otherhost {
    namedhost host;

    // Makes the namespace and the cable, with the IPv6 addresses too when
    // withipv6 is set; true when all of it is up.
    bool make(bool withipv6 = false);
    // A UDP socket in the other host bound to faraddress:port (or another
    // of its addresses), or -1.
    int udpsocket(int port, const char *address = faraddress);
};

// Puts the calling thread, and so every process it starts, into a mount
// namespace of its own, from construction to destruction, whose mounts
// are private (nothing mounted there is seen outside it). entered is false
// when that is not allowed (not root); the thread then stays where it was.
struct privatemounts {
    int original = -1;
    bool entered = false;

    privatemounts();
    ~privatemounts();
    privatemounts(const privatemounts &) = delete;
    privatemounts &operator=(const privatemounts &) = delete;

    // Puts the file at path in the place of the file target (a bind mount),
    // for the programs started from now on. True when done.
    bool replace(const std::string &target, const std::string &path);
};

}  // namespace e2e

#endif
