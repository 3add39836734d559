// The command line: what each list of arguments asks for.
#include "command/command.h"
#include "sessions/sessions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct argumentcase {
    const char *name;
    std::vector<std::string> arguments;  // after the program's name
    commandkind kind;
    int sessions, idleseconds, maxsessions, reuseport;
    const char *problem;  // what a refused line says was wrong
    const char *bind = nullptr;  // the address of --bind; null: none
};

void PrintTo(const argumentcase &c, std::ostream *os)
{
    *os << c.name;
}

class commandcases : public testing::TestWithParam<argumentcase> {};

const int idle = defaultidleseconds;
const int most = defaultmaxsessions;

INSTANTIATE_TEST_SUITE_P(
    arguments, commandcases,
    testing::Values(
        argumentcase{"none", {}, commandrun, 0, idle, most, 0, ""},
        argumentcase{"help", {"--help"}, commandhelp, 0, idle, most, 0, ""},
        argumentcase{"shorthelp", {"-h"}, commandhelp, 0, idle, most, 0, ""},
        argumentcase{"version", {"--version"}, commandversion, 0, idle, most, 0, ""},
        argumentcase{"check", {"--check"}, commandcheck, 0, idle, most, 0, ""},
        argumentcase{"helpwithmore", {"--help", "--check"}, commandbad, 0, idle, most, 0, "'--help' takes no other argument"},
        argumentcase{"unknown", {"--bogus"}, commandbad, 0, idle, most, 0, "unknown option '--bogus'"},
        argumentcase{"positional", {"Varnok.txt"}, commandbad, 0, idle, most, 0, "unexpected argument 'Varnok.txt'"},
        argumentcase{"sessions", {"--sessions"}, commandrun, 1, idle, most, 0, ""},
        argumentcase{"allsessionoptions",
                     {"--sessions", "--idle", "5", "--max-sessions", "7", "--reuseport"},
                     commandrun, 1, 5, 7, 1, ""},
        argumentcase{"checksessions", {"--check", "--sessions", "--idle", "9"},
                     commandcheck, 1, 9, most, 0, ""},
        argumentcase{"idlewithoutsessions", {"--idle", "5"}, commandbad, 0, 5, most, 0, "'--idle' needs '--sessions'"},
        argumentcase{"reuseportalone", {"--reuseport"}, commandbad, 0, idle, most, 1, "'--reuseport' needs '--sessions'"},
        argumentcase{"idlezero", {"--sessions", "--idle", "0"}, commandbad, 1, idle, most, 0, "'--idle' takes a whole number from 1 to 86400, not '0'"},
        argumentcase{"idlenegative", {"--sessions", "--idle", "-5"}, commandbad, 1, idle, most, 0, "'--idle' takes a whole number from 1 to 86400, not '-5'"},
        argumentcase{"idletoolong", {"--sessions", "--idle", "86401"}, commandbad, 1, idle, most, 0, "'--idle' takes a whole number from 1 to 86400, not '86401'"},
        argumentcase{"idlenotanumber", {"--sessions", "--idle", "5s"}, commandbad, 1, idle, most, 0, "'--idle' takes a whole number from 1 to 86400, not '5s'"},
        argumentcase{"idlemissing", {"--sessions", "--idle"}, commandbad, 1, idle, most, 0, "'--idle' needs a value"},
        argumentcase{"maxsessionshuge", {"--sessions", "--max-sessions", "99999999999"},
                     commandbad, 1, idle, most, 0, "'--max-sessions' takes a whole number from 1 to 1000000, not '99999999999'"},
        argumentcase{"sessionstwice", {"--sessions", "--sessions"}, commandbad, 1, idle, most, 0, "'--sessions' is given twice"},
        // --bind takes an IPv4 or IPv6 address, alone or with the other
        // options, and never a host name or a malformed address.
        argumentcase{"bindipv4", {"--bind", "192.0.2.1"}, commandrun, 0, idle, most, 0, "", "192.0.2.1"},
        argumentcase{"bindany6", {"--bind", "::"}, commandrun, 0, idle, most, 0, "", "::"},
        argumentcase{"bindbrackets", {"--bind", "[::1]"}, commandrun, 0, idle, most, 0, "", "[::1]"},
        argumentcase{"checkbind", {"--bind", "::1", "--check"}, commandcheck, 0, idle, most, 0, "", "::1"},
        argumentcase{"bindsessionsreuseport",
                     {"--sessions", "--bind", "127.0.0.1", "--reuseport", "--idle", "3"},
                     commandrun, 1, 3, most, 1, "", "127.0.0.1"},
        argumentcase{"bindmissing", {"--bind"}, commandbad, 0, idle, most, 0, "'--bind' needs a value"},
        argumentcase{"bindtwice", {"--bind", "::", "--bind", "::"}, commandbad, 0, idle, most, 0, "'--bind' is given twice"},
        argumentcase{"bindname", {"--bind", "localhost"}, commandbad, 0, idle, most, 0,
                     "'--bind' takes an IPv4 or IPv6 address, not 'localhost': host names are not looked up here"},
        argumentcase{"bindunconvertible", {"--bind", "127.0.0.1.5"}, commandbad, 0, idle, most, 0,
                     "'--bind' takes an IPv4 or IPv6 address, not '127.0.0.1.5': it has more than four numbers"},
        argumentcase{"bindunclosed", {"--bind", "[::1"}, commandbad, 0, idle, most, 0,
                     "'--bind' takes an IPv4 or IPv6 address, not '[::1': the bracket is not closed"},
        argumentcase{"bindoption", {"--bind", "--sessions"}, commandbad, 0, idle, most, 0,
                     "'--bind' takes an IPv4 or IPv6 address, not '--sessions': host names are not looked up here"}),
    [](const testing::TestParamInfo<argumentcase> &info) { return info.param.name; });

TEST_P(commandcases, askforwhatthecommandlinesays)
{
    const argumentcase &c = GetParam();
    std::vector<std::string> words = {"dgrelay"};
    words.insert(words.end(), c.arguments.begin(), c.arguments.end());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    commandline line;
    parsecommand(static_cast<int>(words.size()), argv.data(), &line);
    EXPECT_EQ(line.kind, c.kind);
    if (c.kind == commandbad) {
        EXPECT_STREQ(line.problem, c.problem);
        return;
    }
    EXPECT_EQ(line.sessions, c.sessions);
    EXPECT_EQ(line.idleseconds, c.idleseconds);
    EXPECT_EQ(line.maxsessions, c.maxsessions);
    EXPECT_EQ(line.reuseport, c.reuseport);
    EXPECT_STREQ(line.bindaddress, c.bind);
}

}  // namespace
