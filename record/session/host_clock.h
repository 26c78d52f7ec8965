// The bytes of the scanners' records that follow the host's clock rather
// than the scanner or the program: the time stamp of a status request (or
// probe), and the same field of a reply that echoes its request's. Two
// recordings of the same scan differ there and nowhere else, so replay
// never holds a program to them (a recorded reply that echoed its
// request's stamp echoes the new request's; a USB status request is
// compared without its stamp), and `vksim session diff` leaves them out
// unless asked for every byte. The one rule for both.
#pragma once

#include <cstddef>

#include "Common/internal/scanner_wire.h"
#include "record/session/session.h"

namespace vk::session {

// Where a record holds the host's clock.
inline constexpr std::size_t kHostClockAt = kTimestampOffset, kHostClockSize = 4;

// Whether reply carries request's time stamp where a reply echoes it
// (both long enough to hold one).
bool echoes_host_clock(const Bytes &reply, const Bytes &request);

// The record as compared. answering nullptr: record is a request, its time
// stamp zeroed (when it is long enough to hold one); otherwise record is
// the reply to *answering, its stamp zeroed when it echoes that request's.
Bytes without_host_clock(Bytes record, const Bytes *answering = nullptr);

} // namespace vk::session
