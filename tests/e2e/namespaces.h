// Network namespaces: the calling thread in a network namespace of its own
// with its loopback up (privatenetwork), and another host beside it, a
// second namespace at the far end of a virtual cable (otherhost).
#ifndef DGRELAY_E2E_NAMESPACES_H
#define DGRELAY_E2E_NAMESPACES_H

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

// The addresses of the cable between this host and the other host.
const char *const nearaddress = "192.0.2.1";  // this host's end
const char *const faraddress = "192.0.2.2";   // the other host's end

// Another host: a named network namespace (under /run/netns) joined to the
// calling thread's namespace by a virtual cable, nearaddress/24 on this
// side and faraddress/24 on the other. It is deleted with this object.
struct otherhost {
    std::string name;  // empty until made

    otherhost() = default;
    ~otherhost();
    otherhost(const otherhost &) = delete;
    otherhost &operator=(const otherhost &) = delete;

    // Makes the namespace and the cable; true when both are up.
    bool make(void);
    // A UDP socket in the other host bound to faraddress:port, or -1.
    int udpsocket(int port);
};

}  // namespace e2e

#endif
