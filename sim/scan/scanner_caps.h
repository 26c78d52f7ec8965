// The CAPS record that answers INFO: 32 bytes, little-endian.
//
//   offset 0  "CAPS"
//   offset 4  u32 flags: bit 0 a document feeder, bit 1 grey scans (always)
//   offset 8  u32 glass width, micrometres     offset 12 u32 glass height
//   offset 16 u32 pages left in the feeder (0 without one)
//   offset 20 u32 highest resolution, dpi      offset 24 u32 lowest
//   offset 28 u32 0
#pragma once

#include <cstddef>
#include <cstdint>

namespace vk::simscan {

inline constexpr std::size_t kCapsSize = 32;
inline constexpr std::uint32_t kCapsFeeder = 1u << 0;
inline constexpr std::uint32_t kCapsGray = 1u << 1;

struct ScannerCaps {
    std::uint32_t flags = kCapsGray;
    std::uint32_t glass_width_um = 0;
    std::uint32_t glass_height_um = 0;
    std::uint32_t pages_left = 0;
    std::uint32_t highest_dpi = 0;
    std::uint32_t lowest_dpi = 0;
};

void encode_caps(const ScannerCaps &caps, std::uint8_t out[kCapsSize]);
// True when data holds a CAPS record (kCapsSize bytes starting "CAPS").
bool decode_caps(const std::uint8_t *data, std::size_t len, ScannerCaps *caps);

} // namespace vk::simscan
