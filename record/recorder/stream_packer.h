// Compresses session text as one continuous zstd stream: every piece is
// flushed (ZSTD_e_flush), so all of it is decodable as soon as it is
// written, yet the window of what came before stays for the next piece. A
// slow scan's text (USB) comes in small pieces, each of which would start
// with an empty window as a frame of its own; the rows repeat across
// pieces, and a window that keeps them is what makes such text small.
//
// After a flush the file ends at a block boundary inside an open frame;
// end_frame() closes it (the writer does so every kFrameText of text, when
// the program goes quiet, and at exit). Frames carry no checksum, so a raw
// last block (died_last_block()) can close an open frame too.
#pragma once

#include <zstd.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vk::recorder {

class StreamPacker {
public:
    // write gets the compressed bytes; false when the file took them not.
    using Write = std::function<bool(const void *data, std::size_t len)>;

    // A frame is ended once this much text went into it.
    static constexpr std::size_t kFrameText = 32u << 20;

    explicit StreamPacker(Write write);
    ~StreamPacker();
    StreamPacker(const StreamPacker &) = delete;
    StreamPacker &operator=(const StreamPacker &) = delete;

    // Sets up the compressor; false with *error.
    bool start(std::string *error);
    // Compresses text and writes it out decodable (opening a frame when none
    // is open, ending it once it holds kFrameText); false on a failed write.
    bool flush(std::string_view text);
    // Ends the open frame, if any.
    bool end_frame();
    bool frame_open() const { return in_frame_ > 0; }
    // With no frame open: gives the compressor's memory (its window) back
    // while the stream is not used; the next flush sets it up again.
    void release();

private:
    bool set_up();
    bool run(std::string_view text, ZSTD_EndDirective how);

    Write write_;
    ZSTD_CCtx *cctx_ = nullptr;
    std::string packed_;
    std::size_t in_frame_ = 0; // text in the open frame (0: none open)
};

} // namespace vk::recorder
