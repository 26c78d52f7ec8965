/*
 * Converts between scan requests and their wire blocks, and judges whether a requested window can
 * be scanned. Decoding checks the block's fixed choices first and its geometry second, since
 * window_fits() can only measure the glass at a supported resolution. The functions keep no state,
 * so their results depend on the arguments alone.
 */
#include "sim/scan/scan_window.h"

#include <cstring>

#include "sim/scan/wire_le.h"

namespace vk::simscan {

bool supported_dpi(std::uint32_t dpi)
{
    return dpi == 75 || dpi == 150 || dpi == 300 || dpi == 600;
}

std::uint32_t glass_pixels(std::uint32_t micrometres, std::uint32_t dpi)
{
    // Adding half the divisor before dividing rounds halves up: 215900 at 75 dpi is 637.5 and
    // gives 638. The product is formed in 64 bits so that large lengths do not wrap.
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(micrometres) * dpi + 12700) / 25400);
}

bool window_fits(const ScanWindow &w)
{
    if (w.width == 0 || w.height == 0 || !supported_dpi(w.dpi))
        return false;
    // Summed in 64 bits: in 32 bits an x of 4294967295 with a width of 2 would wrap to 1 and pass
    // as lying on the glass.
    const std::uint64_t right = static_cast<std::uint64_t>(w.x) + w.width;
    const std::uint64_t bottom = static_cast<std::uint64_t>(w.y) + w.height;
    return right <= glass_pixels(kGlassWidthUm, w.dpi) && bottom <= glass_pixels(kGlassHeightUm, w.dpi);
}

std::uint32_t bytes_per_pixel(ScanMode mode)
{
    return mode == ScanMode::Gray ? 1u : 3u;
}

std::uint64_t window_bytes(const ScanWindow &w)
{
    return static_cast<std::uint64_t>(w.width) * w.height * bytes_per_pixel(w.mode);
}

void encode_info_command(std::uint8_t out[16])
{
    std::memset(out, 0, 16);
    std::memcpy(out, "INFO", 4);
}

void encode_extended_scan(const ExtendedScan &cmd, std::uint8_t out[kExtendedCommandSize])
{
    // Clears bytes 28 to 31 too, which decode_extended_scan() requires to be zero.
    std::memset(out, 0, kExtendedCommandSize);
    std::memcpy(out, "SCNX", 4);
    put_le32(out + 4, cmd.window.width);
    put_le32(out + 8, cmd.window.height);
    put_le32(out + 12, cmd.rate);
    put_le32(out + 16, cmd.window.x);
    put_le32(out + 20, cmd.window.y);
    out[24] = static_cast<std::uint8_t>(cmd.window.dpi);
    out[25] = static_cast<std::uint8_t>(cmd.window.dpi >> 8);
    out[26] = static_cast<std::uint8_t>(cmd.window.mode);
    out[27] = static_cast<std::uint8_t>(cmd.source);
}

ExtendedKind decode_extended_scan(const std::uint8_t *block, ExtendedScan *cmd)
{
    ExtendedScan c;
    c.window.width = get_le32(block + 4);
    c.window.height = get_le32(block + 8);
    c.rate = get_le32(block + 12);
    c.window.x = get_le32(block + 16);
    c.window.y = get_le32(block + 20);
    c.window.dpi = static_cast<std::uint32_t>(block[24]) | static_cast<std::uint32_t>(block[25]) << 8;
    // Mode and source are range-checked as raw bytes, before the casts below turn them into enum
    // values. A block wrong here and in its size is reported as BadCommand.
    if (!supported_dpi(c.window.dpi) || block[26] > 1 || block[27] > 1 || get_le32(block + 28) != 0)
        return ExtendedKind::BadCommand;
    c.window.mode = static_cast<ScanMode>(block[26]);
    c.source = static_cast<ScanSource>(block[27]);
    if (!window_fits(c.window))
        return ExtendedKind::BadSize;
    // A null cmd asks for the verdict alone.
    if (cmd)
        *cmd = c;
    return ExtendedKind::Scan;
}

} // namespace vk::simscan
