// Two sessions compared exchange by exchange, for `vksim session diff`: a
// back-end's session against a known-good one. Each network connection (the
// n-th to an address) and each USB device is compared on its own, as turns:
// the bytes one side sent until the other acted (so receives cut at other
// places do not count as a difference) and the single exchanges between
// them. What follows the host's clock is not compared: datagrams, the
// status control requests, empty bulk IN time-outs and the pauses, and
// (unless exact) the time stamp a discovery reply echoes (the rule of
// record/session/host_clock.h, which replay follows too). A difference at
// an exchange that captures do not carry (USB opens, closes, interface
// claims and releases), where one session was imported from a capture,
// says so; `captured` leaves those exchanges out altogether. The files are
// read forward (SessionFile::exchanges()), each connection and device from
// both in step, so what is held does not grow with the exchanges.
#pragma once

#include <string>

#include "record/session/session_file.h"

namespace vk::session {

struct SessionDiff {
    bool same = true;
    std::string text; // the report, one block per connection or device that differs, then a summary
    // Which file could not be read again as its first reading read it, and
    // why ("A: ..."): the comparison then says nothing; empty when both read.
    std::string error;
};

struct DiffRules {
    bool exact = false;    // the host's time stamps in the records are compared too
    bool captured = false; // only what a capture carries is compared
};

// Whether a capture of the bus or the network shows the exchange: USB
// opens, closes, interface claims and releases it does not (an import
// infers claims and releases from the transfers).
bool carried_by_captures(const Exchange &e);

SessionDiff diff_sessions(const SessionFile &a, const SessionFile &b, const std::string &name_a,
                          const std::string &name_b, const DiffRules &rules = {});

} // namespace vk::session
