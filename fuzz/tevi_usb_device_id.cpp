// Fuzz target: the model lookup in an IEEE 1284 device-ID reply of any
// length and content.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "Common/CommonFunc.h"
#include "usb/device_id.h"

using namespace vk::usb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    char model[64 + 8];
    std::memset(model, 0x7f, sizeof model);
    const bool found = device_id_find_model(data, size, model, 64);
    // The guard bytes behind the 64 stay untouched.
    for (std::size_t i = 64; i < sizeof model; ++i)
        if (model[i] != 0x7f)
            __builtin_trap();
    if (!found) {
        for (int i = 0; i < 64; ++i)
            if (model[i] != 0)
                __builtin_trap();
        return 0;
    }
    // A model found is a table row that occurs in the text after the
    // length field, before its first zero byte and within the reply.
    bool is_row = false;
    for (const char *row : ModelName)
        is_row = is_row || std::strcmp(model, row) == 0;
    if (!is_row || size < 2)
        __builtin_trap();
    const std::size_t end = size < kDeviceIdReplySize ? size : kDeviceIdReplySize;
    std::string_view text(reinterpret_cast<const char *>(data) + 2, end - 2);
    text = text.substr(0, text.find('\0'));
    if (text.find(model) == std::string_view::npos)
        __builtin_trap();
    // A small model buffer is cut, never overrun.
    const int small = data[0] % 12;
    char cut[12 + 4];
    std::memset(cut, 0x7f, sizeof cut);
    if (!device_id_find_model(data, size, cut, small))
        __builtin_trap();
    for (std::size_t i = static_cast<std::size_t>(small); i < sizeof cut; ++i)
        if (cut[i] != 0x7f)
            __builtin_trap();
    return 0;
}
