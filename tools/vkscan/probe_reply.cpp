#include "probe_reply.h"

namespace vkscan {

int accept_probe_reply(const char *reply)
{
    return reply && static_cast<unsigned char>(reply[4]) == 0x20 ? 1 : 0;
}

} // namespace vkscan
