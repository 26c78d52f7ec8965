#include "compressed_text.h"

#include <zlib.h>
#include <zstd.h>

#include <cstring>

namespace vk::session {
namespace {

constexpr std::size_t kOutPiece = 64 * 1024;

} // namespace

Compression detect_compression(std::string_view b)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    if (b.size() >= 2 && byte(0) == 0x1f && byte(1) == 0x8b)
        return Compression::Gzip;
    if (b.size() >= 4) {
        const std::uint32_t magic = static_cast<std::uint32_t>(byte(0)) | static_cast<std::uint32_t>(byte(1)) << 8 |
                                    static_cast<std::uint32_t>(byte(2)) << 16 | static_cast<std::uint32_t>(byte(3)) << 24;
        if (magic == ZSTD_MAGICNUMBER || (magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START)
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

struct Decompressor::State {
    Compression kind = Compression::None;
    ZSTD_DCtx *zstd = nullptr;
    z_stream gz{};
    bool gz_ready = false;
    // zstd: inside a frame (the last call did not end one); gzip: inside a member.
    bool inside = false;
    std::uint64_t fed = 0; // compressed bytes consumed so far

    ~State()
    {
        if (zstd)
            ZSTD_freeDCtx(zstd);
        if (gz_ready)
            inflateEnd(&gz);
    }
};

Decompressor::Decompressor(Compression c) : state_(std::make_unique<State>())
{
    state_->kind = c;
    if (c == Compression::Zstd) {
        state_->zstd = ZSTD_createDCtx();
    } else if (c == Compression::Gzip) {
        // 16 + window bits: a gzip header and trailer, not raw zlib.
        state_->gz_ready = inflateInit2(&state_->gz, 16 + MAX_WBITS) == Z_OK;
    }
}

Decompressor::~Decompressor() = default;

bool Decompressor::feed(std::string_view in, std::string *out)
{
    State &s = *state_;
    if (!error_.empty())
        return false;
    if (s.kind == Compression::None) {
        out->append(in);
        return true;
    }
    if (s.kind == Compression::Zstd) {
        if (!s.zstd) {
            error_ = "cannot start the zstd decoder";
            return false;
        }
        ZSTD_inBuffer src{in.data(), in.size(), 0};
        for (;;) {
            const std::size_t had = out->size();
            out->resize(had + kOutPiece);
            ZSTD_outBuffer dst{out->data() + had, kOutPiece, 0};
            const std::size_t r = ZSTD_decompressStream(s.zstd, &dst, &src);
            out->resize(had + dst.pos);
            if (ZSTD_isError(r)) {
                error_ = std::string("damaged zstd data near compressed byte ") + std::to_string(s.fed + src.pos) +
                         " (" + ZSTD_getErrorName(r) + ")";
                return false;
            }
            s.inside = r != 0; // 0: a frame ended and all of it is out
            // A full output piece may hold back more: call again.
            if (src.pos == src.size && dst.pos < dst.size)
                break;
        }
        s.fed += in.size();
        return true;
    }
    if (!s.gz_ready) {
        error_ = "cannot start the gzip decoder";
        return false;
    }
    s.gz.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    s.gz.avail_in = static_cast<uInt>(in.size());
    for (;;) {
        if (s.gz.avail_in > 0)
            s.inside = true;
        const std::size_t had = out->size();
        out->resize(had + kOutPiece);
        s.gz.next_out = reinterpret_cast<Bytef *>(out->data() + had);
        s.gz.avail_out = static_cast<uInt>(kOutPiece);
        const uInt before = s.gz.avail_in;
        const int r = inflate(&s.gz, Z_NO_FLUSH);
        out->resize(had + kOutPiece - s.gz.avail_out);
        s.fed += before - s.gz.avail_in;
        if (r == Z_STREAM_END) {
            // One member ended; another may follow.
            s.inside = false;
            inflateReset(&s.gz);
            if (s.gz.avail_in == 0)
                break;
            continue;
        }
        if (r != Z_OK && r != Z_BUF_ERROR) {
            error_ = std::string("damaged gzip data near compressed byte ") + std::to_string(s.fed) + " (" +
                     (s.gz.msg ? s.gz.msg : "inflate error") + ")";
            return false;
        }
        if (s.gz.avail_in == 0 && s.gz.avail_out > 0)
            break;
    }
    return true;
}

bool Decompressor::finish()
{
    if (!error_.empty())
        return false;
    if (state_->inside) {
        error_ = std::string("the ") + compression_name(state_->kind) + " data is cut short after byte " +
                 std::to_string(state_->fed) + " of the file: the file was truncated";
        return false;
    }
    return true;
}

} // namespace vk::session
