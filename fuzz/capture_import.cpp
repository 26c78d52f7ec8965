// Fuzz target: captured packets through both passes of an import. The
// input's first byte picks the link type (bit 0x40: the file stops inside
// a record after the last packet); the rest is packets, each a 2-byte
// little-endian length and its bytes (the length a packet claims to have
// had is the next byte's multiple of its size). Whenever the import
// succeeds, the session it wrote must read back through the session
// reader.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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
    const bool file_cut = (data[0] & 0x40) != 0;
    vk::capture::CaptureImporter survey(link, options, [](const vk::session::Exchange &) {});
    std::uint64_t packets = 0;
    each_packet(data, size, [&](std::uint64_t n, std::uint64_t t, vk::capture::ByteSpan b, std::uint32_t wire) {
        survey.packet(n, t, b, wire);
        packets = n;
    });
    if (file_cut)
        survey.file_cut(packets);
    survey.finish();
    vk::capture::ImportOptions second;
    vk::session::Session header;
    std::string error;
    if (!survey.plan(&second, &header, &error))
        return 0;
    header.comments.push_back("imported from: fuzz");
    std::string text = vk::session::format_header(header);
    std::size_t written = 0;
    vk::capture::CaptureImporter writer(link, second, [&](const vk::session::Exchange &e) {
        text += vk::session::format_exchange(e) + "\n";
        ++written;
    });
    each_packet(data, size, [&](std::uint64_t n, std::uint64_t t, vk::capture::ByteSpan b, std::uint32_t wire) {
        writer.packet(n, t, b, wire);
    });
    if (file_cut)
        writer.file_cut(packets);
    writer.finish();
    (void)writer.summary();
    if (writer.failed())
        return 0;
    text += writer.closing_line(written);
    vk::session::Session back;
    vk::session::ParseError refusal;
    if (!vk::session::parse_session(text, &back, &refusal)) {
        std::fprintf(stderr, "the import wrote a session its reader refuses: line %d: %s\n", refusal.line,
                     refusal.reason.c_str());
        std::abort();
    }
    return 0;
}
