// Judging a status reply fetched over USB (internal; plain functions).
#pragma once

#include <cstdint>

#include "Common/structure.h"

// Bit of HighErrorCode that reports a scanner error.
constexpr std::uint8_t kScannerErrorBit = 0x04;

// A fetch is accepted when the transfer returned 0 or more and the reply
// carries the request's time stamp; nothing else is examined.
bool status_reply_accepted(int transfer_result, const ResponseDeviceInfo &reply, std::uint32_t request_timestamp);

// True when the reply reports a scanner error (HighErrorCode bit 0x04).
bool status_reply_reports_error(const ResponseDeviceInfo &reply);
