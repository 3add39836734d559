// TCP peers of the program's metrics endpoint: a free TCP port
// (freetcpport), a listener that holds one (tcplistener), a client
// connection that sends and reads with time limits (tcpclient), an HTTP
// response read from its bytes (httpresponse, parseresponse), and one
// request sent and its response read (httpexchange, httpget).
#ifndef DGRELAY_E2E_HTTPPEERS_H
#define DGRELAY_E2E_HTTPPEERS_H

#include "peers.h"

#include <chrono>
#include <map>
#include <string>

namespace e2e {

// A TCP port free on all interfaces of both families, from the ports that
// freeudpport gives this process alone; 0 when there is none.
int freetcpport(void);

// A TCP socket of the address's family bound to address:port and
// listening, closed with it; fd is -1 when that failed.
struct tcplistener {
    int fd = -1;

    tcplistener(const std::string &address, int port);
    ~tcplistener();
    tcplistener(const tcplistener &) = delete;
    tcplistener &operator=(const tcplistener &) = delete;
};

// How a connection's reading ended.
enum readend {
    readlimit,   // the limit came first: the peer still holds it open
    readclosed,  // the peer closed it
    readreset,   // the peer reset it (or it failed)
};

// A client connection, closed with it.
struct tcpclient {
    int fd = -1;

    tcpclient() = default;
    ~tcpclient();
    tcpclient(const tcpclient &) = delete;
    tcpclient &operator=(const tcpclient &) = delete;

    // Connects to address:port within limit, with a receive buffer of
    // receivebuffer bytes when that is above 0 (set before the connection,
    // so that the window it offers stays that small); true when connected.
    bool connectto(const std::string &address, int port, milliseconds limit = arrivallimit,
                   int receivebuffer = 0);
    // Sends all of bytes within limit; true when the system took them.
    bool sendall(const std::string &bytes, milliseconds limit = arrivallimit);
    // Reads what comes until the peer closes or resets the connection, or
    // until limit; appends it to *into. Returns how it ended.
    readend readtoend(std::string *into, milliseconds limit = arrivallimit);
    void close();
};

// An HTTP response as read from its bytes.
struct httpresponse {
    bool whole = false;  // a status line, a head that ends, and as many
                         // bytes of body as its Content-Length says
    int status = 0;
    std::map<std::string, std::string> fields;  // names in lower case
    std::string body;
    std::string text;    // all its bytes, for the failures' messages
};
httpresponse parseresponse(const std::string &bytes);

// Connects to address:port, sends request, reads until the endpoint
// closes the connection (within limit) and reads the response. *end, when
// not null, is how the reading ended.
httpresponse httpexchange(const std::string &address, int port, const std::string &request,
                          milliseconds limit = arrivallimit, readend *end = nullptr);

// A GET of path, HTTP/1.1 with a Host.
std::string httpget(const std::string &path);

}  // namespace e2e

#endif
