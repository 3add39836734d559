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

static const char usagetext[] =
    "Usage: dgrelay [--help | --version | --check]\n"
    "       dgrelay [--check] --sessions [--idle SECONDS] [--max-sessions N]\n"
    "               [--reuseport]\n"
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
    "  --sessions          a session per client address and port: a socket\n"
    "                      of its own to the primary, whose replies go back\n"
    "                      to that client only\n"
    "  --idle SECONDS      a session ends after SECONDS without a datagram\n"
    "                      (1 to 86400, default 60)\n"
    "  --max-sessions N    at most N sessions at once (1 to 1000000, default\n"
    "                      1024); a new one then closes a quiet one\n"
    "  --reuseport         with --sessions: other dgrelay processes may serve\n"
    "                      the same port, each client staying with one\n";

enum {
    maxidleseconds = 86400,
    maxmaxsessions = 1000000,
};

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

void parsecommand(int argc, char **argv, commandline *line)
{
    line->kind = commandrun;
    line->sessions = 0;
    line->idleseconds = defaultidleseconds;
    line->maxsessions = defaultmaxsessions;
    line->reuseport = 0;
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
                   strcmp(a, "--reuseport") == 0) {
            int *flag = strcmp(a, "--sessions") == 0    ? &line->sessions
                        : strcmp(a, "--reuseport") == 0 ? &line->reuseport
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

// Whether an address text is a dotted-decimal IPv4 address.
static int isaddresstext(const char *text)
{
    return ipv4address(text) != ~static_cast<std::uint32_t>(0) ||
           strcmp(text, "255.255.255.255") == 0;
}

// Prints what is wrong with the value of text setting i, which came from
// the file. Returns the problems printed.
static int reportvalue(int i)
{
    const char *text = settingtext(i);
    int isaddress = i == 6 || i == 8;
    if (settingsfound.line[i] == 0 ||
        (isaddress ? isaddresstext(text) : isporttext(text)))
        return 0;
    consoleprint(isaddress ? msgchecknotaddress : msgchecknotport,
                 settingsfound.line[i], settingnames[i], text);
    return 1;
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

// Binds the local port on all interfaces (shared with other processes when
// shared is nonzero) and lets it go at once, printing the outcome with the
// system's reason. Returns 0 or 1.
static int tryport(int shared)
{
    unsigned short port = portnumber(settings.localport);
    if (port == 0) {
        consoleline(msgcheckportany);
        return 0;
    }
    if (socklibstartup() != 0) {
        consoleline(msgwsastartupfailed);
        return 1;
    }
    int failed = 1;
    sockethandle s = sockopen(familyv4);
    if (s == invalidsocket) {
        consoleline(msgsocketfailed);
    } else {
        ipaddress any;
        memset(&any, 0, sizeof any);
        any.family = familyv4;
        peeraddress name;
        sockaddressof(&any, port, &name);
        failed = (shared && socksetreuseport(s) != 0) || sockattach(s, &name, attachbind);
        if (failed) {
            formatsocketerror(errortext, errortextsize);
            consoleprint(msgcheckportfailed, port, errortext);
        } else {
            consoleprint(msgcheckportfree, port);
        }
        sockclose(s);
    }
    socklibcleanup();
    return failed;
}

int runcheck(int sharedport)
{
    loadsettingsquietly();
    int problems = 0;
    if (!settingsfound.filefound) {
        consoleline(msgchecknofile);
        problems++;
    } else {
        for (int i = 0; i < settingcount; i++)
            problems += reportreading(i);
        for (int i = numbersettings; i < settingcount; i++)
            problems += reportvalue(i);
    }
    reportsettings();
    int unreadable = problems;
    problems += tryport(sharedport);
    // The destinations as a run looks them up, once their texts read well.
    if (unreadable == 0 && resolvedestinations(nullptr) != 0)
        problems++;
    else
        problems += checkdestinations();
    if (problems > 0) {
        consoleprint(msgcheckfailed, problems);
        return exitended;
    }
    consoleline(msgcheckpassed);
    return exitsuccess;
}
