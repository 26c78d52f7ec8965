// Hex text of bytes, lower case, no separators; and the value of one hex
// digit, for the other texts of a session that hold some.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vk::session {

std::string to_hex(const std::uint8_t *data, std::size_t len);
// The same, appended to *out.
void append_hex(std::string *out, const std::uint8_t *data, std::size_t len);
// The same, the 2 * len digits written at out (no string to grow or fill
// first); returns the end of them. The recorder and the importer turn whole
// images into text with it, so it takes sixteen bytes a step where the
// processor has SSE2.
char *write_hex(char *out, const std::uint8_t *data, std::size_t len);
inline std::string to_hex(const std::vector<std::uint8_t> &b) { return to_hex(b.data(), b.size()); }

// false (with the offending character's offset in *bad_at) for an odd
// length or a character that is not a hex digit.
bool from_hex(std::string_view text, std::vector<std::uint8_t> *out, std::size_t *bad_at);
// The same, the text.size() / 2 bytes written at `to` (which what the text
// decodes to fits), for a reader that decodes a long payload a piece at a
// time into a buffer it keeps; on false what `to` holds is undefined.
bool read_hex(std::string_view text, std::uint8_t *to, std::size_t *bad_at);

// 0 to 15 for 0-9, a-f, A-F; -1 for any other character.
int hex_digit(char c);

} // namespace vk::session
