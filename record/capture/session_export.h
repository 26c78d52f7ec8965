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
#include "record/session/session_reader.h"

namespace vk::capture {

inline constexpr std::size_t kSegmentBytes = 1448;
// Where the exported time stamps start (nanoseconds since the epoch).
inline constexpr std::uint64_t kExportEpochNs = 1700000000ull * 1000000000ull;

using FrameSink = std::function<void(std::uint64_t time_ns, ByteSpan frame)>;

// What an export needs to know before its first packet: the link type
// (USB for a session of USB exchanges only, Ethernet otherwise) and the
// index of the string read that gave the exported device's serial.
struct ExportPlan {
    int link = 0;
    std::uint8_t serial_index = 0;
};

// The plan for a session's header (its exchanges need not be held) from
// one pass over its exchanges.
ExportPlan plan_export(const session::Session &header, session::ExchangeStream &exchanges);
// Writes the packet of each exchange of the stream (the session's, from the
// first) to sink as it comes, so that what the export holds does not grow
// with the session; *notes gets what had no wire form. An exchange's bytes
// must be its own (a payload left in the text fetched first).
void export_exchanges(const session::Session &header, const ExportPlan &plan, session::ExchangeStream &exchanges,
                      const FrameSink &sink, std::vector<std::string> *notes);

// The same of a session in memory.
int export_link(const session::Session &s);
void export_session(const session::Session &s, const FrameSink &sink, std::vector<std::string> *notes);

// The Internet checksum of bytes, starting from sum.
std::uint16_t internet_checksum(ByteSpan bytes, std::uint32_t sum = 0);

} // namespace vk::capture
