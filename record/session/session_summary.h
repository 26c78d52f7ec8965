// What a session holds, in figures: for `vksim session info`.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "record/session/session.h"

namespace vk::session {

struct DirectionTotals {
    std::uint64_t exchanges = 0, bytes = 0;
};

struct SessionSummary {
    std::map<std::string, std::uint64_t> kinds; // exchanges of each kind, by name
    DirectionTotals to_scanner, to_host;        // payloads each way
    std::uint64_t pauses_ms = 0;                // the scanners' recorded silences, summed
    std::uint64_t connections = 0, datagrams = 0;
};

// Payload sizes come from the exchanges (bytes held or left in the file).
SessionSummary summarize(const Session &s);

// The report of `vksim session info` from the summary and the session's
// header; file_line: the first line (name, version, compression, sizes).
std::string format_summary(const Session &s, const SessionSummary &sum, const std::string &file_line);

} // namespace vk::session
