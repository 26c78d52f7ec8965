#include "net/udp_exchange.h"

#include <cstring>

namespace vk::net {

bool has_reply_flag(const unsigned char *bytes, std::size_t len)
{
    return len > kFlagOffset && bytes[kFlagOffset] == kReplyFlag;
}

bool accept_status_reply(const unsigned char *bytes, std::size_t len, std::uint32_t sender_ip,
                         std::uint32_t expected_ip)
{
    return len >= 1 && sender_ip == expected_ip && has_reply_flag(bytes, len);
}

ResponseDeviceInfo status_record_from(const unsigned char *bytes, std::size_t len)
{
    ResponseDeviceInfo record;
    std::memset(&record, 0, sizeof record);
    std::memcpy(&record, bytes, len < sizeof record ? len : sizeof record);
    return record;
}

} // namespace vk::net
