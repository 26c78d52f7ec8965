// The extended command set of the simulated scanners: INFO (the scanner's
// capabilities) and SCNX (a scan of a window of the glass at a resolution,
// in colour or grey, from the flatbed or the document feeder). Blocks are
// little-endian:
//
//   INFO  offset 0 "INFO", then 12 zero bytes                  (16 bytes)
//   SCNX  offset 0 "SCNX", 4 u32 width, 8 u32 height (pixels),  (32 bytes)
//         12 u32 rate (bytes/s, 0 = the simulator's own),
//         16 u32 x offset, 20 u32 y offset (pixels at the resolution,
//         from the glass's top left corner), 24 u16 resolution (dpi),
//         26 u8 mode (0 colour, 1 grey), 27 u8 source (0 flatbed,
//         1 feeder), 28 u32 0
//
// INFO is answered by a 32-byte CAPS record (scanner_caps.h), SCNX by the
// 16-byte IMAG header of scan_reply.h and the window's pixels.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vk::simscan {

inline constexpr std::size_t kExtendedCommandSize = 32;

// The glass, in micrometres, and its size in 1/600-inch units (rounded to
// the nearest unit, as at every resolution).
inline constexpr std::uint32_t kGlassWidthUm = 215900;
inline constexpr std::uint32_t kGlassHeightUm = 297000;
inline constexpr std::uint32_t kLowestDpi = 75;
inline constexpr std::uint32_t kHighestDpi = 600;

enum class ScanMode : std::uint8_t { Color = 0, Gray = 1 };
enum class ScanSource : std::uint8_t { Flatbed = 0, Feeder = 1 };

struct ScanWindow {
    std::uint32_t width = 0;  // pixels at dpi
    std::uint32_t height = 0;
    std::uint32_t x = 0;      // offset from the glass's left edge, pixels at dpi
    std::uint32_t y = 0;      // offset from its top edge
    std::uint32_t dpi = 300;  // 75, 150, 300 or 600
    ScanMode mode = ScanMode::Color;
};

struct ExtendedScan {
    ScanWindow window;
    std::uint32_t rate = 0;   // bytes per second, 0 = simulator default
    ScanSource source = ScanSource::Flatbed;
};

// True for the resolutions the scanners offer: 75, 150, 300, 600.
bool supported_dpi(std::uint32_t dpi);
// The glass's width and height in whole pixels at dpi:
// round(micrometres * dpi / 25400).
std::uint32_t glass_pixels(std::uint32_t micrometres, std::uint32_t dpi);
// True when the window is not empty and lies on the glass at its dpi.
bool window_fits(const ScanWindow &w);
// Bytes a pixel (3 colour, 1 grey) and of the whole window.
std::uint32_t bytes_per_pixel(ScanMode mode);
std::uint64_t window_bytes(const ScanWindow &w);

void encode_info_command(std::uint8_t out[16]);
void encode_extended_scan(const ExtendedScan &cmd, std::uint8_t out[kExtendedCommandSize]);

enum class ExtendedKind {
    Scan,       // a valid SCNX
    BadCommand, // a resolution, mode or source not offered, or reserved bytes set
    BadSize,    // an empty window or one beyond the glass
};
// Judges a complete SCNX block (kExtendedCommandSize bytes, magic already
// checked by the caller). *cmd is filled for Scan only.
ExtendedKind decode_extended_scan(const std::uint8_t *block, ExtendedScan *cmd);

} // namespace vk::simscan
