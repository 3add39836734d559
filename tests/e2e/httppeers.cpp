// TCP peers of the metrics endpoint.
#include "httppeers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace e2e {

namespace {

using clock = std::chrono::steady_clock;

// What is left of limit until deadline, in whole ms for poll (0 once past).
int msleft(clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Whether a TCP socket can be bound to address:port (IPv6 alone for an
// IPv6 address).
bool tcpbindable(const std::string &address, int port)
{
    socketname a = socketnameof(address, port);
    int fd = socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int on = 1;
    if (a.storage.ss_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    bool free = bind(fd, a.address(), a.length) == 0;
    ::close(fd);
    return free;
}

}  // namespace

int freetcpport(void)
{
    for (int tries = 0; tries < 64; tries++) {
        int port = freeudpport();
        if (port <= 0)
            return 0;
        if (tcpbindable("0.0.0.0", port) && tcpbindable("::", port))
            return port;
    }
    return 0;
}

tcplistener::tcplistener(const std::string &address, int port)
{
    socketname a = socketnameof(address, port);
    fd = socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    if (bind(fd, a.address(), a.length) != 0 || listen(fd, 16) != 0) {
        ::close(fd);
        fd = -1;
    }
}

tcplistener::~tcplistener()
{
    if (fd >= 0)
        ::close(fd);
}

tcpclient::~tcpclient()
{
    close();
}

void tcpclient::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool tcpclient::connectto(const std::string &address, int port, milliseconds limit,
                          int receivebuffer)
{
    close();
    socketname a = socketnameof(address, port);
    if (a.length == 0)
        return false;
    fd = socket(a.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (receivebuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receivebuffer, sizeof receivebuffer);
    if (connect(fd, a.address(), a.length) != 0 && errno != EINPROGRESS) {
        close();
        return false;
    }
    pollfd p = {fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        close();
        return false;
    }
    return true;
}

bool tcpclient::sendall(const std::string &bytes, milliseconds limit)
{
    auto deadline = clock::now() + limit;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, msleft(deadline)) <= 0)
            return false;
    }
    return true;
}

readend tcpclient::readtoend(std::string *into, milliseconds limit)
{
    auto deadline = clock::now() + limit;
    char buffer[16384];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            into->append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            return readclosed;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return readreset;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, msleft(deadline)) <= 0 && msleft(deadline) == 0)
            return readlimit;
    }
}

httpresponse parseresponse(const std::string &bytes)
{
    httpresponse r;
    r.text = bytes;
    size_t headend = bytes.find("\r\n\r\n");
    if (bytes.compare(0, 9, "HTTP/1.1 ") != 0 || headend == std::string::npos)
        return r;
    r.status = static_cast<int>(strtol(bytes.c_str() + 9, nullptr, 10));
    size_t at = bytes.find("\r\n") + 2;
    while (at < headend) {
        size_t end = bytes.find("\r\n", at);
        std::string line = bytes.substr(at, end - at);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            size_t value = line.find_first_not_of(' ', colon + 1);
            r.fields[name] = value == std::string::npos ? "" : line.substr(value);
        }
        at = end + 2;
    }
    r.body = bytes.substr(headend + 4);
    auto length = r.fields.find("content-length");
    r.whole = length != r.fields.end() &&
              std::to_string(r.body.size()) == length->second;
    return r;
}

httpresponse httpexchange(const std::string &address, int port, const std::string &request,
                          milliseconds limit, readend *end)
{
    tcpclient c;
    std::string bytes;
    readend how = readreset;
    if (c.connectto(address, port, limit) && c.sendall(request, limit))
        how = c.readtoend(&bytes, limit);
    if (end != nullptr)
        *end = how;
    return parseresponse(bytes);
}

std::string httpget(const std::string &path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: dgrelay\r\n\r\n";
}

}  // namespace e2e
