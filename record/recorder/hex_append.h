// The writer's hex: lower-case, two digits a byte, appended to the text it
// builds. It turns a whole image into text, so it is made to be quick
// (sixteen bytes at a time where the processor has SSE2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vk::record {

void append_hex(const std::uint8_t *data, std::size_t len, std::string *out);

} // namespace vk::record
