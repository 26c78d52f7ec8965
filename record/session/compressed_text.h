// Session files may be stored compressed (zstd or gzip). Which one a file is
// comes from its first bytes, never from its name; the text inside is the
// same session text as an uncompressed file holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vk::session {

enum class Compression { None, Zstd, Gzip };

// How the bytes at the start of a file are stored: zstd (a frame or a
// skippable frame magic), gzip (1f 8b), otherwise plain text. Fewer than
// four bytes are plain unless they already show gzip.
Compression detect_compression(std::string_view first_bytes);
const char *compression_name(Compression c);

// Decompresses a stream fed in pieces of any size. Concatenated frames
// (zstd) and members (gzip) are one stream, as the command-line tools read
// them.
class Decompressor {
public:
    explicit Decompressor(Compression c);
    ~Decompressor();
    Decompressor(const Decompressor &) = delete;
    Decompressor &operator=(const Decompressor &) = delete;

    // Appends what `in` decompresses to; false (with error()) for data that
    // is not of this compression or is damaged.
    bool feed(std::string_view in, std::string *out);
    // At the end of the input: false when the stream stopped inside a frame
    // or member (a truncated copy), with error(). A zstd frame of no stated
    // size that stops between two of its blocks is no truncation: a writer
    // that flushed there (and was killed) left it so; the text ends there.
    bool finish();
    const std::string &error() const { return error_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    std::string error_;
};

} // namespace vk::session
