#include "record/session/compressed_text.h"

#include "record/session/gzip_decoder.h"
#include "record/session/zstd_decoder.h"

namespace vk::session {
namespace {

// Plain text, handed on in pieces as it comes.
class PlainText : public Decompressor {
public:
    bool finish() override { return true; }

private:
    bool decode(std::string_view in, const TextSink &sink, std::size_t *used) override
    {
        for (std::size_t at = 0; at < in.size();) {
            const std::string_view piece = in.substr(at, kTextPiece);
            at += piece.size();
            if (!sink(piece)) {
                *used = at;
                return true;
            }
        }
        *used = in.size();
        return true;
    }
};

constexpr std::uint32_t kZstdMagic = 0xFD2FB528u;
constexpr std::uint32_t kSkippableMask = 0xFFFFFFF0u, kSkippableStart = 0x184D2A50u;

} // namespace

Compression detect_compression(std::string_view b)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    if (b.size() >= 2 && byte(0) == 0x1f && byte(1) == 0x8b)
        return Compression::Gzip;
    if (b.size() >= 4) {
        const std::uint32_t magic = static_cast<std::uint32_t>(byte(0)) | static_cast<std::uint32_t>(byte(1)) << 8 |
                                    static_cast<std::uint32_t>(byte(2)) << 16 | static_cast<std::uint32_t>(byte(3)) << 24;
        if (magic == kZstdMagic || (magic & kSkippableMask) == kSkippableStart)
            return Compression::Zstd;
    }
    return Compression::None;
}

const char *compression_name(Compression c)
{
    switch (c) {
    case Compression::Zstd:
        return "zstd";
    case Compression::Gzip:
        return "gzip";
    case Compression::None:
        break;
    }
    return "plain";
}

std::unique_ptr<Decompressor> Decompressor::make(Compression c)
{
    switch (c) {
    case Compression::Zstd:
        return make_zstd_decoder();
    case Compression::Gzip:
        return make_gzip_decoder();
    case Compression::None:
        break;
    }
    return std::make_unique<PlainText>();
}

bool Decompressor::feed(std::string_view in, const TextSink &sink)
{
    if (!error_.empty())
        return false;
    std::string joined;
    if (paused_) {
        paused_ = false;
        joined = std::move(kept_);
        kept_.clear();
        joined.append(in);
        in = joined;
    }
    bool stopped = false;
    const auto watch = [&](std::string_view piece) {
        stopped = !sink(piece);
        return !stopped;
    };
    std::size_t used = 0;
    if (!decode(in, watch, &used))
        return false;
    if (stopped) {
        paused_ = true;
        kept_.assign(in.substr(used));
    }
    return true;
}

std::string damaged_data(const char *kind, std::uint64_t at, const std::string &why)
{
    return std::string("damaged ") + kind + " data near compressed byte " + std::to_string(at) + " (" + why + ")";
}

std::string cut_short(const char *kind, std::uint64_t fed)
{
    return std::string("the ") + kind + " data is cut short after byte " + std::to_string(fed) +
           " of the file: the file was truncated";
}

} // namespace vk::session
