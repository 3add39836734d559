// The program with its built-in settings: no settings file, the fixed ports
// 27254 (local), 27255 (primary) and 27256 (secondary) on 127.0.0.1. These
// ports are shared by every build, so this test never runs beside another
// run of itself.
#include "e2efixture.h"

#include <string>

using namespace e2e;

namespace {

const int defaultlocalport = 27254;
const int defaultprimaryport = 27255;
const int defaultsecondaryport = 27256;

// The fixture with peers on the built-in destination ports, taken only once
// the lock is held.
class builtindefaults : public relaytest {
protected:
    fixedportslock lock;
    udppeer fixedprimary{defaultprimaryport};
    udppeer fixedsecondary{defaultsecondaryport};
};

}  // namespace

TEST_F(builtindefaults, waitsthenrelaysandendsonalongdatagram)
{
    ASSERT_GE(lock.fd, 0) << "cannot open the lock file of the fixed ports";
    ASSERT_GT(fixedprimary.port, 0) << "UDP port 27255 on 127.0.0.1 is taken";
    ASSERT_GT(fixedsecondary.port, 0) << "UDP port 27256 on 127.0.0.1 is taken";
    ASSERT_TRUE(waitforfreeport(defaultlocalport, portreleaselimit)) << "UDP port 27254 is taken";
    ASSERT_NO_FATAL_FAILURE(startrelay(defaultlocalport));
    const std::string notfound = "Configuration file not found.\n";
    const std::string timedout = "select() timed out.\n";
    EXPECT_EQ(console(), notfound) << "the file is looked for before the port is bound";

    // The driver reports every 10 seconds that no client came.
    ASSERT_TRUE(waitforconsole(timedout, milliseconds(25000)));
    std::string waited = console();
    ASSERT_EQ(waited.compare(0, notfound.size(), notfound), 0) << waited;
    for (std::size_t at = notfound.size(); at < waited.size(); at += timedout.size())
        ASSERT_EQ(waited.compare(at, timedout.size(), timedout), 0) << waited;

    udppeer client;
    bytes request = textbytes("to the defaults");
    ASSERT_TRUE(client.sendto(defaultlocalport, request));
    std::optional<datagram> first = fixedprimary.receive();
    std::optional<datagram> second = fixedsecondary.receive();
    ASSERT_TRUE(first) << "nothing reached 127.0.0.1:27255";
    ASSERT_TRUE(second) << "nothing reached 127.0.0.1:27256";
    EXPECT_EQ(first->payload, request);
    EXPECT_EQ(second->payload, request);
    EXPECT_LE(first->kerneltimens, second->kerneltimens)
        << "the secondary got its copy before the primary";

    bytes answer = textbytes("from the primary");
    ASSERT_TRUE(fixedprimary.reply(answer));
    std::optional<datagram> got = client.receive();
    ASSERT_TRUE(got) << "the reply did not reach the client";
    EXPECT_EQ(got->payload, answer);
    EXPECT_EQ(got->sourceport, defaultlocalport);

    // A second client datagram is no second connection.
    bytes again = textbytes("again");
    ASSERT_TRUE(client.sendto(defaultlocalport, again));
    ASSERT_TRUE(first = fixedprimary.receive());
    EXPECT_EQ(first->payload, again);
    ASSERT_TRUE(fixedsecondary.receive());
    EXPECT_EQ(console(), waited + "Accepted connection.\n");

    ASSERT_TRUE(client.sendto(defaultlocalport, patternbytes(largestdatagram + 1, 3)));
    ASSERT_NO_FATAL_FAILURE(expectexitone());
    std::string text = console();
    ASSERT_EQ(text.compare(0, waited.size(), waited), 0) << text;
    EXPECT_TRUE(linesmatch(text.substr(waited.size()),
                           {"Accepted connection.", "recvfrom() failed : %s.",
                            "Error while communicating with the client."}))
        << text;
    EXPECT_FALSE(fixedprimary.pending()) << "the long datagram reached the primary";
    EXPECT_FALSE(fixedsecondary.pending()) << "the long datagram reached the secondary";
}
