// A session file's text read forward, a piece at a time, from a descriptor
// of the file (plain, zstd or gzip, as its first bytes tell): what it holds
// is one block of the file, the decoder's window and one piece of text,
// whatever the file holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "record/session/compressed_text.h"

namespace vk::session {

class TextCursor {
public:
    // fd is read with pread from offset 0 (a pipe as it comes) and must
    // outlive the cursor.
    TextCursor(int fd, Compression c);
    TextCursor(const TextCursor &) = delete;
    TextCursor &operator=(const TextCursor &) = delete;

    enum class Got { Piece, End, Failed };
    // The next piece of text (valid up to the next call), the end of the
    // text (the compressed data checked whole), or a failure (error()).
    Got next(std::string_view *piece);
    const std::string &error() const { return error_; }
    // Where the next piece starts in the text, and the file bytes read.
    std::uint64_t text_at() const { return text_at_; }
    std::uint64_t file_read() const { return file_at_; }

private:
    const int fd_;
    std::unique_ptr<Decompressor> unpack_;
    std::string block_, piece_;
    std::uint64_t file_at_ = 0, text_at_ = 0;
    bool ended_ = false;
    bool pipe_ = false; // read(), not pread()
    std::string error_;
};

} // namespace vk::session
