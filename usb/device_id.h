// The model named in an IEEE 1284 device-ID reply (internal; a plain
// function of the reply's bytes).
#pragma once

#include <cstddef>

namespace vk::usb {

// Size of the device-ID request's data stage.
constexpr std::size_t kDeviceIdReplySize = 171;

// Clears the model_size bytes of model, then looks the supported models up,
// in table order, in the reply text that starts after its 2-byte length
// field and ends at its first zero byte (or after reply_size bytes, at most
// kDeviceIdReplySize). Copies the first model found (GetModelName with
// model_size). Returns true when one was found.
bool device_id_find_model(const unsigned char *reply, std::size_t reply_size, char *model, int model_size);

} // namespace vk::usb
