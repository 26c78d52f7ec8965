// Where a replayed program left its recorded session, as a person reads it.
#pragma once

#include <string>
#include <string_view>

#include "record/session/session.h"

namespace vk::session {

struct Divergence {
    int exchange = 0;  // 1-based exchange number in the session; 0: none (a request
                       // of a kind the session does not hold at all)
    int line = 0;      // its line in the session file
    std::string what;  // one sentence: what the program did instead
    bool bytes = false; // expected/actual below are meaningful
    Bytes expected, actual;
};

// The divergence at exchange e of s (nullptr: at none) with the sentence
// what; with both expected and actual given, the report shows their bytes.
Divergence divergence_at(const Session &s, const Exchange *e, std::string what, const Bytes *expected = nullptr,
                         const Bytes *actual = nullptr);
// The same for the exchange at index (0-based) read from line, for a reader
// that does not hold the session's exchanges.
Divergence divergence_at(std::size_t index, int line, std::string what, const Bytes *expected = nullptr,
                         const Bytes *actual = nullptr);

// A window of both byte strings around their first difference, with a
// marker under it:
//   expected (16 bytes): 53 43 41 4e 40 00 ...
//   actual   (16 bytes): 53 43 41 4e 41 00 ...
//                                    ^^ first difference at byte 4
std::string hex_diff(const Bytes &expected, const Bytes &actual);
// The same with other names for the two rows.
std::string hex_diff(const Bytes &expected, const Bytes &actual, const char *first, const char *second);

// The whole report, starting "vksim replay: FILE: divergence at exchange N
// (line L): ...".
std::string format_divergence(const Divergence &d, const std::string &file);

// "the program stopped after OF of the SIZE bytes of exchange N (line L)
// and wrote W": a program that stopped reading the scanner's bytes in the
// middle of an exchange and wrote instead. W is the command's name (the
// printable text its bytes start with) or its size.
std::string stopped_reading(std::size_t of, std::size_t size, int exchange, int line, const Bytes &written);

// The exchange and line that a report made by format_divergence names
// (0 for what it does not name); false when the text is no such report.
bool divergence_place(std::string_view report, int *exchange, int *line);

} // namespace vk::session
