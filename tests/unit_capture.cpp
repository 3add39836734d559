// The pcap form of the capture: the file header of each link type, the
// records of either family byte for byte as readers of the format expect
// them, and the files a run writes, an all-IPv4 run's exactly as they
// always were.
#include "capture/capture.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Calls the two pcap formatters and reads their bytes back at fixed offsets. The pcap fields are
// in the machine's own byte order and go through host32; the IPv4 and UDP fields are in network
// order and go through net16. The record test runs once for each payload length of its table and
// walks from the 16-byte record header over IPv4 and UDP to the payload.
std::uint32_t host32(const unsigned char *at)
{
    std::uint32_t v;
    memcpy(&v, at, sizeof v);
    return v;
}

// High byte first: the bytes 0x9c 0x41 give 40001.
unsigned int net16(const unsigned char *at)
{
    return static_cast<unsigned int>(at[0] << 8 | at[1]);
}

// Bytes of a hex text ("0a1b...").
std::vector<unsigned char> hexbytes(const std::string &hex)
{
    std::vector<unsigned char> b;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return b;
}

std::string hextext(const unsigned char *bytes, std::size_t length)
{
    std::string text;
    char digits[3];
    for (std::size_t i = 0; i < length; i++) {
        snprintf(digits, sizeof digits, "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

ipaddress v4(unsigned char a, unsigned char b, unsigned char c, unsigned char d)
{
    ipaddress x{};
    x.family = familyv4;
    x.bytes[0] = a;
    x.bytes[1] = b;
    x.bytes[2] = c;
    x.bytes[3] = d;
    return x;
}

// An IPv6 address of its 32 hex digits.
ipaddress v6(const char *hex)
{
    ipaddress x{};
    x.family = familyv6;
    std::vector<unsigned char> b = hexbytes(hex);
    memcpy(x.bytes, b.data(), sizeof x.bytes);
    return x;
}

const ipaddress noaddress{};

pcapends endsof(const ipaddress &source, unsigned short sourceport,
                const ipaddress &destination, unsigned short destinationport)
{
    pcapends e;
    memset(&e, 0, sizeof e);
    e.sourceaddress = source;
    e.destinationaddress = destination;
    e.sourceport = sourceport;
    e.destinationport = destinationport;
    return e;
}

// The ones' complement sum of bytes as 16-bit words in network order, an
// odd last byte padded with zero, folded to 16 bits.
std::uint32_t onessum(const unsigned char *bytes, std::size_t length, std::uint32_t sum = 0)
{
    for (std::size_t i = 0; i < length; i += 2)
        sum += static_cast<std::uint32_t>(bytes[i] << 8 | (i + 1 < length ? bytes[i + 1] : 0));
    while (sum > 0xffffu)
        sum = (sum & 0xffffu) + (sum >> 16);
    return sum;
}

// A packet of a record as this test reads it, apart from the code that
// wrote it: its family and addresses (hex), its ports, its payload, and
// whether every length agrees and every checksum the family has holds.
struct shownpacket {
    std::vector<unsigned char> payload;
    std::string source;
    std::string destination;
    int family = 0;
    unsigned int sourceport = 0;
    unsigned int destinationport = 0;
    bool wellformed = false;
};

shownpacket readpacket(const unsigned char *p, std::size_t length)
{
    shownpacket s;
    if (length >= 28 && p[0] == 0x45 && p[9] == 17) {
        s.family = familyv4;
        s.source = hextext(p + 12, 4);
        s.destination = hextext(p + 16, 4);
        const unsigned char *udp = p + 20;
        s.sourceport = net16(udp);
        s.destinationport = net16(udp + 2);
        s.payload.assign(udp + 8, p + length);
        s.wellformed = onessum(p, 20) == 0xffffu && net16(p + 2) == length &&
                       p[8] == 64 && net16(udp + 4) == length - 20 && net16(udp + 6) == 0;
    } else if (length >= 48 && p[0] >> 4 == 6 && p[6] == 17) {
        s.family = familyv6;
        s.source = hextext(p + 8, 16);
        s.destination = hextext(p + 24, 16);
        const unsigned char *udp = p + 40;
        s.sourceport = net16(udp);
        s.destinationport = net16(udp + 2);
        s.payload.assign(udp + 8, p + length);
        // The pseudo-header: the addresses, the UDP length, the protocol.
        std::size_t udplength = length - 40;
        std::uint32_t sum = onessum(p + 8, 32);
        sum = onessum(udp, udplength, sum + static_cast<std::uint32_t>(udplength) + 17);
        s.wellformed = (p[0] & 0x0f) == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 &&
                       net16(p + 4) == udplength && p[7] == 64 &&
                       net16(udp + 4) == udplength && net16(udp + 6) != 0 && sum == 0xffffu;
    }
    return s;
}

struct headercase {
    const char *name;
    pcaplink link;
    std::uint32_t linktype;
    std::uint32_t leastsnapshot;  // the largest packet of the link
    std::uint32_t mostsnapshot;
};

TEST(formatpcapheader, eachlinktypeholdsitslargestpacketwhole)
{
    const headercase cases[] = {
        // An all-IPv4 run's file: the header it always had.
        {"rawipv4", pcaprawipv4, 228, 20 + 8 + 65507, 20 + 8 + 65507},
        {"rawip", pcaprawip, 101, 40 + 8 + 65527, 262144},
    };
    for (const headercase &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char header[pcapheadersize];
        memset(header, 0xee, sizeof header);
        formatpcapheader(header, c.link);
        EXPECT_EQ(host32(header), 0xa1b23c4du);
        std::uint16_t versions[2];
        memcpy(versions, header + 4, sizeof versions);
        EXPECT_EQ(versions[0], 2);
        EXPECT_EQ(versions[1], 4);
        EXPECT_EQ(host32(header + 8), 0u);
        EXPECT_EQ(host32(header + 12), 0u);
        EXPECT_GE(host32(header + 16), c.leastsnapshot);
        EXPECT_LE(host32(header + 16), c.mostsnapshot);
        EXPECT_EQ(host32(header + 20), c.linktype);
    }
}

struct recordcase {
    const char *name;
    int family;
    int length;    // of the datagram
    int recorded;  // bytes of it the record holds
};

void PrintTo(const recordcase &c, std::ostream *os)
{
    *os << c.name;
}

class pcaprecords : public testing::TestWithParam<recordcase> {};

INSTANTIATE_TEST_SUITE_P(
    sizes, pcaprecords,
    testing::Values(recordcase{"empty", familyv4, 0, 0}, recordcase{"odd", familyv4, 7, 7},
                    recordcase{"large", familyv4, 9000, 9000},
                    recordcase{"largest", familyv4, 65507, 65507},
                    // More than an IPv4 header's total length can tell.
                    recordcase{"beyondipv4", familyv4, 65527, 65507},
                    recordcase{"emptyipv6", familyv6, 0, 0},
                    recordcase{"oddipv6", familyv6, 7, 7},
                    recordcase{"largeipv6", familyv6, 9001, 9001},
                    recordcase{"largestipv6", familyv6, 65527, 65527}),
    [](const testing::TestParamInfo<recordcase> &info) { return info.param.name; });

TEST_P(pcaprecords, carrytimeaddressesportsandthewholedatagram)
{
    const recordcase &c = GetParam();
    std::string data(static_cast<size_t>(c.length), '\0');
    for (int i = 0; i < c.length; i++)
        data[static_cast<size_t>(i)] = static_cast<char>(i * 7 + 3);
    const bool ipv6 = c.family == familyv6;
    ipaddress from = ipv6 ? v6("20010db8000000000000000000000a01") : v4(192, 0, 2, 10);
    ipaddress to = ipv6 ? v6("fd00000000000000ffff0000fffffffe") : v4(127, 0, 0, 2);
    // The scope of a link-local address is no part of the packet.
    from.scope = ipv6 ? 3 : 0;
    pcapends ends = endsof(from, 40001, to, 53);
    std::vector<unsigned char> record(pcaprecordsize);
    const long long at = 1766000000123456789LL;
    int n = formatpcaprecord(data.data(), c.length, &ends, at, record.data());
    const int packet = (ipv6 ? 40 : 20) + 8 + c.recorded;
    ASSERT_EQ(n, 16 + packet);
    EXPECT_EQ(host32(&record[0]), 1766000000u);
    EXPECT_EQ(host32(&record[4]), 123456789u);
    EXPECT_EQ(host32(&record[8]), static_cast<std::uint32_t>(packet));
    EXPECT_EQ(host32(&record[12]), static_cast<std::uint32_t>(packet));
    shownpacket s = readpacket(&record[16], static_cast<std::size_t>(packet));
    EXPECT_EQ(s.family, c.family);
    EXPECT_TRUE(s.wellformed);
    EXPECT_EQ(s.source, hextext(from.bytes, ipv6 ? 16 : 4));
    EXPECT_EQ(s.destination, hextext(to.bytes, ipv6 ? 16 : 4));
    EXPECT_EQ(s.sourceport, 40001u);
    EXPECT_EQ(s.destinationport, 53u);
    EXPECT_TRUE(s.payload == std::vector<unsigned char>(data.begin(), data.begin() + c.recorded));
}

// IPv6 records against packets built by hand, their UDP checksums summed
// apart from the code: one over an odd payload, whose last byte is summed
// padded; one whose sum comes to zero, which UDP over IPv6 sends as all
// ones (a zero there says "no checksum", which IPv6 does not allow).
struct ipv6fixture {
    const char *name;
    const char *source;
    unsigned short sourceport;
    const char *destination;
    unsigned short destinationport;
    std::string payload;
    const char *packet;  // hex
};

TEST(formatpcaprecord, ipv6recordsarethebytesbuiltbyhand)
{
    const ipv6fixture cases[] = {
        {"oddpayload", "20010db8000000000000000000000001", 5353,
         "fd000000000000000000000000000002", 53, "abc",
         "60000000000b1140"
         "20010db8000000000000000000000001"
         "fd000000000000000000000000000002"
         "14e90035000bfb9a"
         "616263"},
        {"sumofzero", "fe800000000000000000000000000001", 5353,
         "ff0200000000000000000000000000fb", 5353, std::string("\xd7\x88", 2),
         "60000000000a1140"
         "fe800000000000000000000000000001"
         "ff0200000000000000000000000000fb"
         "14e914e9000affff"
         "d788"},
    };
    for (const ipv6fixture &c : cases) {
        SCOPED_TRACE(c.name);
        pcapends ends = endsof(v6(c.source), c.sourceport, v6(c.destination),
                               c.destinationport);
        std::vector<unsigned char> record(pcaprecordsize);
        int n = formatpcaprecord(c.payload.data(), static_cast<int>(c.payload.size()),
                                 &ends, 1766000000000000042LL, record.data());
        std::vector<unsigned char> expected = hexbytes(c.packet);
        ASSERT_EQ(n, static_cast<int>(16 + expected.size()));
        EXPECT_EQ(host32(&record[4]), 42u);
        EXPECT_EQ(host32(&record[8]), expected.size());
        EXPECT_EQ(hextext(&record[16], expected.size()), c.packet);
    }
}

// A record's two addresses are of one family, the source's where it has
// one: the address of the other family is shown as its twin, or as the
// any-address where it has none there.
struct mixcase {
    const char *name;
    ipaddress source;
    ipaddress destination;
    int family;
    const char *shownsource;
    const char *showndestination;
};

TEST(formatpcaprecord, showsbothaddressesinonefamily)
{
    const ipaddress mapped = v6("00000000000000000000ffffc0000207");
    const ipaddress anyv6 = v6("00000000000000000000000000000000");
    const ipaddress client6 = v6("fd000000000000000000000000000007");
    const mixcase cases[] = {
        // A dual-stack socket bound to "::" that was not told where an
        // IPv4 client's datagram went.
        {"ipv4toipv6any", v4(192, 0, 2, 9), anyv6, familyv4, "c0000209", "00000000"},
        {"mappedsource", mapped, v4(127, 0, 0, 1), familyv4, "c0000207", "7f000001"},
        {"mappeddestination", v4(10, 0, 0, 1), mapped, familyv4, "0a000001", "c0000207"},
        {"ipv4toipv6", v4(10, 0, 0, 1), client6, familyv4, "0a000001", "00000000"},
        {"ipv6toipv4", client6, v4(198, 51, 100, 1), familyv6,
         "fd000000000000000000000000000007", "00000000000000000000ffffc6336401"},
        {"nosource", noaddress, client6, familyv6, "00000000000000000000000000000000",
         "fd000000000000000000000000000007"},
        {"nosourceipv4", noaddress, v4(127, 0, 0, 1), familyv4, "00000000", "7f000001"},
        {"noaddresses", noaddress, noaddress, familyv4, "00000000", "00000000"},
    };
    for (const mixcase &c : cases) {
        SCOPED_TRACE(c.name);
        pcapends ends = endsof(c.source, 1000, c.destination, 2000);
        EXPECT_EQ(pcaprecordfamily(&ends), c.family);
        std::vector<unsigned char> record(pcaprecordsize);
        int n = formatpcaprecord("xy", 2, &ends, 1, record.data());
        shownpacket s = readpacket(&record[16], static_cast<std::size_t>(n - 16));
        EXPECT_EQ(s.family, c.family);
        EXPECT_TRUE(s.wellformed);
        EXPECT_EQ(s.source, c.shownsource);
        EXPECT_EQ(s.destination, c.showndestination);
    }
}

// The files a run writes, in a directory of the test's own as the working
// directory (they are named after the local time), read back whole.
class capturefiles : public testing::Test {
protected:
    std::filesystem::path before;
    std::filesystem::path dir;
    std::string pcap;  // the files' bytes
    std::string text;

    void SetUp() override
    {
        before = std::filesystem::current_path();
        dir = std::filesystem::path(testing::TempDir()) /
              (std::string("dgrelay_") +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::filesystem::current_path(dir);
        setdefaults();
        settings.usespyfile = 1;
        settings.rawspyfile = 0;
    }

    void TearDown() override
    {
        std::filesystem::current_path(before);
        std::filesystem::remove_all(dir);
    }

    static std::string filebytes(const std::filesystem::path &path)
    {
        std::string bytes;
        FILE *f = fopen(path.string().c_str(), "rb");
        if (f == nullptr)
            return bytes;
        int c;
        while ((c = fgetc(f)) != EOF)
            bytes += static_cast<char>(c);
        fclose(f);
        return bytes;
    }

    // Reads the two files the run left: exactly one spy_*.txt and its
    // spy_*.pcap.
    void readfiles()
    {
        int texts = 0;
        int pcaps = 0;
        for (const auto &entry : std::filesystem::directory_iterator(dir)) {
            std::string name = entry.path().filename().string();
            if (name.rfind("spy_", 0) != 0)
                continue;
            if (entry.path().extension() == ".txt") {
                texts++;
                text = filebytes(entry.path());
            } else if (entry.path().extension() == ".pcap") {
                pcaps++;
                pcap = filebytes(entry.path());
            }
        }
        ASSERT_EQ(texts, 1);
        ASSERT_EQ(pcaps, 1);
    }
};

// The origin of a datagram from source:port, sent to destination (none:
// not told), received at receivedns.
datagramorigin originof(const ipaddress &source, unsigned short port,
                        const ipaddress &destination, long long receivedns)
{
    datagramorigin o;
    memset(&o, 0, sizeof o);
    sockaddressof(&source, port, &o.source);
    o.destination = destination;
    o.receivedns = receivedns;
    return o;
}

// The hex form of the spy file of these datagrams.
std::string spyhex(const std::vector<std::string> &datagrams)
{
    std::string hex;
    char form[4];
    for (const std::string &d : datagrams)
        for (char c : d) {
            snprintf(form, sizeof form, "%02x ", static_cast<unsigned char>(c));
            hex += form;
        }
    return hex;
}

// A file as the format stores it on a little-endian host, in the host's
// byte order: the header's and the records' numbers swapped on a
// big-endian one; the packets are in network order either way.
std::string hostorder(std::string file)
{
    const std::uint32_t one = 1;
    unsigned char first;
    memcpy(&first, &one, 1);
    if (first == 1)
        return file;
    auto swap = [&file](std::size_t at, std::size_t width) {
        for (std::size_t i = 0; i < width / 2; i++)
            std::swap(file[at + i], file[at + width - 1 - i]);
    };
    swap(0, 4);
    swap(4, 2);
    swap(6, 2);
    for (std::size_t at = 8; at < 24; at += 4)
        swap(at, 4);
    for (std::size_t at = 24; at + 16 <= file.size();) {
        std::uint32_t captured = 0;
        for (int i = 3; i >= 0; i--)
            captured = captured << 8 | static_cast<unsigned char>(file[at + 8 + static_cast<std::size_t>(i)]);
        for (std::size_t field = 0; field < 16; field += 4)
            swap(at + field, 4);
        at += 16 + captured;
    }
    return file;
}

// The pcap file of this run, as the capture wrote it before it knew
// addresses of two families (little-endian): the header of raw IPv4, then
// the five records below.
const char *const ipv4runpcap =
    "4d3cb2a1020004000000000000000000ffff0000e40000008005436915cd5b07"
    "23000000230000004500002300000000401139bec000020a7f0000029c416a76"
    "000f00000726456483a2c181054369000000001c0000001c0000004500001c00"
    "000000401168c20a0908070000000014e96a760008000082054369ffc99a3b48"
    "010000480100004500014800000000401112a8cb0071c8c633640100016a7601"
    "3400000726456483a2c1e0ff1e3d5c7b9ab9d8f71635547392b1d0ef0e2d4c6b"
    "8aa9c8e70625446382a1c0dffe1d3c5b7a99b8d7f61534537291b0cfee0d2c4b"
    "6a89a8c7e60524436281a0bfdefd1c3b5a7998b7d6f51433527190afceed0c2b"
    "4a6988a7c6e504234261809fbeddfc1b3a597897b6d5f4133251708faecdec0b"
    "2a496887a6c5e4032241607f9ebddcfb1a39587796b5d4f31231506f8eadcceb"
    "0a29486786a5c4e30221405f7e9dbcdbfa1938577695b4d3f211304f6e8daccb"
    "ea0928476685a4c3e201203f5e7d9cbbdaf91837567594b3d2f1102f4e6d8cab"
    "cae90827466584a3c2e1001f3e5d7c9bbad9f81736557493b2d1f00f2e4d6c8b"
    "aac9e80726456483a2c1e0ff1e3d5c7b9ab9d8f71635547392b1d0ef0e2d4c6b"
    "8aa9c8e70625446382a1c0dffe1d3c83054369030000001d0000001d00000045"
    "00001d0000000040117cce7f0000017f0000016a77a028000900000784054369"
    "040000001f0000001f0000004500001f0000000040117ccc7f0000017f000001"
    "6a77a028000b0000072645";

// A run whose endpoints are all IPv4 writes the very bytes it always did,
// in both files: from clients, a datagram whose origin tells where it
// went, one whose origin does not (the local socket's address then), an
// empty one; from the primary, records with the ends as they are.
TEST_F(capturefiles, anipv4runwritesthebytesitalwayswrote)
{
    enum { size = 512 };
    static char buffers[3 * size];
    for (int i = 0; i < 3 * size; i++)
        buffers[i] = static_cast<char>(i * 31 + 7);
    ASSERT_EQ(openspyfile(0), 0);
    pcapends localend = endsof(noaddress, 0, v4(0, 0, 0, 0), 27254);
    datagramorigin clients[3] = {
        originof(v4(192, 0, 2, 10), 40001, v4(127, 0, 0, 2), 1766000000123456789LL),
        originof(v4(10, 9, 8, 7), 5353, noaddress, 1766000001000000000LL),
        originof(v4(203, 0, 113, 200), 1, v4(198, 51, 100, 1), 1766000002999999999LL),
    };
    const int clientlengths[3] = {7, 0, 300};
    capturebatch(buffers, size, clientlengths, 3, clients, &localend, fromclients);
    pcapends replyends = endsof(v4(127, 0, 0, 1), 27255, v4(127, 0, 0, 1), 41000);
    datagramorigin replies[2];
    memset(replies, 0, sizeof replies);
    replies[0].receivedns = 1766000003000000003LL;
    replies[1].receivedns = 1766000004000000004LL;
    const int replylengths[2] = {1, 3};
    capturebatch(buffers + size, size, replylengths, 2, replies, &replyends, fromprimary);
    closespyfile();

    ASSERT_NO_FATAL_FAILURE(readfiles());
    std::vector<unsigned char> expected = hexbytes(ipv4runpcap);
    EXPECT_EQ(hextext(reinterpret_cast<const unsigned char *>(pcap.data()), pcap.size()),
              hextext(reinterpret_cast<const unsigned char *>(
                          hostorder(std::string(expected.begin(), expected.end())).data()),
                      expected.size()));
    EXPECT_EQ(text, spyhex({std::string(buffers, 7), std::string(), std::string(buffers + 1024, 300),
                            std::string(buffers + 512, 1), std::string(buffers + 1024, 3)}));
}

// One batch from clients of either family on a dual-stack local socket
// bound to "::" port 53, then the replies of an IPv6 primary: a run with an
// IPv6 endpoint writes raw IP records of both families, each with the
// address its datagram went to where the origin tells it. A file of raw
// IPv4 records (a run the relay took for all-IPv4) leaves the IPv6 records
// out and stays readable; the spy file holds every datagram either way.
struct mixedruncase {
    const char *name;
    int anyipv6;
    std::uint32_t linktype;
    std::vector<int> records;  // the datagrams the pcap file holds, in order
};

void PrintTo(const mixedruncase &c, std::ostream *os)
{
    *os << c.name;
}

class mixedruns : public capturefiles, public testing::WithParamInterface<mixedruncase> {};

INSTANTIATE_TEST_SUITE_P(
    links, mixedruns,
    testing::Values(mixedruncase{"rawip", 1, 101, {0, 1, 2, 3, 4}},
                    mixedruncase{"rawipv4", 0, 228, {0, 1}}),
    [](const testing::TestParamInfo<mixedruncase> &info) { return info.param.name; });

TEST_P(mixedruns, writeeachdatagramwithitsownfamily)
{
    const mixedruncase &c = GetParam();
    const std::string datagrams[5] = {"v4 told", "v4 not told", "v6 told", "v6 not told",
                                      "reply"};
    enum { size = 64 };
    char buffers[5 * size];
    int lengths[5];
    for (int i = 0; i < 5; i++) {
        datagrams[i].copy(buffers + i * size, size);
        lengths[i] = static_cast<int>(datagrams[i].size());
    }
    const ipaddress client6 = v6("fd000000000000000000000000000010");
    const ipaddress relay6 = v6("fd000000000000000000000000000001");
    const ipaddress server6 = v6("20010db8000000000000000000000053");
    ASSERT_EQ(openspyfile(c.anyipv6), 0);
    pcapends localend = endsof(noaddress, 0, v6("00000000000000000000000000000000"), 53);
    datagramorigin clients[4] = {
        originof(v4(192, 0, 2, 1), 1001, v4(192, 0, 2, 200), 1766000000000000001LL),
        originof(v4(192, 0, 2, 2), 1002, noaddress, 1766000000000000002LL),
        originof(client6, 1003, relay6, 1766000000000000003LL),
        originof(client6, 1004, noaddress, 1766000000000000004LL),
    };
    capturebatch(buffers, size, lengths, 4, clients, &localend, fromclients);
    pcapends replyends = endsof(server6, 53, relay6, 40000);
    capturebatch(buffers + 4 * size, size, lengths + 4, 1, nullptr, &replyends, fromprimary);
    closespyfile();

    ASSERT_NO_FATAL_FAILURE(readfiles());
    EXPECT_EQ(text, spyhex(std::vector<std::string>(datagrams, datagrams + 5)));
    struct expectedpacket {
        std::string source;
        std::string destination;
        int family;
        unsigned int sourceport;
        unsigned int destinationport;
    };
    const expectedpacket shown[5] = {
        {"c0000201", "c00002c8", familyv4, 1001, 53},
        {"c0000202", "00000000", familyv4, 1002, 53},
        {hextext(client6.bytes, 16), hextext(relay6.bytes, 16), familyv6, 1003, 53},
        {hextext(client6.bytes, 16), std::string(32, '0'), familyv6, 1004, 53},
        {hextext(server6.bytes, 16), hextext(relay6.bytes, 16), familyv6, 53, 40000},
    };
    const unsigned char *file = reinterpret_cast<const unsigned char *>(pcap.data());
    ASSERT_GE(pcap.size(), static_cast<std::size_t>(pcapheadersize));
    EXPECT_EQ(host32(file + 20), c.linktype);
    std::size_t at = pcapheadersize;
    for (int d : c.records) {
        SCOPED_TRACE(datagrams[d]);
        ASSERT_LE(at + 16, pcap.size());
        std::uint32_t captured = host32(file + at + 8);
        ASSERT_LE(at + 16 + captured, pcap.size());
        EXPECT_EQ(host32(file + at + 12), captured);
        shownpacket s = readpacket(file + at + 16, captured);
        EXPECT_TRUE(s.wellformed);
        EXPECT_EQ(s.family, shown[d].family);
        EXPECT_EQ(s.source, shown[d].source);
        EXPECT_EQ(s.destination, shown[d].destination);
        EXPECT_EQ(s.sourceport, shown[d].sourceport);
        EXPECT_EQ(s.destinationport, shown[d].destinationport);
        EXPECT_EQ(std::string(s.payload.begin(), s.payload.end()), datagrams[d]);
        at += 16 + captured;
    }
    EXPECT_EQ(at, pcap.size()) << "records beyond those of the datagrams";
}

}  // namespace
