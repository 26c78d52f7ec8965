#include "record/session/compressed_text.h"

#include <zlib.h>
// For ZSTD_getFrameHeader, which the shared library exports too.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstring>

namespace vk::session {
namespace {

constexpr std::size_t kOutPiece = 64 * 1024;

// Follows the layout of the zstd frame the decoder is given (the frame
// header, each block's header and body, the checksum), so that the end of
// the file can be told apart: between two blocks of a frame that is still
// open (the writer flushed there; the file stops as a plain one stops at a
// line end) or in the middle of a block (a truncated copy).
class FrameWalk {
public:
    void start(const ZSTD_frameHeader &fh)
    {
        stage_ = fh.frameType == ZSTD_frame ? Stage::FrameHeader : Stage::Skippable;
        need_ = fh.headerSize + (fh.frameType == ZSTD_frame ? 0 : fh.frameContentSize);
        checksum_ = fh.checksumFlag != 0;
        last_ = false;
        head_len_ = 0;
        advance_if_done();
    }
    void walk(const unsigned char *p, std::size_t n)
    {
        while (n > 0 && stage_ != Stage::Done) {
            if (stage_ == Stage::BlockHeader) {
                head_[head_len_++] = *p++;
                --n;
                if (head_len_ == 3)
                    block_header();
                continue;
            }
            const std::size_t k = n < need_ ? n : static_cast<std::size_t>(need_);
            p += k;
            n -= k;
            need_ -= k;
            advance_if_done();
        }
    }
    // Between two blocks, with no last block seen yet.
    bool between_blocks() const { return stage_ == Stage::BlockHeader && head_len_ == 0; }

private:
    enum class Stage { FrameHeader, BlockHeader, BlockBody, Checksum, Skippable, Done };
    void block_header()
    {
        const std::uint32_t h = head_[0] | static_cast<std::uint32_t>(head_[1]) << 8 |
                                static_cast<std::uint32_t>(head_[2]) << 16;
        head_len_ = 0;
        last_ = (h & 1) != 0;
        const std::uint32_t type = (h >> 1) & 3;
        need_ = type == 1 ? 1 : h >> 3; // an RLE block holds one byte
        stage_ = Stage::BlockBody;
        advance_if_done();
    }
    void advance_if_done()
    {
        if (need_ > 0)
            return;
        switch (stage_) {
        case Stage::FrameHeader:
            stage_ = Stage::BlockHeader;
            break;
        case Stage::BlockBody:
            if (!last_) {
                stage_ = Stage::BlockHeader;
            } else if (checksum_) {
                stage_ = Stage::Checksum;
                need_ = 4;
            } else {
                stage_ = Stage::Done;
            }
            break;
        case Stage::Checksum:
        case Stage::Skippable:
            stage_ = Stage::Done;
            break;
        case Stage::BlockHeader:
        case Stage::Done:
            break;
        }
    }

    Stage stage_ = Stage::Done;
    std::uint64_t need_ = 0;
    bool checksum_ = false, last_ = false;
    unsigned char head_[3] = {};
    std::size_t head_len_ = 0;
};

// The error for damaged data of kind, near compressed byte at.
std::string damaged(const char *kind, std::uint64_t at, const std::string &why)
{
    return std::string("damaged ") + kind + " data near compressed byte " + std::to_string(at) + " (" + why + ")";
}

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
    // zstd: the start of a frame whose header has not all come yet. Each
    // frame goes to the decoder only once its whole header is here, and the
    // decoder starts afresh at every frame: libzstd's stream decoder does
    // not always judge a frame header that comes in pieces, or a frame that
    // follows a skippable one, the same as the whole bytes.
    std::string header;
    // zstd: the content size the frame's header states (unknown: none), and
    // what the frame gave so far; checked here, since libzstd checks it only
    // when the frame arrives in one piece.
    unsigned long long frame_size = ZSTD_CONTENTSIZE_UNKNOWN;
    std::uint64_t frame_out = 0;
    // zstd: where in its frame the input has got to.
    FrameWalk walk;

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
        std::string joined;
        if (!s.header.empty()) {
            joined = std::move(s.header);
            joined.append(in);
            s.header.clear();
            in = joined;
        }
        std::size_t pos = 0;
        while (pos < in.size()) {
            if (!s.inside) {
                ZSTD_frameHeader fh;
                const std::size_t need = ZSTD_getFrameHeader(&fh, in.data() + pos, in.size() - pos);
                if (ZSTD_isError(need)) {
                    error_ = damaged("zstd", s.fed, ZSTD_getErrorName(need));
                    return false;
                }
                if (need > 0) { // the header goes on in the next piece
                    s.header.assign(in.substr(pos));
                    return true;
                }
                ZSTD_DCtx_reset(s.zstd, ZSTD_reset_session_only);
                s.frame_size = fh.frameType == ZSTD_frame ? fh.frameContentSize : ZSTD_CONTENTSIZE_UNKNOWN;
                s.frame_out = 0;
                s.walk.start(fh);
            }
            ZSTD_inBuffer src{in.data() + pos, in.size() - pos, 0};
            for (;;) {
                const std::size_t had = out->size();
                out->resize(had + kOutPiece);
                ZSTD_outBuffer dst{out->data() + had, kOutPiece, 0};
                const std::size_t r = ZSTD_decompressStream(s.zstd, &dst, &src);
                out->resize(had + dst.pos);
                s.frame_out += dst.pos;
                if (ZSTD_isError(r)) {
                    error_ = damaged("zstd", s.fed + src.pos, ZSTD_getErrorName(r));
                    return false;
                }
                s.inside = r != 0; // 0: a frame ended and all of it is out
                if (!s.inside) {
                    if (s.frame_size != ZSTD_CONTENTSIZE_UNKNOWN && s.frame_out != s.frame_size) {
                        error_ = damaged("zstd", s.fed + src.pos,
                                         "the frame holds " + std::to_string(s.frame_out) +
                                             " bytes where its header says " + std::to_string(s.frame_size));
                        return false;
                    }
                    break;
                }
                // A full output piece may hold back more: call again.
                if (src.pos == src.size && dst.pos < dst.size)
                    break;
            }
            s.walk.walk(reinterpret_cast<const unsigned char *>(in.data() + pos), src.pos);
            pos += src.pos;
            s.fed += src.pos;
        }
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
            error_ = damaged("gzip", s.fed, s.gz.msg ? s.gz.msg : "inflate error");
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
    // A zstd frame left open between two blocks, as a recorder that was
    // killed leaves its stream, holds the text up to there; a frame that
    // states its size was written whole, and a copy of it that stops early
    // is truncated.
    const State &s = *state_;
    const bool open_frame_cut = s.kind == Compression::Zstd && s.inside && s.header.empty() &&
                                s.walk.between_blocks() && s.frame_size == ZSTD_CONTENTSIZE_UNKNOWN;
    if ((s.inside && !open_frame_cut) || !s.header.empty()) {
        error_ = std::string("the ") + compression_name(state_->kind) + " data is cut short after byte " +
                 std::to_string(state_->fed) + " of the file: the file was truncated";
        return false;
    }
    return true;
}

} // namespace vk::session
