// The one writer of session files (and of the captures exported from
// them): it owns the file's descriptor and writes plain bytes, or session
// text as one continuous zstd stream (zstd_stream.h) that is decodable up
// to the end of every write. Every byte goes out through write_all(), the
// one loop that carries on after a signal and after a short write.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "Common/internal/unique_fd.h"

namespace vk::session {

class ZstdStream;

// Writes all of data to fd (socket: a stream socket, written without
// SIGPIPE); false with *error (the errno, ENOSPC for a write that took
// nothing) when it cannot. Only system calls: safe in a signal handler.
bool write_all(int fd, const void *data, std::size_t len, int *error, bool socket = false) noexcept;

// A session file whose name ends in ".zst" is written compressed.
bool compressed_name(std::string_view path);

class SessionSink {
public:
    // compress: the text goes into a zstd stream. An invalid fd fails
    // every write (EBADF).
    SessionSink(vk::UniqueFd fd, bool compress);
    ~SessionSink();
    SessionSink(const SessionSink &) = delete;
    SessionSink &operator=(const SessionSink &) = delete;

    // Sets up the compressor; false with *error.
    bool start(std::string *error);

    // Writes text out: as it is, or compressed and flushed (decodable from
    // the file once this returns; the frame is ended once it holds
    // ZstdStream::kFrameText). False once a write failed.
    bool write(std::string_view text);
    // Compressed: ends the open frame, if any.
    bool end_frame();
    bool frame_open() const;
    // Compressed, with no frame open: gives the compressor's memory back
    // until the next write.
    void release();
    // Bytes as they are, past the compressor (frames compressed elsewhere,
    // a last block); safe in a signal handler and from another thread than
    // the one that writes text (not at the same time).
    bool write_raw(const void *data, std::size_t len) noexcept;

    // Takes back everything written (the file is emptied and written again
    // from its start); false with error() when it cannot.
    bool rewind();
    // Ends the stream's frame and closes the file; false when anything
    // could not be written.
    bool finish();

    bool compressing() const { return compress_; }
    // The errno of the first failed write; 0 while none failed.
    int error() const { return error_.load(std::memory_order_relaxed); }
    int fd() const { return fd_.get(); }

private:
    bool fail(int error) noexcept;

    vk::UniqueFd fd_;
    bool compress_ = false;
    bool socket_ = false;
    std::unique_ptr<ZstdStream> stream_;
    std::atomic<int> error_{0};
};

} // namespace vk::session
