// The console lines of the program, as the cases expect them: each line
// written out once, line feed included, independently of the program's own
// text, so that a changed line fails the cases that expect it. "%s" stands
// for the system's text of an error (see linesmatch). everyline lists them
// all.
#ifndef DGRELAY_E2E_EXPECTEDLINES_H
#define DGRELAY_E2E_EXPECTEDLINES_H

#include <string>
#include <vector>

namespace e2e {

// The settings file.
const std::string notfound = "Configuration file not found.\n";
const std::string invalid = "Invalid configuration file.\n";
const std::string fclosefailed = "fclose() failed.\n";

// The wait for the first datagram.
const std::string timedout = "select() timed out.\n";
const std::string accepted = "Accepted connection.\n";
const std::string selectfailed = "select() failed.\n";

// The sockets' set-up.
const std::string wsastartupfailed = "WSAStartup() failed.\n";
const std::string socketfailed = "socket() failed.\n";
const std::string setsockoptfailed = "setsockopt() failed.\n";
const std::string settimeoutsfailed = "setsockettimeouts() failed.\n";
const std::string bindfailed = "bind() failed.\n";
const std::string connectfailed = "connect() failed.\n";
const std::string primaryisself = "Primary destination is this relay's own port.\n";
const std::string secondaryisself = "Secondary destination is this relay's own port.\n";

// The spy file.
const std::string spyfilefailed = "Unable to create spy file.\n";
const std::string flushfailed = "fflush() failed.\n";

// The relay's receives and sends.
const std::string recvfromfailed = "recvfrom() failed : %s.\n";
const std::string recvfailed = "recv() failed : %s.\n";
const std::string sendfailed = "send() failed.\n";
const std::string sendtimedout = "send() timed out.\n";
const std::string sendtofailed = "sendto() failed.\n";
const std::string sendtotimedout = "sendto() timed out.\n";
const std::string sendtoreason = "sendto() failed : %s.\n";

// The sockets' release, and the end of the relay.
const std::string shutdownfailed = "shutdown() failed.\n";
const std::string closesocketfailed = "closesocket() failed.\n";
const std::string clienterror = "Error while communicating with the client.\n";

// Every line the program can print.
const std::vector<std::string> everyline = {
    notfound,      invalid,        fclosefailed,   timedout,          accepted,
    selectfailed,  wsastartupfailed, socketfailed, setsockoptfailed,  settimeoutsfailed,
    bindfailed,    connectfailed,  primaryisself,  secondaryisself,   spyfilefailed,
    flushfailed,   recvfromfailed, recvfailed,     sendfailed,        sendtimedout,
    sendtofailed,  sendtotimedout, sendtoreason,   shutdownfailed,    closesocketfailed,
    clienterror};

// Sessions (--sessions). "%s" stands for the client as ADDRESS:PORT, the
// counts and the reason too; sessionline fills them in.
const std::string sessionopened = "Session opened: %s.\n";
const std::string sessionclosed = "Session closed: %s, %s datagrams from it, %s to it, %s.\n";
const std::string sessionnotopened = "Session not opened for %s: %s.\n";
const std::string sessionlimit = "Sessions: at most %s at once, as the descriptor limit allows.\n";
// Why a session closed, as its line ends.
const std::string closedidle = "idle";
const std::string closedfull = "the table was full";
const std::string closedended = "the relay ended";
const std::string closedrecv = "recv() failed : %s";

// The first line of the usage, which bad arguments get on standard error.
const std::string usagefirstline = "Usage: dgrelay [--help | --version | --check]\n";

// The pcap file beside the spy file could not be made; the spy file goes on.
const std::string pcapfilefailed = "Unable to create pcap file; the spy file goes on alone.\n";

// The end of a run whose primary has gone, as the relay reads the refusal
// (Linux's text).
const std::string primaryrefused = "recv() failed : Connection refused.\n";

}  // namespace e2e

#endif
