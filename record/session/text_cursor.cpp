/*
 * Turns file blocks into pieces of text by alternating two steps: a paused decoder is resumed
 * until it has no more to give, and only then is another block read. One block may yield several
 * pieces or none, so next() loops until it has a piece, the end or a failure. A failure is kept in
 * error_ and repeated on later calls.
 */
#include "record/session/text_cursor.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vk::session {
namespace {

constexpr std::size_t kBlock = 64 * 1024;

} // namespace

TextCursor::TextCursor(int fd, Compression c) : fd_(fd), unpack_(Decompressor::make(c)), block_(kBlock, '\0') {}

TextCursor::Got TextCursor::next(std::string_view *out)
{
    if (!error_.empty())
        return Got::Failed;
    // Each piece the decoder hands out pauses it: the piece is the caller's
    // until the next call.
    const auto take = [this](std::string_view piece) {
        piece_.assign(piece);
        return false;
    };
    for (;;) {
        piece_.clear();
        if (unpack_->paused()) {
            // The empty feed adds no input; it lets the decoder go on with what it was already
            // given.
            if (!unpack_->feed({}, take)) {
                error_ = unpack_->error();
                return Got::Failed;
            }
        } else {
            // Later calls after the end stop here, without reading again or finishing the decoder
            // twice.
            if (ended_)
                return Got::End;
            // A pipe (standard input) is read as it comes: known from the
            // first pread that fails with ESPIPE.
            ssize_t n = -1;
            if (!pipe_) {
                n = ::pread(fd_, block_.data(), block_.size(), static_cast<off_t>(file_at_));
                // ESPIPE falls through to the read() below in the same round, and later rounds
                // skip pread.
                pipe_ = n < 0 && errno == ESPIPE;
            }
            if (pipe_)
                n = ::read(fd_, block_.data(), block_.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error_ = std::string("cannot read it: ") + std::strerror(errno);
                return Got::Failed;
            }
            if (n == 0) {
                ended_ = true;
                // Data that breaks off early shows only now, so the end can still turn into a
                // failure.
                if (!unpack_->finish()) {
                    error_ = unpack_->error();
                    return Got::Failed;
                }
                return Got::End;
            }
            file_at_ += static_cast<std::uint64_t>(n);
            if (!unpack_->feed(std::string_view(block_.data(), static_cast<std::size_t>(n)), take)) {
                error_ = unpack_->error();
                return Got::Failed;
            }
        }
        if (!piece_.empty()) {
            *out = piece_;
            text_at_ += piece_.size();
            return Got::Piece;
        }
    }
}

} // namespace vk::session
