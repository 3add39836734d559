// The program with its built-in settings: no settings file, the fixed ports
// 27254 (local), 27255 (primary) and 27256 (secondary) on 127.0.0.1. These
// ports are shared by every build, so this test never runs beside another
// run of itself.
#include "relayfixture.h"

#include <string>

using namespace e2e;

TEST_F(builtindefaults, waitsrelaysandendswhentheprimaryhasgone)
{
    ASSERT_NO_FATAL_FAILURE(startrelay());
    EXPECT_EQ(console(), notfound) << "the file is looked for before the port is bound";

    // The driver reports every 10 seconds that no client came.
    ASSERT_TRUE(waitforconsole(timedout, milliseconds(25000)));
    std::string waited = console();
    ASSERT_EQ(waited.compare(0, notfound.size(), notfound), 0) << waited;
    for (std::size_t at = notfound.size(); at < waited.size(); at += timedout.size())
        ASSERT_EQ(waited.compare(at, timedout.size(), timedout), 0) << waited;

    udppeer client;
    bytes request = textbytes("to the defaults");
    ASSERT_TRUE(client.sendto(fixedlocalport, request));
    std::optional<datagram> first = primary.receive();
    std::optional<datagram> second = secondary.receive();
    ASSERT_TRUE(first) << "nothing reached 127.0.0.1:27255";
    ASSERT_TRUE(second) << "nothing reached 127.0.0.1:27256";
    EXPECT_EQ(first->payload, request);
    EXPECT_EQ(second->payload, request);
    EXPECT_LE(first->kerneltimens, second->kerneltimens)
        << "the secondary got its copy before the primary";

    bytes answer = textbytes("from the primary");
    ASSERT_TRUE(primary.reply(answer));
    std::optional<datagram> got = client.receive();
    ASSERT_TRUE(got) << "the reply did not reach the client";
    EXPECT_EQ(got->payload, answer);
    EXPECT_EQ(got->sourceport, fixedlocalport);

    // A second client datagram is no second connection.
    bytes again = textbytes("again");
    ASSERT_TRUE(client.sendto(fixedlocalport, again));
    ASSERT_TRUE(first = primary.receive());
    EXPECT_EQ(first->payload, again);
    ASSERT_TRUE(secondary.receive());
    EXPECT_EQ(console(), waited + accepted);

    // A datagram longer than 2048 bytes is relayed like any other.
    bytes longer = patternbytes(largestdatagram + 1, 3);
    ASSERT_TRUE(client.sendto(fixedlocalport, longer));
    ASSERT_TRUE(first = primary.receive());
    EXPECT_EQ(first->payload, longer) << hexdump(first->payload);
    ASSERT_TRUE(second = secondary.receive());
    EXPECT_EQ(second->payload, longer) << hexdump(second->payload);
    EXPECT_EQ(console(), waited + accepted);

    ASSERT_NO_FATAL_FAILURE(endrun(client, withcopy));
    if (IsSkipped())
        return;
    EXPECT_EQ(console(), waited + accepted + primaryrefused + clienterror);
    EXPECT_FALSE(secondary.pending()) << "the secondary got more than the datagrams";
}
ENDSBYITSELF(builtindefaults, waitsrelaysandendswhentheprimaryhasgone);
