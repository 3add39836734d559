// The service on Windows: a run under the Service Control Manager
// (--service), which is told each state: START_PENDING, RUNNING once the
// local port is bound, STOP_PENDING on a stop or a shutdown, STOPPED with
// the run's exit code. There is no notify socket and no watchdog here.
#include "service.h"

#include "serviceparts.h"

#include "../messages/messages.h"
#include "../system/system.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

enum {
    startwaitms = 30000,  // the most a start may take: a name to look up
    stopwaitms = 10000,   // the most a stop may take: the capture's records
    errortextbytes = 512,
    modulepathsize = 32768,  // the longest path Windows has
};

// The name the service is registered with; a service of its own process
// is found by the process, whatever name "sc create" gave it.
static wchar_t servicename[] = L"dgrelay";
static const char logname[] = "dgrelay.log";

// Process-wide state of the service.
// serviceline, servicerelay: the command line and the run that ServiceMain
// runs; runstatus: the run's exit status, for main.
// statushandle: where the states are reported (null: not a service);
// statuslock guards status, the state last reported, and checkpoint, the
// pending state's progress.
static const commandline *serviceline;
static int (*servicerelay)(const commandline *line);
static int runstatus = exitended;
static SERVICE_STATUS_HANDLE statushandle;
static CRITICAL_SECTION statuslock;
static SERVICE_STATUS status;
static DWORD checkpoint;

void serviceadmit(commandline *line)
{
    if (!line->service || line->kind != commandcheck)
        return;
    line->kind = commandbad;
    snprintf(line->problem, sizeof line->problem,
             "'--service' runs the relay; it takes no '--check'");
}

// Reports state, with the exit codes (a stop) and the wait hint (a pending
// state), unless the service is past it already: nothing follows STOPPED,
// and after STOP_PENDING only STOPPED. Returns 1 when it was reported.
static int report(DWORD state, DWORD exitcode, DWORD specific, DWORD waithint)
{
    EnterCriticalSection(&statuslock);
    DWORD was = status.dwCurrentState;
    int later = was != SERVICE_STOPPED &&
                (was != SERVICE_STOP_PENDING || state == SERVICE_STOPPED) &&
                (was != SERVICE_RUNNING || state != SERVICE_START_PENDING);
    if (later) {
        status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status.dwCurrentState = state;
        status.dwControlsAccepted =
            state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
        status.dwWin32ExitCode = exitcode;
        status.dwServiceSpecificExitCode = specific;
        int pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
        status.dwCheckPoint = pending ? ++checkpoint : 0;
        status.dwWaitHint = waithint;
        SetServiceStatus(statushandle, &status);
    }
    LeaveCriticalSection(&statuslock);
    return later;
}

// Reports STOPPED with the exit status of the run: 0 a stop, else the
// service's own error with that status as its code.
static void reportstopped(int exitstatus)
{
    if (exitstatus == 0)
        report(SERVICE_STOPPED, NO_ERROR, 0, 0);
    else
        report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD>(exitstatus), 0);
}

// The stop: ends the relay as the console's Ctrl-C does, the capture's
// records written first, reports STOPPED, ends the process.
static DWORD WINAPI stopmain(LPVOID unused)
{
    (void)unused;
    consoleline(msgservicestopping);
    requesttermination();
    reportstopped(exitsuccess);
    ExitProcess(exitsuccess);
}

// The controls of the Service Control Manager, on its dispatcher's
// thread, which must return to it at once: a stop or a shutdown is
// reported pending and carried out on a thread of its own.
static DWORD WINAPI oncontrol(DWORD control, DWORD type, LPVOID data, LPVOID context)
{
    (void)type;
    (void)data;
    (void)context;
    switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
        if (!report(SERVICE_STOP_PENDING, NO_ERROR, 0, stopwaitms))
            return NO_ERROR;
        HANDLE stopping = CreateThread(nullptr, 0, stopmain, nullptr, 0, nullptr);
        if (stopping == nullptr)
            stopmain(nullptr);
        CloseHandle(stopping);
        return NO_ERROR;
    }
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// Makes the program's own folder the working directory: a service starts
// in the system's folder. Returns 0 or 1.
static int enterprogramfolder(void)
{
    static wchar_t path[modulepathsize];
    DWORD length = GetModuleFileNameW(nullptr, path, modulepathsize);
    if (length == 0 || length >= modulepathsize)
        return 1;
    wchar_t *slash = wcsrchr(path, L'\\');
    if (slash == nullptr)
        return 1;
    slash[1] = L'\0';
    return SetCurrentDirectoryW(path) ? 0 : 1;
}

// The service: reports START_PENDING, works in the program's folder, or
// in --directory (a relative one from there), with the console lines in
// dgrelay.log there, runs the relay (which reports RUNNING once its port
// is bound), and reports how it ended. A --directory that cannot be
// entered is said in the log of the program's folder.
static void WINAPI servicemain(DWORD argc, LPWSTR *argv)
{
    (void)argc;
    (void)argv;
    statushandle = RegisterServiceCtrlHandlerExW(servicename, oncontrol, nullptr);
    if (statushandle == nullptr)
        return;
    report(SERVICE_START_PENDING, NO_ERROR, 0, startwaitms);
    char reason[errortextbytes];
    const char *dir = serviceline->directory;
    int entered = enterprogramfolder() == 0;
    if (entered && dir != nullptr && changedirectory(dir, reason, sizeof reason) != 0) {
        entered = 0;
        if (consoletofile(logname) == 0)
            consoleprint(msgdirectoryfailed, dir, reason);
    }
    if (entered && consoletofile(logname) == 0)
        runstatus = servicerelay(serviceline);
    reportstopped(runstatus);
}

// The system's text of error, without its line end and final full stop.
static void systemerrortext(DWORD error, char *text, int size)
{
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, 0, text, static_cast<DWORD>(size), nullptr);
    if (n == 0)
        snprintf(text, static_cast<size_t>(size), "error %lu", static_cast<unsigned long>(error));
    size_t length = strlen(text);
    while (length > 0 && strchr("\r\n .", text[length - 1]) != nullptr)
        text[--length] = '\0';
}

int servicerun(const commandline *line, int (*run)(const commandline *line))
{
    serviceline = line;
    servicerelay = run;
    InitializeCriticalSection(&statuslock);
    SERVICE_TABLE_ENTRYW table[] = {{servicename, servicemain}, {nullptr, nullptr}};
    // Returns once the service has stopped; at once when the program was
    // started from a console.
    if (!StartServiceCtrlDispatcherW(table)) {
        char text[errortextbytes];
        systemerrortext(GetLastError(), text, sizeof text);
        consoleprint(msgservicenotstarted, text);
        return exitended;
    }
    return runstatus;
}

void servicebound(void)
{
    if (statushandle != nullptr)
        report(SERVICE_RUNNING, NO_ERROR, 0, 0);
}

void serviceended(void)
{
}

int notifyopen(void)
{
    return 0;
}

void notifysend(const char *text, int length)
{
    (void)text;
    (void)length;
}

void notifyclose(void)
{
}

long long watchdogns(void)
{
    return 0;
}
