// Fuzz target: acceptance and error judgement of a status reply fetched
// over USB, and the request built for a tick count.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "usb/status_reply.h"
#include "Common/internal/scanner_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Layout: transfer result (4), request tick (8), reply bytes (up to 80).
    std::int32_t result = 0;
    std::uint64_t tick = 0;
    ResponseDeviceInfo reply;
    std::memset(&reply, 0, sizeof reply);
    std::size_t pos = 0;
    auto take = [&](void *out, std::size_t n) {
        const std::size_t k = size - pos < n ? size - pos : n;
        if (k > 0)
            std::memcpy(out, data + pos, k);
        pos += k;
    };
    if (data != nullptr) {
        take(&result, sizeof result);
        take(&tick, sizeof tick);
        take(&reply, sizeof reply);
    }
    const RequestDeviceInfo request = vk::build_status_request(tick);
    if (std::memcmp(&request, "NETC\x10\0\0\0", 8) != 0 || request.dwTimestamp != static_cast<std::uint32_t>(tick))
        __builtin_trap();
    const bool accepted = vk::usb::status_reply_accepted(result, reply, request.dwTimestamp);
    if (accepted != (result >= 0 && reply.dwTimestamp == static_cast<std::uint32_t>(tick)))
        __builtin_trap();
    if (vk::reports_scanner_error(reply) != ((reply.HighErrorCode & 0x04) != 0))
        __builtin_trap();
    return 0;
}
