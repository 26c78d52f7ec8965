// The simulated scanner's reply header: 16 bytes, little-endian, sent before
// the image bytes of a SCAN or SCNX.
//
//   offset 0  4 chars  "IMAG"
//   offset 4  u32      status: 0 ok (the image bytes follow: width*height*3
//                      for SCAN, the window's bytes for SCNX), otherwise a
//                      ReplyStatus and nothing follows
//   offset 8  u32      width in pixels (echo of the command)
//   offset 12 u32      height in pixels
#pragma once

#include <cstddef>
#include <cstdint>

namespace vk::simscan {

inline constexpr std::size_t kReplySize = 16;

enum ReplyStatus : std::uint32_t {
    kReplyOk = 0,
    kReplyBadCommand = 1, // unknown block
    kReplyBadSize = 2,    // size out of range
    kReplyNoDocuments = 3, // feeder scan: the feeder is empty, or there is none
    kReplyJam = 4,         // feeder scan: the page jammed (and was not fed)
    kReplyBusy = 5,        // another session of the scanner has a job streaming
};

struct ScanReply {
    std::uint32_t status = kReplyOk;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

void encode_reply(const ScanReply &reply, std::uint8_t out[kReplySize]);

// True when data holds a reply header (kReplySize bytes starting "IMAG").
bool decode_reply(const std::uint8_t *data, std::size_t len, ScanReply *reply);

} // namespace vk::simscan
