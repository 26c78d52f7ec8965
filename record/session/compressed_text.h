// Session files may be stored compressed (zstd or gzip). Which one a file is
// comes from its first bytes, never from its name; the text inside is the
// same session text as an uncompressed file holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// The largest zstd window a reader accepts: a decoder holds that much of
// the text it decoded last, so this bounds what a reader of any zstd file
// holds. zstd's own tool stays within it at every level but --ultra and
// --long; the recorder writes 4 MiB windows (8 MiB in files it wrote
// before).
inline constexpr std::size_t kMaxZstdWindow = std::size_t(8) << 20;

// Decompresses a stream fed in pieces of any size, handing the text out in
// pieces of at most kTextPiece bytes from a buffer of its own: what one
// call holds does not grow with the compression ratio. Concatenated frames
// (zstd) and members (gzip) are one stream, as the command-line tools read
// them. One decoder per format (zstd_decoder.cpp, gzip_decoder.cpp).
class Decompressor {
public:
    static constexpr std::size_t kTextPiece = 64 * 1024;
    // Takes a piece of text; false pauses the decoding after it: feed()
    // returns true with paused() set, keeping the input it did not decode,
    // and the next feed() (of more input, or of none) goes on from there.
    using TextSink = std::function<bool(std::string_view piece)>;

    // The decoder of c (plain text is handed on as it comes).
    static std::unique_ptr<Decompressor> make(Compression c);
    virtual ~Decompressor() = default;

    // Decodes what an earlier feed() kept, then `in`, handing the text to
    // sink; false (with error()) for data that is not of this compression
    // or is damaged.
    bool feed(std::string_view in, const TextSink &sink);
    // The sink paused the last feed(): input is kept that feed() decodes next.
    bool paused() const { return paused_; }
    // At the end of the input: false when the stream stopped inside a frame
    // or member (a truncated copy), with error(). A zstd frame of no stated
    // size that stops between two of its blocks is no truncation: a writer
    // that flushed there (and was killed) left it so; the text ends there.
    virtual bool finish() = 0;
    const std::string &error() const { return error_; }

protected:
    Decompressor() = default;
    // Decodes in; *used gets how much of it was consumed (all of it unless
    // the sink paused).
    virtual bool decode(std::string_view in, const TextSink &sink, std::size_t *used) = 0;
    bool fail(std::string why)
    {
        error_ = std::move(why);
        return false;
    }
    std::string error_;

private:
    std::string kept_; // input not yet decoded when the sink paused
    bool paused_ = false;
};

// The error for damaged data of kind, near compressed byte at.
std::string damaged_data(const char *kind, std::uint64_t at, const std::string &why);
// The error for compressed data that stops inside a frame or member.
std::string cut_short(const char *kind, std::uint64_t fed);

} // namespace vk::session
