// The pcap form of the capture: the file header and the records, byte for
// byte as readers of the format expect them.
#include "capture/capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::uint32_t host32(const unsigned char *at)
{
    std::uint32_t v;
    memcpy(&v, at, sizeof v);
    return v;
}

unsigned int net16(const unsigned char *at)
{
    return static_cast<unsigned int>(at[0] << 8 | at[1]);
}

TEST(formatpcapheader, nanosecondsrawipv4androomforthelargestdatagram)
{
    unsigned char header[pcapheadersize];
    formatpcapheader(header);
    EXPECT_EQ(host32(header), 0xa1b23c4du);
    std::uint16_t versions[2];
    memcpy(versions, header + 4, sizeof versions);
    EXPECT_EQ(versions[0], 2);
    EXPECT_EQ(versions[1], 4);
    EXPECT_GE(host32(header + 16), 20u + 8u + 65507u);
    EXPECT_EQ(host32(header + 20), 228u);
}

struct recordcase {
    const char *name;
    int length;
};

void PrintTo(const recordcase &c, std::ostream *os)
{
    *os << c.name;
}

class pcaprecords : public testing::TestWithParam<recordcase> {};

INSTANTIATE_TEST_SUITE_P(
    sizes, pcaprecords,
    testing::Values(recordcase{"empty", 0}, recordcase{"odd", 7},
                    recordcase{"large", 9000}, recordcase{"largest", 65507}),
    [](const testing::TestParamInfo<recordcase> &info) { return info.param.name; });

TEST_P(pcaprecords, carrytimeaddressesportsandthewholedatagram)
{
    const int length = GetParam().length;
    std::string data(static_cast<size_t>(length), '\0');
    for (int i = 0; i < length; i++)
        data[static_cast<size_t>(i)] = static_cast<char>(i * 7 + 3);
    pcapends ends{};
    const unsigned char from[4] = {192, 0, 2, 10};
    const unsigned char to[4] = {127, 0, 0, 2};
    ends.sourceaddress.family = ends.destinationaddress.family = familyv4;
    memcpy(ends.sourceaddress.bytes, from, 4);
    memcpy(ends.destinationaddress.bytes, to, 4);
    ends.sourceport = 40001;
    ends.destinationport = 53;
    std::vector<unsigned char> record(pcaprecordsize);
    const long long at = 1766000000123456789LL;
    int n = formatpcaprecord(data.data(), length, &ends, at, record.data());
    const int packet = 20 + 8 + length;
    ASSERT_EQ(n, 16 + packet);
    EXPECT_EQ(host32(&record[0]), 1766000000u);
    EXPECT_EQ(host32(&record[4]), 123456789u);
    EXPECT_EQ(host32(&record[8]), static_cast<std::uint32_t>(packet));
    EXPECT_EQ(host32(&record[12]), static_cast<std::uint32_t>(packet));
    const unsigned char *ip = &record[16];
    EXPECT_EQ(ip[0], 0x45);
    EXPECT_EQ(net16(ip + 2), static_cast<unsigned int>(packet));
    EXPECT_EQ(ip[9], 17);
    EXPECT_EQ(memcmp(ip + 12, from, 4), 0);
    EXPECT_EQ(memcmp(ip + 16, to, 4), 0);
    // The header's words, its checksum among them, add up to all ones.
    std::uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += net16(ip + i);
    while (sum > 0xffffu)
        sum = (sum & 0xffffu) + (sum >> 16);
    EXPECT_EQ(sum, 0xffffu);
    const unsigned char *udp = ip + 20;
    EXPECT_EQ(net16(udp), 40001u);
    EXPECT_EQ(net16(udp + 2), 53u);
    EXPECT_EQ(net16(udp + 4), static_cast<unsigned int>(8 + length));
    EXPECT_EQ(memcmp(udp + 8, data.data(), static_cast<size_t>(length)), 0);
}

}  // namespace
