// Two sessions compared exchange by exchange, for `vksim session diff`: a
// back-end's session against a known-good one. Each network connection (the
// n-th to an address) and each USB device is compared on its own, as turns:
// the bytes one side sent until the other acted (so receives cut at other
// places do not count as a difference) and the single exchanges between
// them. What follows the host's clock is not compared: datagrams, the
// status control requests, empty bulk IN time-outs and the pauses.
#pragma once

#include <string>

#include "record/session/session_file.h"

namespace vk::session {

struct SessionDiff {
    bool same = true;
    std::string text; // the report, one block per connection or device that differs, then a summary
};

SessionDiff diff_sessions(const SessionFile &a, const SessionFile &b, const std::string &name_a,
                          const std::string &name_b);

} // namespace vk::session
