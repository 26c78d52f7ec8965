/*
 * Packs a scanner's capabilities into the fixed CAPS record and reads them back, with both
 * directions using the same offsets.
 */
#include "sim/scan/scanner_caps.h"

#include <cstring>

#include "sim/scan/wire_le.h"

namespace vk::simscan {

void encode_caps(const ScannerCaps &caps, std::uint8_t out[kCapsSize])
{
    // Leaves the last four bytes, which no field fills, at zero.
    std::memset(out, 0, kCapsSize);
    std::memcpy(out, "CAPS", 4);
    put_le32(out + 4, caps.flags);
    put_le32(out + 8, caps.glass_width_um);
    put_le32(out + 12, caps.glass_height_um);
    put_le32(out + 16, caps.pages_left);
    put_le32(out + 20, caps.highest_dpi);
    put_le32(out + 24, caps.lowest_dpi);
}

bool decode_caps(const std::uint8_t *data, std::size_t len, ScannerCaps *caps)
{
    // The length is tested first so that a short buffer is never compared or read. On failure
    // *caps keeps its old values; bytes beyond the record are ignored.
    if (len < kCapsSize || std::memcmp(data, "CAPS", 4) != 0)
        return false;
    caps->flags = get_le32(data + 4);
    caps->glass_width_um = get_le32(data + 8);
    caps->glass_height_um = get_le32(data + 12);
    caps->pages_left = get_le32(data + 16);
    caps->highest_dpi = get_le32(data + 20);
    caps->lowest_dpi = get_le32(data + 24);
    return true;
}

} // namespace vk::simscan
