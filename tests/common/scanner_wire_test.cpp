// The status records as the scanners build and judge them (the simulators,
// replay and the recorder rely on these).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "Common/internal/scanner_wire.h"

namespace {

struct RequestCase {
    const char *name;
    std::string bytes;
    bool is_request;
    std::uint32_t timestamp;
};

TEST(ScannerWire, RequestsAreJudgedByTheirFirstEightBytes)
{
    const RequestCase cases[] = {
        {"status request", std::string("NETC\x10\0\0\0\x02\x01\0\0", 12), true, 0x102},
        {"probe (no time stamp)", std::string("NETC\x10\0\0\0", 8), true, 0},
        {"seven bytes", std::string("NETC\x10\0\0", 7), false, 0},
        {"reply flag", std::string("NETC\x20\0\0\0\x02\x01\0\0", 12), false, 0x102},
        {"other id", std::string("NETD\x10\0\0\0", 8), false, 0},
        {"eleven bytes carry no time stamp", std::string("NETC\x10\0\0\0\x02\x01\0", 11), true, 0},
    };
    for (const RequestCase &c : cases) {
        const auto *data = reinterpret_cast<const std::uint8_t *>(c.bytes.data());
        EXPECT_EQ(vk::is_status_request(data, c.bytes.size()), c.is_request) << c.name;
        EXPECT_EQ(vk::request_timestamp(data, c.bytes.size()), c.timestamp) << c.name;
    }
    const RequestDeviceInfo built = vk::build_status_request(0x102);
    EXPECT_TRUE(vk::is_status_request(reinterpret_cast<const std::uint8_t *>(&built), sizeof built));
}

TEST(ScannerWire, StatusReplyEchoesTheStampAndCutsTheModel)
{
    const ResponseDeviceInfo reply = vk::make_status_reply(0x04, "QM F410TKJv", 0xA5A5);
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(&reply);
    EXPECT_EQ(std::memcmp(bytes, "NETC", 4), 0);
    EXPECT_EQ(bytes[vk::kFlagOffset], vk::kReplyFlag);
    EXPECT_EQ(bytes[vk::kHighErrorOffset], 0x04);
    EXPECT_EQ(reply.dwTimestamp, 0xA5A5u);
    EXPECT_STREQ(reply.szModelName, "QM F410TKJv");
    EXPECT_EQ(reply.ModelNameLen, 11);
    EXPECT_TRUE(vk::reports_scanner_error(reply));

    const std::string long_model(100, 'M');
    const ResponseDeviceInfo cut = vk::make_status_reply(0, long_model, 0, 0x21);
    EXPECT_EQ(cut.ResponseFlag, 0x21);
    EXPECT_EQ(cut.ModelNameLen, 63);
    EXPECT_EQ(std::string(cut.szModelName), long_model.substr(0, 63)) << "the text stays zero-terminated";
    EXPECT_FALSE(vk::reports_scanner_error(cut));
}

} // namespace
