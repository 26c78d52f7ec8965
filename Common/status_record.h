// The status exchange's bytes as both libraries carry them (internal; not
// installed): the request that the network library sends as a datagram and
// the USB library as a control transfer, and the reply's error bit.
#pragma once

#include <cstdint>

#include "Common/structure.h"

namespace vk {

// UDP and TCP port of a network scanner.
inline constexpr std::uint16_t kScannerPort = 53550;
inline constexpr std::uint8_t kRequestFlag = 0x10;
// Bit of HighErrorCode by which the scanner reports an error.
inline constexpr std::uint8_t kScannerErrorBit = 0x04;

// The 12-byte request: "NETC", flag 0x10, three zero bytes and the low
// 32 bits of tick.
RequestDeviceInfo build_status_request(std::uint64_t tick);

// True when the reply reports a scanner error (HighErrorCode bit 0x04).
bool reports_scanner_error(const ResponseDeviceInfo &reply);

} // namespace vk
