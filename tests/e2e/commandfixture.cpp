// The program started with arguments.
#include "commandfixture.h"

#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace e2e {

namespace {

using clock = std::chrono::steady_clock;

// How often a run is looked at: often enough to see a relay that binds
// the port, which it then holds until it is killed.
const milliseconds watchstep(2);

}  // namespace

void commandtest::runcommandline(const std::vector<std::string> &arguments)
{
    options.arguments = arguments;
    ASSERT_NO_FATAL_FAILURE(launchrelay());
    auto deadline = clock::now() + exitlimit;
    while (running() && clock::now() < deadline) {
        portseen = portseen || udpportlisted(localport);
        std::this_thread::sleep_for(watchstep);
    }
    ASSERT_TRUE(waitforend(milliseconds(0)))
        << "the program did not end by itself within " << exitlimit.count() << " ms";
}

std::string commandtest::output() const
{
    return console();
}

std::string commandtest::errors() const
{
    return unixlines(readfile(errorpath));
}

int commandtest::exitcode() const
{
    return exitstatus != -1 && WIFEXITED(exitstatus) ? WEXITSTATUS(exitstatus) : -1;
}

void expectlines(const std::string &text, const std::vector<std::string> &patterns,
                 const char *what)
{
    std::string whole;
    bool exact = true;
    for (const std::string &p : patterns) {
        whole += p;
        exact = exact && p.find("%s") == std::string::npos;
    }
    if (exact) {
        EXPECT_EQ(text, whole) << what;
    } else {
        EXPECT_TRUE(linesmatch(text, patterns)) << what << ":\n" << text << "expected:\n" << whole;
    }
}

}  // namespace e2e
