#include "record/session/zstd_stream.h"

namespace vk::session {
namespace {

// Level 1 with the double-fast matcher, a minimum match of 6 and a 4 MiB
// window: a chart's rows are found again across the line prefixes that
// split them (a USB session's one line per packet), and the hex of noise
// still gets its literals entropy-coded at a few hundred MB/s, far above
// the rate at which the writer uses this stream. Every reader holds the
// window while it decodes, the USB replayer inside the replayed program
// too: 4 MiB keeps what it adds there to about 5 MB, where 8 MiB added
// about 10 MB, for a 2480x3508 chart's USB session at 0.69 % of its text
// instead of 0.62 % (noise stays at half of its text).
constexpr int kLevel = 1;
constexpr int kMinMatch = 6;
constexpr int kWindowLog = 22;
constexpr std::size_t kPackedPiece = 256u << 10;
// A block header: not the last block, raw, of no bytes.
constexpr char kEmptyBlock[3] = {0, 0, 0};

} // namespace

ZstdStream::ZstdStream(Write write) : write_(std::move(write)) {}

ZstdStream::~ZstdStream() { ZSTD_freeCCtx(cctx_); }

bool ZstdStream::start(std::string *error)
{
    if (!set_up()) {
        *error = "cannot set up zstd compression";
        return false;
    }
    return true;
}

ZSTD_CCtx *new_text_compressor(Packing packing)
{
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    const auto set = [&](ZSTD_cParameter p, int v) { return cctx && !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, p, v)); };
    // No checksum: an open frame may be closed by a raw last block written
    // without the compressor (the recorder's died line).
    bool ok = set(ZSTD_c_compressionLevel, kLevel) && set(ZSTD_c_checksumFlag, 0);
    if (ok && packing == Packing::Stream)
        ok = set(ZSTD_c_strategy, ZSTD_dfast) && set(ZSTD_c_minMatch, kMinMatch) && set(ZSTD_c_windowLog, kWindowLog);
    if (!ok) {
        ZSTD_freeCCtx(cctx);
        return nullptr;
    }
    return cctx;
}

bool ZstdStream::set_up()
{
    if (!cctx_)
        cctx_ = new_text_compressor(Packing::Stream);
    return cctx_ != nullptr;
}

void ZstdStream::restart()
{
    in_frame_ = 0;
    ZSTD_freeCCtx(cctx_);
    cctx_ = nullptr;
    std::string().swap(packed_);
}

void ZstdStream::release()
{
    if (frame_open())
        return;
    ZSTD_freeCCtx(cctx_);
    cctx_ = nullptr;
    std::string().swap(packed_);
}

bool ZstdStream::flush(std::string_view text)
{
    if (text.empty())
        return true;
    in_frame_ += text.size();
    if (in_frame_ >= kFrameText) {
        in_frame_ = 0;
        return run(text, ZSTD_e_end);
    }
    return run(text, ZSTD_e_flush);
}

bool ZstdStream::end_frame()
{
    if (!frame_open())
        return true;
    in_frame_ = 0;
    return run({}, ZSTD_e_end);
}

bool ZstdStream::run(std::string_view text, ZSTD_EndDirective how)
{
    if (!set_up())
        return false;
    ZSTD_inBuffer in{text.data(), text.size(), 0};
    packed_.clear();
    for (;;) {
        const std::size_t had = packed_.size();
        packed_.resize(had + kPackedPiece);
        ZSTD_outBuffer out{packed_.data() + had, kPackedPiece, 0};
        const std::size_t left = ZSTD_compressStream2(cctx_, &out, &in, how);
        packed_.resize(had + out.pos);
        if (ZSTD_isError(left))
            return false;
        if (left == 0 && in.pos == in.size)
            break;
    }
    // A frame left open gets an empty block after the flushed ones: a
    // decoder that stops once its input is used up (zstd's own tool at the
    // end of the file) first hands out all it decoded before that block,
    // which may wait in its window when the last block wrapped around it.
    if (how == ZSTD_e_flush)
        packed_.append(kEmptyBlock, sizeof kEmptyBlock);
    const bool ok = write_(packed_.data(), packed_.size());
    if (packed_.capacity() > 4 * kPackedPiece)
        std::string().swap(packed_);
    return ok;
}

} // namespace vk::session
