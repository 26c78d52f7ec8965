// Status reply acceptance.
#include "usb/status_reply.h"

namespace vk::usb {

bool status_reply_accepted(int transfer_result, const ResponseDeviceInfo &reply, std::uint32_t request_timestamp)
{
    return transfer_result >= 0 && reply.dwTimestamp == request_timestamp;
}

} // namespace vk::usb
