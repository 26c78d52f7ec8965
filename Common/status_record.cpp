#include "Common/status_record.h"

#include <cstring>

namespace vk {

RequestDeviceInfo build_status_request(std::uint64_t tick)
{
    RequestDeviceInfo request;
    std::memset(&request, 0, sizeof request);
    std::memcpy(&request.dwNetworkID, "NETC", 4);
    request.RequestFlag = kRequestFlag;
    request.dwTimestamp = static_cast<std::uint32_t>(tick);
    return request;
}

bool reports_scanner_error(const ResponseDeviceInfo &reply)
{
    return (reply.HighErrorCode & kScannerErrorBit) != 0;
}

} // namespace vk
