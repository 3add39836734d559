// The session table: its hash, lookups through collision chains and their
// backward-shift deletion, the list by last datagram, the choice of the
// session to close when full, and the seed's part in where a key lands.
#include "sessions/sessions.h"
#include "sessions/table.h"
#include "system/system.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace {

// The IPv4 address whose 4 bytes in memory (network order) are those of
// the number inmemory as this host stores it.
ipaddress ipv4of(std::uint32_t inmemory)
{
    ipaddress a{};
    a.family = familyv4;
    memcpy(a.bytes, &inmemory, sizeof inmemory);
    return a;
}

// An IPv6 address of the 16 bytes, with scope.
ipaddress ipv6of(const std::vector<unsigned char> &bytes, std::uint32_t scope = 0)
{
    ipaddress a{};
    a.family = familyv6;
    memcpy(a.bytes, bytes.data(), sizeof a.bytes);
    a.scope = scope;
    return a;
}

// A client's key.
struct clientkey {
    ipaddress address;
    unsigned short port;

    clientkey(const ipaddress &a, unsigned short p) : address(a), port(p) {}
    // An IPv4 client, as ipv4of reads inmemory.
    clientkey(std::uint32_t inmemory, unsigned short p) : address(ipv4of(inmemory)), port(p) {}
};

bool operator<(const clientkey &a, const clientkey &b)
{
    if (a.address.family != b.address.family)
        return a.address.family < b.address.family;
    int bytes = memcmp(a.address.bytes, b.address.bytes, sizeof a.address.bytes);
    if (bytes != 0)
        return bytes < 0;
    if (a.address.scope != b.address.scope)
        return a.address.scope < b.address.scope;
    return a.port < b.port;
}

// A seed of 16 bytes all equal to fill.
std::vector<unsigned char> seedof(unsigned char fill)
{
    return std::vector<unsigned char>(tableseedsize, fill);
}

// The table opened for each case, given back after it.
class tablecase : public testing::Test {
protected:
    void TearDown() override { tableclose(); }

    // A new table, after giving back the one before.
    static void opentable(int count, unsigned char fill = 1)
    {
        tableclose();
        ASSERT_EQ(tableopen(count, seedof(fill).data()), 0);
    }

    // count keys of address from its port first on whose first slot is
    // home.
    static std::vector<clientkey> collide(unsigned int home, int count,
                                          std::uint32_t inmemory, unsigned short first)
    {
        std::vector<clientkey> keys;
        const ipaddress address = ipv4of(inmemory);
        for (unsigned int port = first; port < 65536 && static_cast<int>(keys.size()) < count;
             port++)
            if (slotof(&address, static_cast<unsigned short>(port)) == home)
                keys.push_back({address, static_cast<unsigned short>(port)});
        EXPECT_EQ(static_cast<int>(keys.size()), count) << "too few keys for slot " << home;
        return keys;
    }

    // Opens a session for each key, at its index in ms; the sessions.
    static std::vector<int> take(const std::vector<clientkey> &keys)
    {
        std::vector<int> taken;
        for (const clientkey &k : keys)
            taken.push_back(takesession(&k.address, k.port, static_cast<long long>(taken.size())));
        return taken;
    }

    // The open sessions oldest first, after checking that the list reads
    // the same backwards and holds opencount sessions.
    static std::vector<int> byage()
    {
        std::vector<int> forward, backward;
        for (int s = oldest; s != nosession && forward.size() <= static_cast<size_t>(capacity);
             s = table[s].newer)
            forward.push_back(s);
        for (int s = newest; s != nosession && backward.size() <= static_cast<size_t>(capacity);
             s = table[s].older)
            backward.insert(backward.begin(), s);
        EXPECT_EQ(forward, backward);
        EXPECT_EQ(static_cast<int>(forward.size()), opencount);
        return forward;
    }
};

struct hashcase {
    int length;  // of the message 0, 1, 2, ...
    std::uint64_t siphash24, siphash13;
};

// The reference key 0, 1, ..., 15; lengths around the 8-byte block.
TEST_F(tablecase, siphashgivesthereferencevalues)
{
    const hashcase cases[] = {
        {0, 0x726fdb47dd0e0e31ULL, 0xabac0158050fc4dcULL},
        {1, 0x74f839c593dc67fdULL, 0xc9f49bf37d57ca93ULL},
        {6, 0xcbc9466e58fee3ceULL, 0xc50d2b50c59f22a7ULL},
        {7, 0xab0200f58b01d137ULL, 0xd3927d989bb11140ULL},
        {8, 0x93f5f5799a932462ULL, 0x369095118d299a8eULL},
        {15, 0xa129ca6149be45e5ULL, 0xd320d86d2a519956ULL},
        {16, 0x3f2acc7f57c29bdbULL, 0xcc4fdd1a7d908b66ULL},
    };
    unsigned char key[16], message[16];
    for (int i = 0; i < 16; i++)
        key[i] = message[i] = static_cast<unsigned char>(i);
    for (const hashcase &c : cases) {
        EXPECT_EQ(siphash(key, message, c.length, 2, 4), c.siphash24) << "length " << c.length;
        EXPECT_EQ(siphash(key, message, c.length, 1, 3), c.siphash13) << "length " << c.length;
    }
}

// Keys that differ in one part only, the extremes among them: each finds
// its own session, and the keys next to them find none.
TEST_F(tablecase, findseachkeyandnoneother)
{
    opentable(16);
    const std::vector<clientkey> keys = {
        {0x0100007fu, 5000}, {0x0100007fu, 5001}, {0x0200007fu, 5000},
        {0x7f000001u, 5000}, {0, 0},              {0xffffffffu, 65535},
        {0, 65535},          {0xffffffffu, 0},    {0x8813u, 0x7f00},
    };
    const std::vector<int> sessions = take(keys);
    for (size_t i = 0; i < keys.size(); i++)
        EXPECT_EQ(findsession(&keys[i].address, keys[i].port), sessions[i]) << i;
    const clientkey absent[] = {{0x0100007fu, 4999}, {0x0300007fu, 5000},
                                {0x7f000002u, 5000}, {1, 0}, {0xfffffffeu, 65535},
                                {0x7f00u, 0x8813}};
    for (const clientkey &k : absent)
        EXPECT_EQ(findsession(&k.address, k.port), nosession)
            << std::hex << int(k.address.bytes[0]) << "." << int(k.address.bytes[3]) << ":"
            << std::dec << k.port;
}

// Keys of either family that share their first four bytes, or differ only
// in the high bytes of an IPv6 address, in the scope of a link-local one,
// or in the family: each finds its own session and no other, and the
// v4-mapped form of an IPv4 client is another key (the receive gives IPv4
// clients as IPv4, so the table never meets both for one client).
TEST_F(tablecase, tellskeysapartbyfamilyscopeandeverybyte)
{
    opentable(16);
    const std::vector<unsigned char> sameasipv4 = {127, 0, 0, 1, 0, 0, 0, 0,
                                                   0,   0, 0, 0, 0, 0, 0, 0};
    std::vector<unsigned char> lastbyte = sameasipv4;
    lastbyte[15] = 1;
    std::vector<unsigned char> fifthbyte = sameasipv4;
    fifthbyte[4] = 0x80;
    const std::vector<unsigned char> linklocal = {0xfe, 0x80, 0, 0, 0, 0, 0, 0,
                                                  0,    0,    0, 0, 0, 0, 0, 1};
    const std::vector<unsigned char> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff,
                                               127, 0, 0, 1};
    ipaddress none{};
    memcpy(none.bytes, sameasipv4.data(), 4);
    const std::vector<clientkey> keys = {
        {0x0100007fu, 5000},
        {ipv6of(sameasipv4), 5000},
        {ipv6of(lastbyte), 5000},
        {ipv6of(fifthbyte), 5000},
        {ipv6of(linklocal), 5000},
        {ipv6of(linklocal, 2), 5000},
        {ipv6of(linklocal, 3), 5000},
        {ipv6of(mapped), 5000},
    };
    for (size_t i = 0; i < keys.size(); i++) {
        SCOPED_TRACE(testing::Message() << "with the first " << i + 1 << " keys open");
        opentable(16);
        std::vector<clientkey> open(keys.begin(), keys.begin() + static_cast<long>(i) + 1);
        const std::vector<int> sessions = take(open);
        for (size_t k = 0; k < keys.size(); k++)
            EXPECT_EQ(findsession(&keys[k].address, keys[k].port),
                      k <= i ? sessions[k] : nosession)
                << "key " << k;
        // The same bytes without a family are no client's.
        EXPECT_EQ(findsession(&none, 5000), nosession);
    }
}

// A chain of keys with the same first slot, one of them at the last slot so
// that it wraps around to the first, and a second chain that starts inside
// the first: every member is found; taking out any one of them leaves the
// rest found (the backward shift moves back only what may move), and the
// one taken out found no more until it comes back.
TEST_F(tablecase, chainskeepeverymemberfoundthroughdeletions)
{
    opentable(16);  // 32 slots
    const unsigned int last = 31;
    struct chaincase {
        const char *name;
        unsigned int home;  // of the first chain; the second starts after it
    };
    const chaincase cases[] = {{"inside", 7}, {"wrapping", last}};
    for (const chaincase &c : cases) {
        std::vector<clientkey> keys = collide(c.home, 5, 0x0a000001u, 1);
        std::vector<clientkey> second = collide((c.home + 1) & last, 3, 0x0a000002u, 1);
        // Interleaved: the second chain's keys land among the first's.
        std::vector<clientkey> all;
        for (size_t i = 0; i < keys.size(); i++) {
            all.push_back(keys[i]);
            if (i < second.size())
                all.push_back(second[i]);
        }
        for (size_t out = 0; out < all.size(); out++) {
            SCOPED_TRACE(testing::Message() << c.name << ", taking out key " << out);
            opentable(16);
            std::vector<int> sessions = take(all);
            for (size_t i = 0; i < all.size(); i++)
                ASSERT_EQ(findsession(&all[i].address, all[i].port), sessions[i]) << i;
            dropsession(sessions[out]);
            EXPECT_EQ(findsession(&all[out].address, all[out].port), nosession);
            for (size_t i = 0; i < all.size(); i++) {
                if (i == out)
                    continue;
                EXPECT_EQ(findsession(&all[i].address, all[i].port), sessions[i]) << i;
            }
            int back = takesession(&all[out].address, all[out].port, 100);
            EXPECT_EQ(findsession(&all[out].address, all[out].port), back);
        }
    }
}

// Many openings and closings in a small, often full table, checked after
// each against a map: every open key found at its session, every closed
// one found no more, and the free sessions exactly those not open.
TEST_F(tablecase, staysrightthroughmanyopeningsandclosings)
{
    const int count = 8;
    opentable(count);
    std::map<clientkey, int> live;
    std::uint32_t state = 12345;
    for (int step = 0; step < 4000; step++) {
        state = state * 1103515245u + 12345u;
        // Few addresses and ports, so keys come back and chains form.
        clientkey k = {0x0a000000u + (state >> 16) % 3, static_cast<unsigned short>((state >> 20) % 7)};
        auto found = live.find(k);
        if (found != live.end()) {
            dropsession(found->second);
            live.erase(found);
        } else if (nextfree() != nosession) {
            int expected = nextfree();
            ASSERT_EQ(takesession(&k.address, k.port, step), expected);
            live[k] = expected;
        }
        ASSERT_EQ(opencount, static_cast<int>(live.size())) << "step " << step;
        ASSERT_EQ(nextfree() == nosession, opencount == count) << "step " << step;
        for (std::uint32_t a = 0x0a000000u; a < 0x0a000003u; a++)
            for (unsigned short p = 0; p < 7; p++) {
                auto o = live.find({a, p});
                const ipaddress address = ipv4of(a);
                ASSERT_EQ(findsession(&address, p), o == live.end() ? nosession : o->second)
                    << "step " << step << ", key " << a << ":" << p;
            }
    }
}

// A session given out again starts afresh: its counts and its list links
// are those of a new one, and only its new key finds it.
TEST_F(tablecase, takesessionzeroestheformerrecord)
{
    opentable(1);
    const ipaddress first = ipv4of(0x01020304u), second = ipv4of(0x05060708u);
    int s = takesession(&first, 7, 10);
    table[s].fromclient = 5;
    table[s].toclient = 6;
    table[s].readwake = 7;
    table[s].answerable = 1;
    EXPECT_EQ(nextfree(), nosession);
    dropsession(s);
    EXPECT_EQ(nextfree(), s);
    EXPECT_EQ(oldest, nosession);
    EXPECT_EQ(takesession(&second, 9, 20), s);
    EXPECT_EQ(table[s].fromclient, 0);
    EXPECT_EQ(table[s].toclient, 0);
    EXPECT_EQ(table[s].readwake, 0u);
    EXPECT_EQ(table[s].answerable, 0);
    EXPECT_EQ(table[s].lastms, 20);
    EXPECT_EQ(findsession(&first, 7), nosession);
    EXPECT_EQ(findsession(&second, 9), s);
    EXPECT_EQ(byage(), std::vector<int>{s});
}

// One step on the sessions 0 to 3, opened in turn.
struct orderstep {
    char what;  // 't': a datagram touches the session; 'd': it is dropped
    int index;
};

struct ordercase {
    const char *name;
    std::vector<orderstep> steps;
    std::vector<int> oldestfirst;  // the sessions afterwards, by index
};

void PrintTo(const ordercase &c, std::ostream *os)
{
    *os << c.name;
}

class ordercases : public tablecase, public testing::WithParamInterface<ordercase> {};

INSTANTIATE_TEST_SUITE_P(
    lists, ordercases,
    testing::Values(ordercase{"asopened", {}, {0, 1, 2, 3}},
                    ordercase{"toucholdest", {{'t', 0}}, {1, 2, 3, 0}},
                    ordercase{"touchmiddle", {{'t', 2}}, {0, 1, 3, 2}},
                    ordercase{"touchnewest", {{'t', 3}}, {0, 1, 2, 3}},
                    ordercase{"touchall", {{'t', 3}, {'t', 2}, {'t', 1}, {'t', 0}},
                              {3, 2, 1, 0}},
                    ordercase{"dropoldest", {{'d', 0}}, {1, 2, 3}},
                    ordercase{"dropmiddle", {{'d', 1}}, {0, 2, 3}},
                    ordercase{"dropnewest", {{'d', 3}}, {0, 1, 2}},
                    ordercase{"dropall", {{'d', 1}, {'d', 0}, {'d', 3}, {'d', 2}}, {}},
                    ordercase{"touchthendrop", {{'t', 0}, {'d', 1}, {'t', 2}}, {3, 0, 2}}),
    [](const testing::TestParamInfo<ordercase> &info) { return info.param.name; });

// The list by last datagram: a touch makes the newest, a drop leaves the
// others in their order; the times follow the list, so that idle expiry
// from its head meets the sessions in the order they went quiet.
TEST_P(ordercases, keepsthesessionsbytheirlastdatagram)
{
    const ordercase &c = GetParam();
    opentable(4);
    std::vector<int> sessions = take({{1, 1}, {2, 2}, {3, 3}, {4, 4}});
    long long now = 100;
    for (const orderstep &step : c.steps) {
        int s = sessions[static_cast<size_t>(step.index)];
        if (step.what == 't')
            touchsession(s, now++);
        else
            dropsession(s);
    }
    std::vector<int> expected;
    for (int i : c.oldestfirst)
        expected.push_back(sessions[i]);
    std::vector<int> order = byage();
    EXPECT_EQ(order, expected);
    for (size_t i = 1; i < order.size(); i++)
        EXPECT_LT(table[order[i - 1]].lastms, table[order[i]].lastms);
    EXPECT_EQ(oldest, expected.empty() ? nosession : expected.front());
    EXPECT_EQ(newest, expected.empty() ? nosession : expected.back());
}

struct evictcase {
    const char *name;
    // The datagrams from each client, oldest session first.
    std::vector<long long> fromclient;
    int chosen;  // the index of the session to close
};

void PrintTo(const evictcase &c, std::ostream *os)
{
    *os << c.name;
}

class evictcases : public tablecase, public testing::WithParamInterface<evictcase> {};

// n sessions that each had many datagrams, but those at the indexes of
// once set to 1.
std::vector<long long> talkers(int n, const std::vector<int> &once)
{
    std::vector<long long> counts(static_cast<size_t>(n), 50);
    for (int i : once)
        counts[static_cast<size_t>(i)] = 1;
    return counts;
}

const int scan = evictionscan;

INSTANTIATE_TEST_SUITE_P(
    choices, evictcases,
    testing::Values(evictcase{"alltalking", talkers(scan + 4, {}), 0},
                    evictcase{"oldestonce", talkers(scan + 4, {0}), 0},
                    evictcase{"firstonceamongthescanned", talkers(scan + 4, {3, 5}), 3},
                    evictcase{"lastscanned", talkers(scan + 4, {scan - 1}), scan - 1},
                    evictcase{"justpastthescan", talkers(scan + 4, {scan}), 0},
                    evictcase{"nonebutone", {50}, 0},
                    evictcase{"fewerthanthescan", talkers(3, {2}), 2},
                    evictcase{"nonesentyet", {50, 0, 1}, 1},
                    evictcase{"twiceisnotonce", {50, 2, 1}, 2}),
    [](const testing::TestParamInfo<evictcase> &info) { return info.param.name; });

// Of the oldest evictionscan sessions the first whose client sent once only
// (or not yet), else the oldest.
TEST_P(evictcases, choosestheoncesenderamongtheoldest)
{
    const evictcase &c = GetParam();
    opentable(static_cast<int>(c.fromclient.size()));
    std::vector<int> sessions;
    for (size_t i = 0; i < c.fromclient.size(); i++) {
        const ipaddress client = ipv4of(0x0a000001u);
        int s = takesession(&client, static_cast<unsigned short>(1000 + i),
                            static_cast<long long>(i));
        table[s].fromclient = c.fromclient[i];
        sessions.push_back(s);
    }
    EXPECT_EQ(evictable(), sessions[static_cast<size_t>(c.chosen)]);
}

// The list's order, not the sessions' numbers, decides: a once-only client
// touched to the newest end leaves the scan; with none open there is no
// choice.
TEST_F(tablecase, evictablefollowsthelist)
{
    opentable(scan + 2);
    EXPECT_EQ(evictable(), nosession);
    std::vector<int> sessions;
    for (int i = 0; i < scan + 2; i++) {
        const ipaddress client = ipv4of(0x0a000001u);
        int s = takesession(&client, static_cast<unsigned short>(i), i);
        table[s].fromclient = i == 1 ? 1 : 50;
        sessions.push_back(s);
    }
    EXPECT_EQ(evictable(), sessions[1]);
    touchsession(sessions[1], 1000);
    EXPECT_EQ(evictable(), sessions[0]);
    touchsession(sessions[0], 1001);
    EXPECT_EQ(evictable(), sessions[2]);
}

// The seed decides where a key lands: the same seed puts every key where it
// did, another puts them elsewhere, so a sender cannot pick ports that
// collide without knowing this run's seed.
TEST_F(tablecase, theseedmoveswherekeysland)
{
    std::vector<std::pair<unsigned char, std::vector<unsigned int>>> landings;
    for (unsigned char fill : {1, 1, 2}) {
        opentable(1024, fill);
        std::vector<unsigned int> homes;
        const ipaddress loopback = ipv4of(0x0100007fu);
        for (unsigned short port = 40000; port < 40032; port++)
            homes.push_back(slotof(&loopback, port));
        landings.push_back({fill, homes});
    }
    EXPECT_EQ(landings[0].second, landings[1].second);
    EXPECT_NE(landings[0].second, landings[2].second);
    // Ports that all collide under one seed spread out under another.
    opentable(1024, 1);
    std::vector<clientkey> crowd = collide(0, 8, 0x0100007fu, 1);
    opentable(1024, 2);
    int stillhome = 0;
    for (const clientkey &k : crowd)
        stillhome += slotof(&k.address, k.port) == 0;
    EXPECT_LT(stillhome, 4);
}

// The seed's source: every draw is the system's own and new, never the
// same bytes (a fixed or zeroed seed would bring back a fixed hash).
TEST(tableseed, eachdrawfromthesystemisnew)
{
    unsigned char first[tableseedsize], second[tableseedsize];
    const unsigned char zero[tableseedsize] = {};
    ASSERT_EQ(systemrandom(first, tableseedsize), 0);
    ASSERT_EQ(systemrandom(second, tableseedsize), 0);
    EXPECT_NE(memcmp(first, second, tableseedsize), 0);
    EXPECT_NE(memcmp(first, zero, tableseedsize), 0);
}

}  // namespace
