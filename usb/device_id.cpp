// Model lookup in a device-ID reply.
#include "usb/device_id.h"

#include <algorithm>
#include <cstring>

#include "Common/internal/common_support.h"

namespace vk::usb {

bool device_id_find_model(const unsigned char *reply, std::size_t reply_size, char *model, int model_size)
{
    if (model_size > 0)
        std::memset(model, 0, static_cast<std::size_t>(model_size));
    // The text searched always ends inside this copy: one zero byte more.
    char text[kDeviceIdReplySize + 1] = {};
    const std::size_t n = std::min(reply_size, kDeviceIdReplySize);
    if (reply != nullptr && n > 2)
        std::memcpy(text, reply + 2, n - 2);
    return find_model_name(text, model, model_size);
}

} // namespace vk::usb
