// Judging a status reply fetched over USB (internal; a plain function). The
// request and the reply's error bit are Common/internal/scanner_wire.h.
#pragma once

#include <cstdint>

#include "Common/structure.h"

namespace vk::usb {

// A fetch is accepted when the transfer returned 0 or more and the reply
// carries the request's time stamp; nothing else is examined.
bool status_reply_accepted(int transfer_result, const ResponseDeviceInfo &reply, std::uint32_t request_timestamp);

} // namespace vk::usb
