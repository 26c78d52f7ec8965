// Fuzz target: captured packets through both passes of an import. The
// input's first byte picks the link type; the rest is packets, each a
// 2-byte little-endian length and its bytes (the length a packet claims
// to have had is the next byte's multiple of its size).
#include <cstddef>
#include <cstdint>

#include "record/capture/capture_import.h"

namespace {

constexpr int kLinks[] = {vk::capture::kLinkEthernet, vk::capture::kLinkSll, vk::capture::kLinkSll2,
                          vk::capture::kLinkRawIp, vk::capture::kLinkUsbLinux, vk::capture::kLinkUsbLinuxMmapped,
                          vk::capture::kLinkUsbPcap, vk::capture::kLinkIpv4};

template <class F>
void each_packet(const std::uint8_t *data, std::size_t size, F &&f)
{
    std::uint64_t number = 0;
    for (std::size_t at = 1; at + 3 <= size;) {
        const std::size_t len = data[at] | std::size_t{data[at + 1]} << 8;
        const std::uint32_t more = data[at + 2];
        at += 3;
        const std::size_t n = len < size - at ? len : size - at;
        ++number;
        f(number, number * 7000000, vk::capture::ByteSpan(data + at, n),
          static_cast<std::uint32_t>(n * (1 + more % 2)));
        at += n;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const int link = kLinks[data[0] % (sizeof kLinks / sizeof kLinks[0])];
    vk::capture::ImportOptions options;
    options.net.allow_gaps = (data[0] & 0x80) != 0;
    vk::capture::CaptureImporter survey(link, options, [](const vk::session::Exchange &) {});
    each_packet(data, size, [&](std::uint64_t n, std::uint64_t t, vk::capture::ByteSpan b, std::uint32_t wire) {
        survey.packet(n, t, b, wire);
    });
    survey.finish();
    vk::capture::ImportOptions second;
    vk::session::Session header;
    std::string error;
    if (!survey.plan(&second, &header, &error))
        return 0;
    std::size_t written = 0;
    vk::capture::CaptureImporter writer(link, second, [&](const vk::session::Exchange &e) {
        written += vk::session::format_exchange(e).size();
    });
    each_packet(data, size, [&](std::uint64_t n, std::uint64_t t, vk::capture::ByteSpan b, std::uint32_t wire) {
        writer.packet(n, t, b, wire);
    });
    writer.finish();
    (void)writer.summary();
    return 0;
}
