/*
 * Sends session bytes to a descriptor along one path: write() passes text to write_raw() directly
 * or through the zstd stream, whose output callback is write_raw() as well. The first errno stays
 * in error_ and makes later writes return false at once. With compression on, start() has to come
 * before the first write(). finish() ends the frame first, since that still writes, and then
 * closes the descriptor.
 */
#include "record/session/session_sink.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "record/session/zstd_stream.h"

namespace vk::session {

// A path that is just ".zst" does not count; "a.zst" does.
bool compressed_name(std::string_view path) { return path.size() > 4 && path.ends_with(".zst"); }

bool write_all(int fd, const void *data, std::size_t len, int *error, bool socket) noexcept
{
    const auto *p = static_cast<const char *>(data);
    while (len > 0) {
        const ssize_t n = socket ? ::send(fd, p, len, MSG_NOSIGNAL) : ::write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes nothing sets no errno and would loop forever if retried, so it ends
        // here as ENOSPC.
        if (n <= 0) {
            *error = n < 0 ? errno : ENOSPC;
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

SessionSink::SessionSink(vk::UniqueFd fd, bool compress) : fd_(std::move(fd)), compress_(compress)
{
    struct stat st{};
    socket_ = fd_ && ::fstat(fd_.get(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Defined here because the header only declares ZstdStream, and unique_ptr needs the whole type to
// delete it.
SessionSink::~SessionSink() = default;

bool SessionSink::fail(int error) noexcept
{
    int none = 0;
    // Swaps only while error_ is 0: after EIO, a caller's fail(ENOMEM) leaves EIO in place.
    error_.compare_exchange_strong(none, error, std::memory_order_relaxed);
    return false;
}

bool SessionSink::start(std::string *error)
{
    if (!compress_ || stream_)
        return true;
    stream_ = std::make_unique<ZstdStream>(
        [this](const void *data, std::size_t len) { return write_raw(data, len); });
    return stream_->start(error);
}

bool SessionSink::write_raw(const void *data, std::size_t len) noexcept
{
    if (error() != 0)
        return false;
    if (!fd_)
        return fail(EBADF);
    int why = 0;
    return write_all(fd_.get(), data, len, &why, socket_) || fail(why);
}

bool SessionSink::write(std::string_view text)
{
    if (error() != 0)
        return false;
    if (!compress_)
        return write_raw(text.data(), text.size());
    if (!stream_)
        return fail(EBADF);
    // A failed write has said so (error()); the compressor fails only
    // without memory.
    return stream_->flush(text) || fail(ENOMEM);
}

bool SessionSink::end_frame()
{
    // Without a stream there is nothing to end, and the result just tells whether an earlier write
    // failed.
    if (!stream_ || error() != 0)
        return error() == 0;
    return stream_->end_frame() || fail(ENOMEM);
}

bool SessionSink::frame_open() const { return stream_ && stream_->frame_open(); }

void SessionSink::release()
{
    if (stream_)
        stream_->release();
}

bool SessionSink::rewind()
{
    if (error() != 0)
        return false;
    // Truncating does not move the file offset; without the seek the next write would land at the
    // old position, behind a gap of zeros.
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0)
        return fail(errno);
    if (stream_)
        stream_->restart();
    return true;
}

bool SessionSink::finish()
{
    const bool ended = end_frame();
    // Runs even when end_frame() failed, so the descriptor is closed either way.
    const bool closed = !fd_ || fd_.reset() == 0 || fail(errno);
    return ended && closed && error() == 0;
}

} // namespace vk::session
