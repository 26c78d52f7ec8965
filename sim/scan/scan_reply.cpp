#include "sim/scan/scan_reply.h"

#include <cstring>

#include "sim/scan/wire_le.h"

namespace vk::simscan {

void encode_reply(const ScanReply &reply, std::uint8_t out[kReplySize])
{
    std::memcpy(out, "IMAG", 4);
    put_le32(out + 4, reply.status);
    put_le32(out + 8, reply.width);
    put_le32(out + 12, reply.height);
}

bool decode_reply(const std::uint8_t *data, std::size_t len, ScanReply *reply)
{
    if (len < kReplySize || std::memcmp(data, "IMAG", 4) != 0)
        return false;
    reply->status = get_le32(data + 4);
    reply->width = get_le32(data + 8);
    reply->height = get_le32(data + 12);
    return true;
}

} // namespace vk::simscan
