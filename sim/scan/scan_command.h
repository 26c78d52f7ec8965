// The simulated scanner's command block: 16 bytes, little-endian.
//
//   offset 0  4 chars  "SCAN" (start a job) or "STOP" (abort the job)
//   offset 4  u32      image width in pixels   (SCAN; 0 in STOP)
//   offset 8  u32      image height in pixels  (SCAN; 0 in STOP)
//   offset 12 u32      stream rate, bytes per second; 0 = the simulator's own
//
// This is the simulator's protocol, carried as plain bytes by either
// transport; the transports neither frame nor interpret it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vk::simscan {

inline constexpr std::size_t kCommandSize = 16;
inline constexpr std::uint32_t kMaxSide = 16384;                 // pixels
inline constexpr std::uint64_t kMaxImageBytes = 256ull << 20;    // 256 MiB

struct ScanCommand {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t rate = 0; // bytes per second, 0 = simulator default
};

enum class CommandKind {
    Scan,       // a valid SCAN block
    Stop,       // a STOP block
    Incomplete, // fewer than kCommandSize bytes
    BadMagic,   // neither SCAN nor STOP
    BadSize,    // SCAN with a zero side, a side above kMaxSide or too many bytes
};

// Bytes of RGB 8-bit image data of a width x height scan.
std::uint64_t image_bytes(std::uint32_t width, std::uint32_t height);

void encode_scan_command(const ScanCommand &cmd, std::uint8_t out[kCommandSize]);
void encode_stop_command(std::uint8_t out[kCommandSize]);

// Judges the first kCommandSize bytes of data. *cmd is filled for Scan only.
CommandKind decode_command(const std::uint8_t *data, std::size_t len, ScanCommand *cmd);

} // namespace vk::simscan
