// Building the status request record.
#include "status_request.h"

#include <cstdint>
#include <cstring>

RequestDeviceInfo build_status_request(unsigned long tick)
{
    RequestDeviceInfo request;
    std::memset(&request, 0, sizeof request);
    std::memcpy(&request.dwNetworkID, "NETC", 4);
    request.RequestFlag = 0x10;
    request.dwTimestamp = static_cast<std::uint32_t>(tick);
    return request;
}
