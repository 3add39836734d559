// The command line and the settings check.
#include "command.h"

#include "../messages/messages.h"
#include "../net/net.h"
#include "../relay/relay.h"
#include "../sessions/sessions.h"
#include "../settings/settings.h"
#include "../system/system.h"

#include <cstring>

#ifndef DGRELAY_VERSION
#define DGRELAY_VERSION "unknown"
#endif

enum {
    sourcetextsize = 32,  // "line N" or "built-in default"
    numbersettings = 5,   // the first five settings are numbers
};

// The local address without --bind: all IPv4 interfaces.
static const char anyipv4text[] = "0.0.0.0";

static const char usagetext[] =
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

enum {
    maxidleseconds = 86400,
    maxmaxsessions = 1000000,
    maxstatsseconds = 86400,
    metricstextsize = 96,  // an address and port of --metrics, as text
};

// The address of --metrics without one: the loopback address, so that the
// counters are not served to the network unless asked for.
static const char metricsdefaultaddress[] = "127.0.0.1";

// The whole number of text, if it is only digits and within 1 to most.
// Returns 1 and sets *value, or 0.
static int optionnumber(const char *text, int most, int *value)
{
    if (text == nullptr || text[0] == '\0' ||
        strspn(text, "0123456789") != strlen(text) || strlen(text) > 9)
        return 0;
    int n = 0;
    if (!parseint32(text, &n) || n < 1 || n > most)
        return 0;
    *value = n;
    return 1;
}

// Refuses the line: *line becomes commandbad with the problem, formatted
// from format and the option (and, for a value, the range and the value).
static void refuse(commandline *line, const char *format, const char *option,
                   int most, const char *value)
{
    line->kind = commandbad;
    if (value != nullptr)
        snprintf(line->problem, sizeof line->problem, format, option, most,
                 value);
    else
        snprintf(line->problem, sizeof line->problem, format, option);
}

// Whether text is an address --bind takes: an IPv4 or an IPv6 address,
// never a host name. Refuses the line with the reason when it is not.
static int isbindaddress(const char *text, commandline *line)
{
    destination address;
    char reason[reasonsize];
    if (sockresolve(text, "0", 1, &address, reason) == resolvedfine)
        return 1;
    line->kind = commandbad;
    snprintf(line->problem, sizeof line->problem,
             "'--bind' takes an IPv4 or IPv6 address, not '%s': %s", text, reason);
    return 0;
}

// Reads the value of --metrics, [ADDRESS:]PORT (an IPv6 address in
// brackets), into line->metricsendpoint: a port from 1 to 65535, on an IPv4
// or IPv6 address (never a host name). Refuses the line with the reason
// when it is not such a value. Returns 1 or 0.
static int ismetricsendpoint(const char *text, commandline *line)
{
    char address[metricstextsize];
    snprintf(address, sizeof address, "%s", metricsdefaultaddress);
    const char *port = text;
    const char *colon = strrchr(text, ':');
    const char *bracket = strrchr(text, ']');
    char reason[reasonsize];
    snprintf(reason, sizeof reason, "the port is a whole number from 1 to 65535");
    int fits = 1;
    // A colon after the address (not one inside an IPv6 address's
    // brackets) ends it; ":PORT" keeps the default address.
    if (colon != nullptr && (bracket == nullptr || colon > bracket)) {
        size_t length = static_cast<size_t>(colon - text);
        fits = length < sizeof address;
        if (fits && length > 0) {
            memcpy(address, text, length);
            address[length] = '\0';
        }
        port = colon + 1;
        if (!fits)
            snprintf(reason, sizeof reason, "the address is too long");
    }
    int number = 0;
    if (fits && optionnumber(port, 65535, &number) &&
        sockresolve(address, port, 1, &line->metricsendpoint, reason) == resolvedfine)
        return 1;
    line->kind = commandbad;
    snprintf(line->problem, sizeof line->problem,
             "'--metrics' takes [ADDRESS:]PORT, a port on an IPv4 or IPv6 address, "
             "not '%s': %s",
             text, reason);
    return 0;
}

void parsecommand(int argc, char **argv, commandline *line)
{
    line->kind = commandrun;
    line->sessions = 0;
    line->idleseconds = defaultidleseconds;
    line->maxsessions = defaultmaxsessions;
    line->reuseport = 0;
    line->bindaddress = nullptr;
    line->metrics = 0;
    line->metricsendpoint.count = 0;
    line->statsseconds = 0;
    line->service = 0;
    line->directory = nullptr;
    line->problem[0] = '\0';
    // The first option that shapes the sessions, for the line that says it
    // needs --sessions.
    const char *sessionoption = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        int alone = argc == 2;
        int help = strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0;
        int version = strcmp(a, "--version") == 0 || strcmp(a, "-V") == 0;
        if (help || version) {
            if (!alone) {
                refuse(line, "'%s' takes no other argument", a, 0, nullptr);
                return;
            }
            line->kind = help ? commandhelp : commandversion;
        } else if (strcmp(a, "--check") == 0 || strcmp(a, "--sessions") == 0 ||
                   strcmp(a, "--reuseport") == 0 || strcmp(a, "--service") == 0) {
            int *flag = strcmp(a, "--sessions") == 0    ? &line->sessions
                        : strcmp(a, "--reuseport") == 0 ? &line->reuseport
                        : strcmp(a, "--service") == 0   ? &line->service
                                                        : nullptr;
            if (flag != nullptr ? *flag : line->kind == commandcheck) {
                refuse(line, "'%s' is given twice", a, 0, nullptr);
                return;
            }
            if (flag != nullptr)
                *flag = 1;
            else
                line->kind = commandcheck;
            if (flag == &line->reuseport && sessionoption == nullptr)
                sessionoption = a;
        } else if (strcmp(a, "--stats") == 0) {
            if (line->statsseconds != 0) {
                refuse(line, "'%s' is given twice", a, 0, nullptr);
                return;
            }
            if (i + 1 >= argc) {
                refuse(line, "'%s' needs a value", a, 0, nullptr);
                return;
            }
            if (!optionnumber(argv[i + 1], maxstatsseconds, &line->statsseconds)) {
                refuse(line, "'%s' takes a whole number from 1 to %d, not '%s'", a,
                       maxstatsseconds, argv[i + 1]);
                return;
            }
            i++;
        } else if (strcmp(a, "--metrics") == 0 || strcmp(a, "--directory") == 0) {
            int metrics = strcmp(a, "--metrics") == 0;
            if (metrics ? line->metrics != 0 : line->directory != nullptr) {
                refuse(line, "'%s' is given twice", a, 0, nullptr);
                return;
            }
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                refuse(line, "'%s' needs a value", a, 0, nullptr);
                return;
            }
            if (metrics) {
                if (!ismetricsendpoint(argv[i + 1], line))
                    return;
                line->metrics = 1;
            } else {
                line->directory = argv[i + 1];
            }
            i++;
        } else if (strcmp(a, "--idle") == 0 || strcmp(a, "--max-sessions") == 0) {
            int idle = strcmp(a, "--idle") == 0;
            int most = idle ? maxidleseconds : maxmaxsessions;
            if (i + 1 >= argc) {
                refuse(line, "'%s' needs a value", a, 0, nullptr);
                return;
            }
            if (!optionnumber(argv[i + 1], most,
                              idle ? &line->idleseconds : &line->maxsessions)) {
                refuse(line, "'%s' takes a whole number from 1 to %d, not '%s'",
                       a, most, argv[i + 1]);
                return;
            }
            i++;
            if (sessionoption == nullptr)
                sessionoption = a;
        } else if (strcmp(a, "--bind") == 0) {
            if (line->bindaddress != nullptr) {
                refuse(line, "'%s' is given twice", a, 0, nullptr);
                return;
            }
            if (i + 1 >= argc) {
                refuse(line, "'%s' needs a value", a, 0, nullptr);
                return;
            }
            if (!isbindaddress(argv[i + 1], line))
                return;
            line->bindaddress = argv[++i];
        } else if (a[0] == '-') {
            refuse(line, "unknown option '%s'", a, 0, nullptr);
            return;
        } else {
            refuse(line, "unexpected argument '%s'", a, 0, nullptr);
            return;
        }
    }
    // The session options mean nothing without sessions.
    if (sessionoption != nullptr && !line->sessions)
        refuse(line, "'%s' needs '--sessions'", sessionoption, 0, nullptr);
}

void printusage(FILE *to)
{
    fputs(usagetext, to);
    fflush(to);
}

void printproblem(const commandline *line)
{
    fprintf(stderr, "dgrelay: %s\nTry 'dgrelay --help' for more information.\n",
            line->problem);
    fflush(stderr);
}

void printversion(void)
{
    consoleline("dgrelay " DGRELAY_VERSION "\n");
}

// The text of a setting's value, as a run would use it.
static const char *settingtext(int i)
{
    const char *texts[] = {settings.localport, settings.primaryaddr,
                           settings.primaryport, settings.secondaryaddr,
                           settings.secondaryport};
    return texts[i - numbersettings];
}

static int settingnumber(int i)
{
    const int numbers[] = {settings.noreply, settings.nosecondary,
                           settings.usespyfile, settings.rawspyfile,
                           settings.timeoutms};
    return numbers[i];
}

// Prints what reading the file found wrong with setting i (0 to
// settingcount - 1). Returns the problems printed.
static int reportreading(int i)
{
    int problems = 0;
    const char *name = settingnames[i];
    int found = settingsfound.problems[i];
    int line = settingsfound.line[i];
    int badline = settingsfound.badline[i];
    if (found & problemmissing) {
        if (line > 0)
            consoleprint(msgcheckrepeated, name, i + 1, line);
        else
            consoleprint(msgcheckmissing, name, i + 1);
        problems++;
    }
    // A line that did not parse and was no missing one: numbers want digits,
    // texts a word.
    if ((found & problemunparsable) && !(found & problemmissing)) {
        if (i < numbersettings)
            consoleprint(msgchecknotnumber, badline, name, settingsfound.badtext[i]);
        else
            consoleprint(msgcheckempty, badline, name);
        problems++;
    }
    return problems;
}

// Whether a port text is one a run takes as it reads: only digits, for 0 to
// 65535.
static int isporttext(const char *text)
{
    int value = -1;
    return text[0] != '\0' && strspn(text, "0123456789") == strlen(text) &&
           parseint32(text, &value) && value <= 65535;
}

// Prints what is wrong with the value of port setting i, which came from
// the file. Returns the problems printed.
static int reportport(int i)
{
    const char *text = settingtext(i);
    if (settingsfound.line[i] == 0 || isporttext(text))
        return 0;
    consoleprint(msgchecknotport, settingsfound.line[i], settingnames[i], text);
    return 1;
}

// The host names among the address settings, for the lines that say what
// each resolved to: namedprimary, namedsecondary.
static int namedprimary;
static int namedsecondary;

// Whether text is an address itself, which is not looked up.
static int isliteraltext(const char *text)
{
    destination address;
    char reason[reasonsize];
    return sockresolve(text, "0", 1, &address, reason) == resolvedfine;
}

// Looks up the address setting i (primaryaddrplace or secondaryaddrplace)
// as a run would, into *into (no address when it fails), and sets *named
// when it is a host name that resolved. A secondary that is switched off
// is not looked up, as a run does not. Prints why the text is no address,
// or why the name does not resolve. Returns the problems printed.
static int reportaddress(int i, destination *into, int *named)
{
    into->count = 0;
    *named = 0;
    if (i == secondaryaddrplace && settings.nosecondary != 0)
        return 0;
    const char *text = settingtext(i);
    char reason[reasonsize];
    int result = sockresolve(text, settingtext(i + 1), 0, into, reason);
    if (result == resolvedfine) {
        *named = !isliteraltext(text);
        return 0;
    }
    into->count = 0;
    consoleprint(result == resolvemalformed ? msgchecknotaddress : msgchecknotresolved,
                 settingsfound.line[i], settingnames[i], text, reason);
    return 1;
}

// Prints the addresses the address setting i, a host name, resolved to.
static void reportresolved(int i, const destination *d)
{
    char list[maxresolved * (addresstextsize + 2)];
    size_t used = 0;
    list[0] = '\0';
    for (int k = 0; k < d->count; k++) {
        ipaddress address;
        unsigned short port = 0;
        char text[addresstextsize];
        if (sockaddressparts(&d->addresses[k], &address, &port) != 0)
            continue;
        sockaddresstext(&address, text, sizeof text);
        int n = snprintf(list + used, sizeof list - used, "%s%s", used > 0 ? ", " : "", text);
        if (n > 0)
            used = used + static_cast<size_t>(n) < sizeof list ? used + static_cast<size_t>(n)
                                                              : sizeof list - 1;
    }
    consoleprint(msgcheckresolved, settingnames[i], settingtext(i), list);
}

// Prints the settings a run would use, each with where it came from.
static void reportsettings(void)
{
    consoleline(msgcheckheader);
    for (int i = 0; i < settingcount; i++) {
        char source[sourcetextsize];
        if (settingsfound.line[i] > 0)
            snprintf(source, sizeof source, "line %d", settingsfound.line[i]);
        else
            snprintf(source, sizeof source, "built-in default");
        if (i < numbersettings)
            consoleprint(msgchecknumber, settingnames[i], settingnumber(i), source);
        else
            consoleprint(msgchecktext, settingnames[i], settingtext(i), source);
    }
}

// Binds the local port on bindtext (null: all IPv4 interfaces), shared with
// other processes when shared is nonzero, as a run would bind it, and lets
// it go at once, printing the outcome with the system's reason. Fills
// localbind. Returns 0 or 1.
static int tryport(int shared, const char *bindtext)
{
    unsigned short port = portnumber(settings.localport);
    char reason[reasonsize];
    // The command line has read bindtext already; only a zone's interface
    // that went away since can fail it here.
    if (sockresolve(bindtext != nullptr ? bindtext : anyipv4text, settings.localport, 1,
                    &localbind, reason) != resolvedfine) {
        consoleprint(msgaddressmalformed, "--bind", bindtext, reason);
        return 1;
    }
    // Port 0 on all interfaces always binds; on one address, trying it
    // tells whether that address is this host's.
    if (port == 0 && bindtext == nullptr) {
        consoleline(msgcheckportany);
        return 0;
    }
    ipaddress address;
    unsigned short ignored = 0;
    char where[addresstextsize];
    sockaddressparts(&localbind.addresses[0], &address, &ignored);
    sockaddresstext(&address, where, sizeof where);
    if (socklibstartup() != 0) {
        consoleline(msgwsastartupfailed);
        return 1;
    }
    int failed = 1;
    sockethandle s = sockopen(address.family);
    if (s == invalidsocket) {
        consoleline(msgsocketfailed);
    } else {
        // The IPv6 any-address serves IPv4 clients too, as in a run.
        static const ipaddress anyv6 = {familyv6, {0}, 0};
        failed = (sameaddress(&address, &anyv6) && socksetdualstack(s) != 0) ||
                 (shared && socksetreuseport(s) != 0) ||
                 sockattach(s, &localbind.addresses[0], attachbind) != 0;
        if (failed)
            formatsocketerror(errortext, errortextsize);
        if (bindtext == nullptr && failed)
            consoleprint(msgcheckportfailed, port, errortext);
        else if (bindtext == nullptr)
            consoleprint(msgcheckportfree, port);
        else if (failed)
            consoleprint(msgcheckbindfailed, port, where, errortext);
        else if (port == 0)
            consoleprint(msgcheckbindany, where);
        else
            consoleprint(msgcheckbindfree, port, where);
        sockclose(s);
    }
    socklibcleanup();
    return failed;
}

int runcheck(int sharedport, const char *bindtext)
{
    loadsettingsquietly();
    int problems = 0;
    if (!settingsfound.filefound) {
        consoleline(msgchecknofile);
        problems++;
    } else {
        for (int i = 0; i < settingcount; i++)
            problems += reportreading(i);
    }
    // The addresses are looked up whether they came from the file or not:
    // the destinations' check needs them.
    for (int i = numbersettings; i < settingcount; i++) {
        if (i == primaryaddrplace)
            problems += reportaddress(i, &primarydest, &namedprimary);
        else if (i == secondaryaddrplace)
            problems += reportaddress(i, &secondarydest, &namedsecondary);
        else if (settingsfound.filefound)
            problems += reportport(i);
    }
    reportsettings();
    if (namedprimary)
        reportresolved(primaryaddrplace, &primarydest);
    if (namedsecondary)
        reportresolved(secondaryaddrplace, &secondarydest);
    problems += tryport(sharedport, bindtext);
    problems += checkdestinations();
    if (problems > 0) {
        consoleprint(msgcheckfailed, problems);
        return exitended;
    }
    consoleline(msgcheckpassed);
    return exitsuccess;
}
