// The scanner's wire facts, in one place (internal; not installed): the
// port, the status request and reply records as bytes, their flags and the
// error bit, and the USB control requests. Both libraries, the simulators,
// the recorder, replay, the tools and the benchmarks take them from here.
//
// Header-only, so that a component that must not link the libraries (the
// recorder, preloaded into a host) can use it too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "Common/structure.h"

namespace vk {

// UDP and TCP port of a network scanner: discovery, status, probe and the
// data connection.
inline constexpr std::uint16_t kScannerPort = 53550;

// The four bytes every request and reply starts with.
inline constexpr char kNetworkId[4] = {'N', 'E', 'T', 'C'};

// Byte 4 of a datagram or record: what it is.
inline constexpr std::size_t kFlagOffset = 4;
inline constexpr std::uint8_t kRequestFlag = 0x10; // a status request, a probe, a discovery request
inline constexpr std::uint8_t kReplyFlag = 0x20;   // a scanner's reply

// The status request: 12 bytes, the time stamp in bytes 8 to 11.
inline constexpr std::size_t kRequestSize = sizeof(RequestDeviceInfo);
inline constexpr std::size_t kTimestampOffset = offsetof(RequestDeviceInfo, dwTimestamp);
// The status reply: 80 bytes; it echoes the time stamp at the same offset.
inline constexpr std::size_t kReplySize = sizeof(ResponseDeviceInfo);
inline constexpr std::size_t kHighErrorOffset = offsetof(ResponseDeviceInfo, HighErrorCode);
static_assert(kRequestSize == 12 && kReplySize == 80);
static_assert(offsetof(ResponseDeviceInfo, dwTimestamp) == kTimestampOffset);
static_assert(offsetof(ResponseDeviceInfo, ResponseFlag) == kFlagOffset);

// Bit of HighErrorCode by which the scanner reports an error.
inline constexpr std::uint8_t kScannerErrorBit = 0x04;

// The scanner's bulk endpoints, and the bit of an endpoint address that
// makes it an IN endpoint (device to host).
inline constexpr std::uint8_t kBulkInEndpoint = 0x81;
inline constexpr std::uint8_t kBulkOutEndpoint = 0x02;
inline constexpr std::uint8_t kEndpointInBit = 0x80;

// USB control requests (bmRequestType, bRequest): the status request record
// goes out with a vendor request to the device, the reply comes back with
// another; the device ID is the printing-device class's GET_DEVICE_ID.
inline constexpr std::uint8_t kStatusSendType = 0x40;  // host to device, vendor, device
inline constexpr std::uint8_t kStatusSendRequest = 0x70;
inline constexpr std::uint8_t kStatusFetchType = 0xC0; // device to host, vendor, device
inline constexpr std::uint8_t kStatusFetchRequest = 0x71;
inline constexpr std::uint8_t kDeviceIdType = 0xA1;    // device to host, class, interface
inline constexpr std::uint8_t kDeviceIdRequest = 0;

// The 12-byte request: "NETC", the request flag, three zero bytes and the
// low 32 bits of tick.
inline RequestDeviceInfo build_status_request(std::uint64_t tick)
{
    RequestDeviceInfo request;
    std::memset(&request, 0, sizeof request);
    std::memcpy(&request.dwNetworkID, kNetworkId, sizeof kNetworkId);
    request.RequestFlag = kRequestFlag;
    request.dwTimestamp = static_cast<std::uint32_t>(tick);
    return request;
}

// True for a status request or probe as a scanner judges it: at least 8
// bytes, "NETC", then the request flag.
inline bool is_status_request(const std::uint8_t *data, std::size_t len)
{
    return len >= 8 && std::memcmp(data, kNetworkId, sizeof kNetworkId) == 0 && data[kFlagOffset] == kRequestFlag;
}

// The time stamp a request of len bytes carries; 0 when it is too short.
inline std::uint32_t request_timestamp(const std::uint8_t *request, std::size_t len)
{
    std::uint32_t stamp = 0;
    if (len >= kRequestSize)
        std::memcpy(&stamp, request + kTimestampOffset, sizeof stamp);
    return stamp;
}

// A scanner's status reply: "NETC", the flag, the time stamp echoed,
// HighErrorCode and the model text (cut to 63 characters), the rest zero.
inline ResponseDeviceInfo make_status_reply(std::uint8_t high_error, std::string_view model,
                                            std::uint32_t timestamp = 0, std::uint8_t flag = kReplyFlag)
{
    ResponseDeviceInfo reply;
    std::memset(&reply, 0, sizeof reply);
    std::memcpy(&reply.NetworkID, kNetworkId, sizeof kNetworkId);
    reply.ResponseFlag = flag;
    reply.dwTimestamp = timestamp;
    reply.HighErrorCode = high_error;
    const std::size_t n = std::min(model.size(), sizeof reply.szModelName - 1);
    std::memcpy(reply.szModelName, model.data(), n);
    reply.ModelNameLen = static_cast<std::uint8_t>(n);
    return reply;
}

// True when the reply reports a scanner error (the error bit of HighErrorCode).
inline bool reports_scanner_error(const ResponseDeviceInfo &reply)
{
    return (reply.HighErrorCode & kScannerErrorBit) != 0;
}

} // namespace vk
