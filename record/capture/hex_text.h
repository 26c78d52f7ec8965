// Bytes as the lower-case hex of a session's payloads, written straight
// into a caller's buffer (no string to grow or fill first).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vk::capture {

// Writes the 2 * len digits of data at out; returns the end of them.
char *write_hex(char *out, const std::uint8_t *data, std::size_t len);

} // namespace vk::capture
