#include "tools/vkscan/probe_reply.h"

#include "Common/internal/scanner_wire.h"

namespace vk::vkscan {

int accept_probe_reply(const char *reply)
{
    return reply && static_cast<unsigned char>(reply[vk::kFlagOffset]) == vk::kReplyFlag ? 1 : 0;
}

} // namespace vk::vkscan
