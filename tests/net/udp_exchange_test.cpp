// The UDP exchange rules as plain functions: request bytes and the status
// query's acceptance of a datagram.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "net/udp_exchange.h"

using namespace vk::net;

namespace {

// Compares whole byte images and verdicts of the exchange functions with literal expectations,
// without a socket. bytes_of exposes a request exactly as it lies in memory, which fixes the field
// order and width as well as the values.
std::vector<unsigned char> bytes_of(const RequestDeviceInfo &r)
{
    const auto *p = reinterpret_cast<const unsigned char *>(&r);
    return {p, p + sizeof r};
}

} // namespace

TEST(UdpExchange, RequestCarriesTheLow32BitsOfTheTick)
{
    // 258 is 0x0102, stored low byte first as 02 01 00 00. Adding 2^32 changes only bits above the
    // stored 32, so the bytes stay the same.
    const std::vector<unsigned char> want = {0x4E, 0x45, 0x54, 0x43, 0x10, 0, 0, 0, 0x02, 0x01, 0, 0};
    EXPECT_EQ(bytes_of(vk::build_status_request(258)), want);
    EXPECT_EQ(bytes_of(vk::build_status_request((1ull << 32) + 258)), want);
}

TEST(UdpExchange, StatusReplyAcceptance)
{
    const std::uint32_t scanner = 0x0200A8C0, other = 0x0300A8C0;
    const unsigned char reply[6] = {'N', 'E', 'T', 'C', 0x20, 0x01};
    const unsigned char wrong_flag[5] = {'N', 'E', 'T', 'C', 0x21};
    struct Case {
        const unsigned char *bytes;
        std::size_t len;
        std::uint32_t sender;
        bool accepted;
    } cases[] = {
        {reply, 6, scanner, true},      {reply, 5, scanner, true},  // the flag byte is enough
        {reply, 4, scanner, false},     {reply, 0, scanner, false}, // too short to carry it
        {reply, 6, other, false},       {wrong_flag, 5, scanner, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(accept_status_reply(c.bytes, c.len, c.sender, scanner), c.accepted)
            << "len " << c.len << " sender " << std::hex << c.sender;
}

TEST(UdpExchange, RecordTakesTheFirst80BytesZeroFilled)
{
    std::vector<unsigned char> longer(200);
    // Values 1 to 200, none of them zero, so a byte that was not copied cannot pass for one that
    // was. Of 200 bytes 80 are kept; 5 bytes leave 75 zeroes.
    for (std::size_t i = 0; i < longer.size(); ++i)
        longer[i] = static_cast<unsigned char>(i + 1);
    ResponseDeviceInfo r = status_record_from(longer.data(), longer.size());
    EXPECT_EQ(std::memcmp(&r, longer.data(), 80), 0);
    r = status_record_from(longer.data(), 5);
    const auto *p = reinterpret_cast<const unsigned char *>(&r);
    EXPECT_EQ(std::memcmp(p, longer.data(), 5), 0);
    for (std::size_t i = 5; i < 80; ++i)
        ASSERT_EQ(p[i], 0) << i;
}
