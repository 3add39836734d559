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
// An address setting (or --bind) that names nothing: the setting, the
// text and why, before anything is bound.
inline std::string addressmalformed(const std::string &setting, const std::string &text,
                                    const std::string &reason)
{
    return "Address for " + setting + " is malformed: \"" + text + "\": " + reason + ".\n";
}
inline std::string namenotresolved(const std::string &setting, const std::string &text,
                                   const std::string &reason)
{
    return "Name for " + setting + " does not resolve: \"" + text + "\": " + reason + ".\n";
}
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

// The metrics endpoint (--metrics) could not be opened: where
// ("127.0.0.1:9100", "[::1]:9100") and the system's reason.
inline std::string metricsnotopened(const std::string &where, const std::string &reason)
{
    return "Metrics endpoint not opened on " + where + ": " + reason + ".\n";
}

// Every line the program can print.
const std::vector<std::string> everyline = {
    notfound,      invalid,        fclosefailed,   timedout,          accepted,
    selectfailed,  wsastartupfailed, socketfailed, setsockoptfailed,  settimeoutsfailed,
    bindfailed,    connectfailed,  primaryisself,  secondaryisself,   spyfilefailed,
    flushfailed,   recvfromfailed, recvfailed,     sendfailed,        sendtimedout,
    sendtofailed,  sendtotimedout, sendtoreason,   shutdownfailed,    closesocketfailed,
    clienterror,   addressmalformed("%s", "%s", "%s"), namenotresolved("%s", "%s", "%s"),
    metricsnotopened("%s", "%s")};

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

// What a command line the program does not take gets on standard error:
// what was wrong, and where the usage is.
inline std::string refusal(const std::string &problem)
{
    return "dgrelay: " + problem + "\nTry 'dgrelay --help' for more information.\n";
}

// The pcap file beside the spy file could not be made; the spy file goes on.
const std::string pcapfilefailed = "Unable to create pcap file; the spy file goes on alone.\n";

// The end of a run whose primary has gone, as the relay reads the refusal
// (Linux's text).
const std::string primaryrefused = "recv() failed : Connection refused.\n";

// The command line: the usage, on standard output for --help; the version.
// Neither these nor the lines of the settings check are in everyline: a run
// that relays never prints them.
const std::string usage =
    "Usage: dgrelay [--help | --version | --check]\n"
    "       dgrelay [--check] [--bind ADDRESS]\n"
    "       dgrelay [--check] [--bind ADDRESS] --sessions [--idle SECONDS]\n"
    "               [--max-sessions N] [--reuseport]\n"
    "Either run also takes [--metrics [ADDRESS:]PORT] [--stats SECONDS]\n"
    "[--directory DIR] [--service].\n"
    "Relays UDP datagrams from one client to a primary destination (and a\n"
    "copy to a secondary), and the primary's replies back to the client.\n"
    "The settings are the ten lines of Varnok.txt in the working directory\n"
    "(see dgrelay(1)); without that file the built-in defaults hold.\n"
    "Without an option it relays until a failure, then exits with status 1.\n"
    "  --help              print this text and exit\n"
    "  --version           print the version and exit\n"
    "  --check             check Varnok.txt and the local port without\n"
    "                      relaying; exit 0 when a run would start with the\n"
    "                      file's settings\n"
    "  --bind ADDRESS      bind the local port on ADDRESS only, an IPv4 or\n"
    "                      IPv6 address (\"::\": IPv6 and IPv4 clients alike);\n"
    "                      default: all IPv4 interfaces\n"
    "  --sessions          a session per client address and port: a socket\n"
    "                      of its own to the primary, whose replies go back\n"
    "                      to that client only\n"
    "  --idle SECONDS      a session ends after SECONDS without a datagram\n"
    "                      (1 to 86400, default 60)\n"
    "  --max-sessions N    at most N sessions at once (1 to 1000000, default\n"
    "                      1024); a new one then closes a quiet one\n"
    "  --reuseport         with --sessions: other dgrelay processes may serve\n"
    "                      the same port, each client staying with one\n"
    "  --metrics [ADDRESS:]PORT\n"
    "                      serve the counters over HTTP on TCP PORT, at\n"
    "                      /metrics (Prometheus) and /healthz, on ADDRESS\n"
    "                      (an IPv4 or IPv6 address in brackets; default\n"
    "                      127.0.0.1)\n"
    "  --stats SECONDS     print the main counters every SECONDS (1 to 86400)\n"
    "  --directory DIR     work in DIR: Varnok.txt, the capture and the log\n"
    "                      are there\n"
    "  --service           run as a Windows service (sc create ... binPath=\n"
    "                      \"dgrelay.exe --service\"), in the program's folder\n"
    "                      unless --directory names another, with the\n"
    "                      console lines in dgrelay.log there\n";
inline std::string versionline(const std::string &version)
{
    return "dgrelay " + version + "\n";
}

// The settings check (--check): what it finds wrong in Varnok.txt, the
// settings a run would use (a row each, with where it came from: "line N"
// or "built-in default"), the local port tried, and its verdict.
const std::string checknofile =
    "Varnok.txt: not found in the working directory; a run would use the built-in defaults.\n";
inline std::string checkmissing(const std::string &name, int setting)
{
    return "Varnok.txt: " + name + " (setting " + std::to_string(setting) +
           ") has no line: the file ends before it.\n";
}
inline std::string checkrepeated(const std::string &name, int setting, int line)
{
    return "Varnok.txt: " + name + " (setting " + std::to_string(setting) +
           ") has no line: a run would take line " + std::to_string(line) + " again.\n";
}
inline std::string checknotnumber(int line, const std::string &name, const std::string &found)
{
    return "Varnok.txt: line " + std::to_string(line) + ": " + name +
           ": expected a whole number, found \"" + found + "\".\n";
}
inline std::string checkempty(int line, const std::string &name)
{
    return "Varnok.txt: line " + std::to_string(line) + ": " + name +
           ": expected a value, found an empty line.\n";
}
inline std::string checknotport(int line, const std::string &name, const std::string &found)
{
    return "Varnok.txt: line " + std::to_string(line) + ": " + name +
           ": expected a port number from 0 to 65535, found \"" + found + "\".\n";
}
inline std::string checknotaddress(int line, const std::string &name, const std::string &found,
                                   const std::string &reason)
{
    return "Varnok.txt: line " + std::to_string(line) + ": " + name +
           ": expected an IPv4 or IPv6 address or a host name, found \"" + found + "\": " +
           reason + ".\n";
}
inline std::string checknotresolved(int line, const std::string &name, const std::string &found,
                                    const std::string &reason)
{
    return "Varnok.txt: line " + std::to_string(line) + ": " + name + ": the name \"" + found +
           "\" does not resolve: " + reason + ".\n";
}
// What a host name of an address setting resolved to: its addresses, IPv6
// in brackets, separated by ", ".
inline std::string checkresolved(const std::string &name, const std::string &text,
                                 const std::string &addresses)
{
    return name + " \"" + text + "\" resolves to " + addresses + ".\n";
}
const std::string checkheader = "Settings a run would use:\n";
// A row: the name in a column of 14, the value in one of 16 (a longer value
// pushes the source along), the source.
inline std::string checkrow(const std::string &name, const std::string &value,
                            const std::string &source)
{
    std::string row = "  " + name;
    row.append(name.size() < 14 ? 14 - name.size() : 0, ' ');
    row += " " + value;
    row.append(value.size() < 16 ? 16 - value.size() : 0, ' ');
    return row + " " + source + "\n";
}
inline std::string checkportfree(int port)
{
    return "Local port " + std::to_string(port) + ": free; a run can bind it.\n";
}
const std::string checkportany = "Local port 0: the system picks a free port at each run.\n";
inline std::string checkportfailed(int port, const std::string &reason)
{
    return "Local port " + std::to_string(port) + ": bind() failed : " + reason + ".\n";
}
// The local port tried on the address of --bind ("[::]" for "::").
inline std::string checkbindfree(int port, const std::string &where)
{
    return "Local port " + std::to_string(port) + " on " + where + ": free; a run can bind it.\n";
}
inline std::string checkbindany(const std::string &where)
{
    return "Local port 0 on " + where + ": the system picks a free port at each run.\n";
}
inline std::string checkbindfailed(int port, const std::string &where, const std::string &reason)
{
    return "Local port " + std::to_string(port) + " on " + where + ": bind() failed : " + reason +
           ".\n";
}
const std::string checkpassed = "Check passed: a run would start with these settings.\n";
inline std::string checkfailed(int problems)
{
    return "Check failed: " + std::to_string(problems) + " problem(s) found.\n";
}

// The service around a run: a --directory that cannot be entered (with
// the system's reason), the Windows program's --service started from a
// console (with the system's reason), and the stop that the service
// control manager asks for.
inline std::string directoryfailed(const std::string &dir)
{
    return "Working directory not changed to \"" + dir + "\": %s.\n";
}
const std::string servicenotstarted = "Not started by the service control manager: %s.\n";
const std::string servicestopping = "Service stop requested: the relay ends.\n";
// The counters' line of --stats, its numbers as "%s"; counterstext fills
// in those of a run with only whole exchanges: n datagrams of requestbytes
// bytes in all from the client, each to the primary and the secondary, n
// replies back, no failure, answer or drop, no session open.
const std::string countersline =
    "Counters: from client %s (%s bytes), to primary %s, to secondary %s, from primary %s, "
    "to client %s; failed sends %s, network answers %s, dropped %s; sessions open %s.\n";
inline std::string counterstext(int n, int requestbytes)
{
    std::string count = std::to_string(n);
    return "Counters: from client " + count + " (" + std::to_string(requestbytes) +
           " bytes), to primary " + count + ", to secondary " + count + ", from primary " +
           count + ", to client " + count +
           "; failed sends 0, network answers 0, dropped 0; sessions open 0.\n";
}

}  // namespace e2e

#endif
