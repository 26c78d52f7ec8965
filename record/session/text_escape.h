// Free text on a session line (serial strings, device IDs): printable ASCII
// as it is, backslash and other bytes as \xNN, a space at either end as \x20.
#pragma once

#include <string>
#include <string_view>

namespace vk::session {

std::string escape_text(std::string_view raw);
// false (with the offset of the bad escape in *bad_at) for a broken escape.
bool unescape_text(std::string_view text, std::string *out, std::size_t *bad_at);

// A piece of outside text as a message quotes it, safe on a terminal:
// printable ASCII as it is, CR as \r, backslash and other bytes as \xNN.
// Longer than 80 characters once escaped, it is cut there (never inside an
// escape) and followed by "... (N bytes)", N the size of raw.
std::string message_text(std::string_view raw);

} // namespace vk::session
