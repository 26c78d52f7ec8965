#include "record/capture/pcapng_writer.h"

#include "record/capture/byte_order.h"

namespace vk::capture {
namespace {

constexpr std::uint32_t kSectionHeader = 0x0a0d0d0a, kInterface = 1, kEnhancedPacket = 6;
constexpr std::uint16_t kOptEnd = 0, kOptUserApplication = 4, kOptTsResolution = 9;

void pad(std::vector<std::uint8_t> &b)
{
    while (b.size() % 4)
        b.push_back(0);
}

void option(std::vector<std::uint8_t> &b, std::uint16_t code, std::span<const std::uint8_t> value)
{
    put_le16(b, code);
    put_le16(b, static_cast<std::uint16_t>(value.size()));
    b.insert(b.end(), value.begin(), value.end());
    pad(b);
}

// A block around body: type, total length, body, total length.
std::vector<std::uint8_t> block(std::uint32_t type, const std::vector<std::uint8_t> &body)
{
    std::vector<std::uint8_t> b;
    const auto total = static_cast<std::uint32_t>(12 + body.size());
    b.reserve(total);
    put_le32(b, type);
    put_le32(b, total);
    b.insert(b.end(), body.begin(), body.end());
    put_le32(b, total);
    return b;
}

} // namespace

std::vector<std::uint8_t> pcapng_head(int link, const std::string &application)
{
    std::vector<std::uint8_t> shb;
    put_le32(shb, 0x1a2b3c4d); // byte-order magic
    put_le16(shb, 1);          // version 1.0
    put_le16(shb, 0);
    put_le64(shb, ~std::uint64_t{0}); // section length not given
    option(shb, kOptUserApplication,
           std::span(reinterpret_cast<const std::uint8_t *>(application.data()), application.size()));
    option(shb, kOptEnd, {});
    std::vector<std::uint8_t> idb;
    put_le16(idb, static_cast<std::uint16_t>(link));
    put_le16(idb, 0);
    put_le32(idb, 0); // no snap length
    const std::uint8_t nanoseconds[] = {9};
    option(idb, kOptTsResolution, nanoseconds);
    option(idb, kOptEnd, {});
    std::vector<std::uint8_t> out = block(kSectionHeader, shb);
    const auto i = block(kInterface, idb);
    out.insert(out.end(), i.begin(), i.end());
    return out;
}

std::vector<std::uint8_t> pcapng_packet(std::uint64_t time_ns, std::span<const std::uint8_t> frame)
{
    std::vector<std::uint8_t> b;
    b.reserve(frame.size() + 20);
    put_le32(b, 0); // interface
    put_le32(b, static_cast<std::uint32_t>(time_ns >> 32));
    put_le32(b, static_cast<std::uint32_t>(time_ns));
    put_le32(b, static_cast<std::uint32_t>(frame.size()));
    put_le32(b, static_cast<std::uint32_t>(frame.size()));
    b.insert(b.end(), frame.begin(), frame.end());
    pad(b);
    return block(kEnhancedPacket, b);
}

} // namespace vk::capture
