// Every line the program prints on standard output, each defined once.
// A line that carries the system's text of an error is a printf format with
// one %s. Nothing else is printed: the manual page and the README list
// these lines, and the packaging check reads them from here.
#ifndef DGRELAY_MESSAGES_H
#define DGRELAY_MESSAGES_H

// Settings file.
inline constexpr char msgnosettingsfile[] = "Configuration file not found.\n";
inline constexpr char msginvalidsettings[] = "Invalid configuration file.\n";
inline constexpr char msgfclosefailed[] = "fclose() failed.\n";

// Addresses that name nothing, found before the local port is bound: the
// setting (or --bind), the text, and what was wrong or the resolver's
// reason.
inline constexpr char msgaddressmalformed[] = "Address for %s is malformed: \"%s\": %s.\n";
inline constexpr char msgnamenotresolved[] = "Name for %s does not resolve: \"%s\": %s.\n";

// Destinations that would send every datagram back to the relay.
inline constexpr char msgprimaryisrelay[] = "Primary destination is this relay's own port.\n";
inline constexpr char msgsecondaryisrelay[] = "Secondary destination is this relay's own port.\n";

// Opening and closing sockets.
inline constexpr char msgwsastartupfailed[] = "WSAStartup() failed.\n";
inline constexpr char msgsocketfailed[] = "socket() failed.\n";
inline constexpr char msgsetsockoptfailed[] = "setsockopt() failed.\n";
inline constexpr char msgsetsockettimeoutsfailed[] = "setsockettimeouts() failed.\n";
inline constexpr char msgbindfailed[] = "bind() failed.\n";
inline constexpr char msgconnectfailed[] = "connect() failed.\n";
inline constexpr char msgshutdownfailed[] = "shutdown() failed.\n";
inline constexpr char msgclosesocketfailed[] = "closesocket() failed.\n";

// The server driver.
inline constexpr char msgselectfailed[] = "select() failed.\n";
inline constexpr char msgselecttimedout[] = "select() timed out.\n";
inline constexpr char msgaccepted[] = "Accepted connection.\n";
inline constexpr char msgclienterror[] = "Error while communicating with the client.\n";

// Sends.
inline constexpr char msgsendfailed[] = "send() failed.\n";
inline constexpr char msgsendtimedout[] = "send() timed out.\n";
inline constexpr char msgsendtofailed[] = "sendto() failed.\n";
inline constexpr char msgsendtotimedout[] = "sendto() timed out.\n";

// The relay's failures, with the system's text of the error.
inline constexpr char msgrecvfromfailed[] = "recvfrom() failed : %s.\n";
inline constexpr char msgrecvfailed[] = "recv() failed : %s.\n";
inline constexpr char msgsendtofailedtext[] = "sendto() failed : %s.\n";

// The spy file.
inline constexpr char msgspycreatefailed[] = "Unable to create spy file.\n";
inline constexpr char msgspywritefailed[] = "fflush() failed.\n";
inline constexpr char msgpcapcreatefailed[] = "Unable to create pcap file; the spy file goes on alone.\n";

// Sessions (--sessions).
inline constexpr char msgsessionopened[] = "Session opened: %s:%u.\n";
inline constexpr char msgsessionclosed[] = "Session closed: %s:%u, %lld datagrams from it, %lld to it, %s.\n";
inline constexpr char msgsessionnotopened[] = "Session not opened for %s:%u: %s.\n";
inline constexpr char msgsessionsetupfailed[] = "Unable to set up the sessions : %s.\n";
inline constexpr char msgsessionlimit[] = "Sessions: at most %d at once, as the descriptor limit allows.\n";

// The metrics endpoint (--metrics), opened before the local port is bound:
// where, and the system's text of the error.
inline constexpr char msgmetricsnotopened[] = "Metrics endpoint not opened on %s: %s.\n";

// The settings check (--check).
inline constexpr char msgchecknofile[] = "Varnok.txt: not found in the working directory; a run would use the built-in defaults.\n";
inline constexpr char msgcheckmissing[] = "Varnok.txt: %s (setting %d) has no line: the file ends before it.\n";
inline constexpr char msgcheckrepeated[] = "Varnok.txt: %s (setting %d) has no line: a run would take line %d again.\n";
inline constexpr char msgchecknotnumber[] = "Varnok.txt: line %d: %s: expected a whole number, found \"%s\".\n";
inline constexpr char msgcheckempty[] = "Varnok.txt: line %d: %s: expected a value, found an empty line.\n";
inline constexpr char msgchecknotport[] = "Varnok.txt: line %d: %s: expected a port number from 0 to 65535, found \"%s\".\n";
inline constexpr char msgchecknotaddress[] = "Varnok.txt: line %d: %s: expected an IPv4 or IPv6 address or a host name, found \"%s\": %s.\n";
inline constexpr char msgchecknotresolved[] = "Varnok.txt: line %d: %s: the name \"%s\" does not resolve: %s.\n";
inline constexpr char msgcheckheader[] = "Settings a run would use:\n";
inline constexpr char msgchecknumber[] = "  %-14s %-16d %s\n";
inline constexpr char msgchecktext[] = "  %-14s %-16s %s\n";
inline constexpr char msgcheckresolved[] = "%s \"%s\" resolves to %s.\n";
inline constexpr char msgcheckportfree[] = "Local port %u: free; a run can bind it.\n";
inline constexpr char msgcheckportany[] = "Local port 0: the system picks a free port at each run.\n";
inline constexpr char msgcheckportfailed[] = "Local port %u: bind() failed : %s.\n";
inline constexpr char msgcheckbindfree[] = "Local port %u on %s: free; a run can bind it.\n";
inline constexpr char msgcheckbindany[] = "Local port 0 on %s: the system picks a free port at each run.\n";
inline constexpr char msgcheckbindfailed[] = "Local port %u on %s: bind() failed : %s.\n";
inline constexpr char msgcheckpassed[] = "Check passed: a run would start with these settings.\n";
inline constexpr char msgcheckfailed[] = "Check failed: %d problem(s) found.\n";

// The service around a run: the working directory of --directory, and a
// run as a Windows service (--service): started from a console instead of
// by the service control manager, and the stop that manager asks for.
inline constexpr char msgdirectoryfailed[] = "Working directory not changed to \"%s\": %s.\n";
inline constexpr char msgservicenotstarted[] = "Not started by the service control manager: %s.\n";
inline constexpr char msgservicestopping[] = "Service stop requested: the relay ends.\n";

#endif
