/*
 * Turns raw bytes into printable ASCII and back. What escape_text() writes, unescape_text()
 * restores byte for byte; message_text() is one-way, since it cuts long text and writes CR as \r,
 * which unescape_text() refuses.
 */
#include "record/session/text_escape.h"

#include <cstdio>

#include "record/session/hex.h"

namespace vk::session {

std::string escape_text(std::string_view raw)
{
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const auto c = static_cast<unsigned char>(raw[i]);
        // Only the outer spaces are escaped: " a b " becomes "\x20a b\x20".
        const bool edge_space = c == ' ' && (i == 0 || i + 1 == raw.size());
        if (c < 0x20 || c > 0x7e || c == '\\' || edge_space) {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// On failure *out keeps what was decoded before the bad escape; *bad_at is set only then.
bool unescape_text(std::string_view text, std::string *out, std::size_t *bad_at)
{
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out->push_back(text[i]);
            continue;
        }
        // The length test comes first so the indexes stay inside text: in "ab\x4" three characters
        // are left at offset 2, which is refused.
        if (text.size() - i < 4 || text[i + 1] != 'x' || hex_digit(text[i + 2]) < 0 || hex_digit(text[i + 3]) < 0)
            return *bad_at = i, false;
        out->push_back(static_cast<char>(hex_digit(text[i + 2]) << 4 | hex_digit(text[i + 3])));
        i += 3;
    }
    return true;
}

std::string message_text(std::string_view raw)
{
    constexpr std::size_t kShown = 80;
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const auto c = static_cast<unsigned char>(raw[i]);
        char piece[5] = {static_cast<char>(c), 0};
        if (c == '\r')
            std::snprintf(piece, sizeof piece, "\\r");
        else if (c < 0x20 || c > 0x7e || c == '\\')
            std::snprintf(piece, sizeof piece, "\\x%02x", c);
        const std::string_view p(piece);
        // Tested before appending: at 78 characters a four-character escape would make 82, so the
        // cut falls at 78.
        if (out.size() + p.size() > kShown)
            return out + "... (" + std::to_string(raw.size()) + " bytes)";
        out += p;
    }
    return out;
}

} // namespace vk::session
