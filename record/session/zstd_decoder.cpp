#include "record/session/zstd_decoder.h"

// For ZSTD_getFrameHeader, which the shared library exports too.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <string>

namespace vk::session {
namespace {

// log2 of kMaxZstdWindow, for the decoder's own limit.
constexpr int kMaxWindowLog = 23;
static_assert(std::size_t(1) << kMaxWindowLog == kMaxZstdWindow);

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

std::string window_refused(std::uint64_t at, unsigned long long window)
{
    const std::string needs = window ? "a window of " + std::to_string(window) + " bytes" : std::string("a larger window");
    return "the zstd frame at compressed byte " + std::to_string(at) + " needs " + needs + ", more than the " +
           std::to_string(kMaxZstdWindow) + " bytes this reader allows (compress it again without --long or --ultra)";
}

// The decoder's memory. Its window (up to 8.5 MiB) is mapped on its own and
// unmapped when the decoder goes, so that a reader that starts decoders one
// after another (a session read again for each connection or device) holds
// no more than the windows of the decoders alive: from malloc, a freed
// window would stay in the heap, and the next decoder, its context taking
// the front of that hole, would not fit its window there and grow the heap
// by another one. Each block starts with its size.
constexpr std::size_t kBlockHead = alignof(std::max_align_t);
constexpr std::size_t kMappedFrom = 256 * 1024;

void *decoder_alloc(void *, std::size_t size)
{
    const std::size_t whole = size + kBlockHead;
    void *p = nullptr;
    if (whole >= kMappedFrom) {
        p = ::mmap(nullptr, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return nullptr;
    } else {
        p = std::malloc(whole);
        if (!p)
            return nullptr;
    }
    *static_cast<std::size_t *>(p) = whole;
    return static_cast<char *>(p) + kBlockHead;
}

void decoder_free(void *, void *address)
{
    if (!address)
        return;
    void *p = static_cast<char *>(address) - kBlockHead;
    const std::size_t whole = *static_cast<std::size_t *>(p);
    if (whole >= kMappedFrom)
        ::munmap(p, whole);
    else
        std::free(p);
}

// libzstd's stream decoder, started afresh at every frame, writing into one
// fixed output buffer that the sink is handed piece by piece.
class ZstdDecoder : public Decompressor {
public:
    ZstdDecoder() : dctx_(ZSTD_createDCtx_advanced(ZSTD_customMem{decoder_alloc, decoder_free, nullptr}))
    {
        if (dctx_ && ZSTD_isError(ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, kMaxWindowLog))) {
            ZSTD_freeDCtx(dctx_);
            dctx_ = nullptr;
        }
    }
    ~ZstdDecoder() override { ZSTD_freeDCtx(dctx_); }

    bool decode(std::string_view in, const TextSink &sink, std::size_t *used) override
    {
        *used = in.size();
        if (!dctx_)
            return fail("cannot start the zstd decoder");
        std::string joined;
        const std::size_t held = header_.size(); // consumed by an earlier call
        if (!header_.empty()) {
            joined = std::move(header_);
            joined.append(in);
            header_.clear();
            in = joined;
        }
        std::size_t pos = 0;
        while (pos < in.size() || draining_) {
            // A paused decoder may hold text it has not handed out yet.
            draining_ = false;
            if (!inside_ && pos == in.size())
                break;
            if (!inside_) {
                ZSTD_frameHeader fh;
                const std::size_t need = ZSTD_getFrameHeader(&fh, in.data() + pos, in.size() - pos);
                if (ZSTD_isError(need))
                    return fail(damaged_data("zstd", fed_, ZSTD_getErrorName(need)));
                if (need > 0) { // the header goes on in the next piece
                    header_.assign(in.substr(pos));
                    return true;
                }
                if (fh.frameType == ZSTD_frame && fh.windowSize > kMaxZstdWindow)
                    return fail(window_refused(fed_, fh.windowSize));
                ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
                frame_size_ = fh.frameType == ZSTD_frame ? fh.frameContentSize : ZSTD_CONTENTSIZE_UNKNOWN;
                frame_out_ = 0;
                frame_at_ = fed_;
                walk_.start(fh);
            }
            ZSTD_inBuffer src{in.data() + pos, in.size() - pos, 0};
            bool paused = false;
            if (!decode_frame(src, sink, &paused))
                return false;
            walk_.walk(reinterpret_cast<const unsigned char *>(in.data() + pos), src.pos);
            pos += src.pos;
            fed_ += src.pos;
            if (paused) {
                draining_ = true;
                *used = pos > held ? pos - held : 0;
                return true;
            }
        }
        return true;
    }

    bool finish() override
    {
        if (!error_.empty())
            return false;
        // A frame left open between two blocks, as a recorder that was
        // killed leaves its stream, holds the text up to there; a frame that
        // states its size was written whole, and a copy of it that stops
        // early is truncated.
        const bool open_frame_cut = inside_ && header_.empty() && walk_.between_blocks() &&
                                    frame_size_ == ZSTD_CONTENTSIZE_UNKNOWN;
        if ((inside_ && !open_frame_cut) || !header_.empty())
            return fail(cut_short("zstd", fed_));
        return true;
    }

private:
    // Decodes src up to its end or the end of the frame (or until the
    // sink pauses).
    bool decode_frame(ZSTD_inBuffer &src, const TextSink &sink, bool *paused)
    {
        for (;;) {
            ZSTD_outBuffer dst{out_, sizeof out_, 0};
            const std::size_t r = ZSTD_decompressStream(dctx_, &dst, &src);
            frame_out_ += dst.pos;
            if (ZSTD_isError(r)) {
                if (ZSTD_getErrorCode(r) == ZSTD_error_frameParameter_windowTooLarge)
                    return fail(window_refused(frame_at_, 0));
                return fail(damaged_data("zstd", fed_ + src.pos, ZSTD_getErrorName(r)));
            }
            inside_ = r != 0; // 0: a frame ended and all of it is out
            if (dst.pos > 0 && !sink(std::string_view(out_, dst.pos))) {
                *paused = true;
                if (!inside_ && frame_size_ != ZSTD_CONTENTSIZE_UNKNOWN && frame_out_ != frame_size_)
                    return fail(damaged_data("zstd", fed_ + src.pos,
                                             "the frame holds " + std::to_string(frame_out_) +
                                                 " bytes where its header says " + std::to_string(frame_size_)));
                return true;
            }
            if (!inside_) {
                if (frame_size_ != ZSTD_CONTENTSIZE_UNKNOWN && frame_out_ != frame_size_)
                    return fail(damaged_data("zstd", fed_ + src.pos,
                                             "the frame holds " + std::to_string(frame_out_) +
                                                 " bytes where its header says " + std::to_string(frame_size_)));
                return true;
            }
            // A full output buffer may hold back more: call again.
            if (src.pos == src.size && dst.pos < dst.size)
                return true;
        }
    }

    ZSTD_DCtx *dctx_ = nullptr;
    // Inside a frame (the last call did not end one).
    bool inside_ = false;
    bool draining_ = false; // paused: the decoder may hold text not handed out
    std::uint64_t fed_ = 0;      // compressed bytes consumed so far
    std::uint64_t frame_at_ = 0; // where the current frame starts
    // The start of a frame whose header has not all come yet. Each frame
    // goes to the decoder only once its whole header is here, and the
    // decoder starts afresh at every frame: libzstd's stream decoder does
    // not always judge a frame header that comes in pieces, or a frame that
    // follows a skippable one, the same as the whole bytes.
    std::string header_;
    // The content size the frame's header states (unknown: none), and what
    // the frame gave so far; checked here, since libzstd checks it only
    // when the frame arrives in one piece.
    unsigned long long frame_size_ = ZSTD_CONTENTSIZE_UNKNOWN;
    std::uint64_t frame_out_ = 0;
    FrameWalk walk_;
    char out_[kTextPiece];
};

} // namespace

std::unique_ptr<Decompressor> make_zstd_decoder() { return std::make_unique<ZstdDecoder>(); }

} // namespace vk::session
