// The hex text of payloads (record/session/hex.h) against texts made
// without it: snprintf("%02x") of every byte and literal strings. The
// encoder takes sixteen bytes a step where it can, so lengths run past
// several steps and the input starts at every offset from a 16-byte
// boundary. The decoder, back over every byte value and at every bad
// digit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "record/session/hex.h"

namespace {

// Two lower-case digits a byte, as the C library prints them.
std::string printf_hex(const std::uint8_t *data, std::size_t len)
{
    std::string out;
    for (std::size_t i = 0; i < len; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", data[i]);
        out += pair;
    }
    return out;
}

// The three ways in to the encoder, each checked against expected: the
// digits written in place (and nothing past them), appended to a string
// that holds text already, and returned.
void expect_every_form(const std::uint8_t *data, std::size_t len, const std::string &expected, const std::string &what)
{
    std::string out(expected.size() + 1, '#');
    const char *end = vk::session::write_hex(out.data(), data, len);
    EXPECT_EQ(static_cast<std::ptrdiff_t>(expected.size()), end - out.data()) << what;
    EXPECT_EQ('#', out.back()) << what << ": wrote past its digits";
    out.pop_back();
    EXPECT_EQ(expected, out) << what << ": write_hex";

    std::string appended = "tcp-in 1 ";
    vk::session::append_hex(&appended, data, len);
    EXPECT_EQ("tcp-in 1 " + expected, appended) << what << ": append_hex";

    EXPECT_EQ(expected, vk::session::to_hex(data, len)) << what << ": to_hex";
}

TEST(HexText, MatchesPrintfForEveryLengthFromEveryAlignment)
{
    // A 256-byte run holds every byte value once ((i + 17 * offset) * 7 + 3
    // at place i); over the sixteen offsets each value takes every place of
    // a 16-byte step.
    alignas(16) std::uint8_t buffer[16 + 256 + 16];
    for (std::size_t align = 0; align < 16; ++align) {
        std::uint8_t *data = buffer + align;
        for (std::size_t i = 0; i < 256; ++i)
            data[i] = static_cast<std::uint8_t>((i + align * 17) * 7 + 3);
        for (std::size_t len = 0; len <= 70; ++len)
            expect_every_form(data, len, printf_hex(data, len),
                              "offset " + std::to_string(align) + ", " + std::to_string(len) + " bytes");
        expect_every_form(data, 256, printf_hex(data, 256), "offset " + std::to_string(align) + ", 256 bytes");
    }
}

TEST(HexText, LiteralTexts)
{
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char *text;
    };
    const Case cases[] = {
        {{}, ""},
        {{0x00}, "00"},
        {{0x0f, 0xf0, 0x9a, 0xa9}, "0ff09aa9"},
        // One whole step and one byte more: the step and the byte-wise tail.
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10, 0x5a},
         "0123456789abcdeffedcba98765432105a"},
        // Two steps: high-bit bytes, digits next to letters, then a SCNX block.
        {{0x80, 0x7f, 0xff, 0x00, 0x09, 0x0a, 0x90, 0xa0, 0x99, 0xaa, 0x19, 0x1a, 0x91, 0xa1, 0x3c, 0xc3,
          0x53, 0x43, 0x4e, 0x58, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x58, 0x02, 0x01, 0x00},
         "807fff00090a90a099aa191a91a13cc353434e58000000003000000058020100"},
    };
    for (const Case &c : cases)
        for (std::size_t align = 0; align < 16; ++align) {
            alignas(16) std::uint8_t buffer[16 + 64];
            std::copy(c.bytes.begin(), c.bytes.end(), buffer + align);
            expect_every_form(buffer + align, c.bytes.size(), c.text,
                              std::string(c.text) + " at offset " + std::to_string(align));
        }
}

// Long payloads are decoded many digits a step: every byte value, both
// cases, and a bad character at every place of a step (including those
// that lower-case into a digit's or a letter's range) is found where it is.
TEST(HexText, DecodesEveryByteAndFindsEveryBadDigit)
{
    std::vector<std::uint8_t> all(256 * 2 + 7);
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<std::uint8_t>(i * 7 + 3);
    std::string text = vk::session::to_hex(all), upper = text;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string &t : {text, upper}) {
        std::vector<std::uint8_t> back;
        std::size_t bad = 0;
        ASSERT_TRUE(vk::session::from_hex(t, &back, &bad));
        EXPECT_EQ(all, back);
    }
    const std::string digits = text.substr(0, 70);
    for (const char wrong : {'\0', '\x10', '\x19', ' ', '/', ':', '@', 'G', '`', 'g', 'z', '\x80', '\xc1', '\xff'}) {
        for (std::size_t at = 0; at < digits.size(); ++at) {
            std::string t = digits;
            t[at] = wrong;
            std::vector<std::uint8_t> back;
            std::size_t bad = 99;
            EXPECT_FALSE(vk::session::from_hex(t, &back, &bad)) << int(wrong) << " at " << at;
            EXPECT_EQ(at, bad) << int(wrong);
        }
    }
}

} // namespace
