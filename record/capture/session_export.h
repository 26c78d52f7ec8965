// A session made into captured packets that Wireshark's own dissectors
// read: network sessions as Ethernet/IPv4 frames (each connection with its
// handshake, segments of at most 1448 bytes, correct sequence numbers and
// checksums), USB sessions as usbmon packets (link type 220), a
// submission and a completion per transfer. Time stamps follow the
// recorded pauses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "record/capture/packet_decode.h"
#include "record/session/session.h"

namespace vk::capture {

inline constexpr std::size_t kSegmentBytes = 1448;
// Where the exported time stamps start (nanoseconds since the epoch).
inline constexpr std::uint64_t kExportEpochNs = 1700000000ull * 1000000000ull;

using FrameSink = std::function<void(std::uint64_t time_ns, ByteSpan frame)>;

// The link type an export of s writes: USB for a session of USB
// exchanges only, Ethernet otherwise.
int export_link(const session::Session &s);

// Writes every packet of s to sink; *notes gets what had no wire form.
void export_session(const session::Session &s, const FrameSink &sink, std::vector<std::string> *notes);

// The Internet checksum of bytes, starting from sum.
std::uint16_t internet_checksum(ByteSpan bytes, std::uint32_t sum = 0);

} // namespace vk::capture
