#include "record/recorder/session_writer.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "record/session/hex.h"
#include "record/recorder/recorder.h"

namespace vk::recorder {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kQueueLimit = 2u << 20;  // payload bytes waiting for the writer
constexpr std::size_t kFlushText = 1u << 20;   // text written once this much waits
constexpr auto kFlushAge = 75ms;               // ... or once its oldest byte is this old (with
                                               // the poll below, out within 100 ms)
constexpr auto kIdlePoll = 20ms;               // the writer looks that often when idle
constexpr auto kQuietEnd = 250ms;              // the stream's frame ends once nothing came this long
constexpr int kCompressionLevel = 1;
constexpr int kPackers = 3;                    // threads compressing independent frames
constexpr int kSlowFlushesForStream = 10;      // back to the stream after that many flushes by age

std::size_t cost(const vk::session::Exchange &e, const std::string &text)
{
    return 64 + e.bytes.size() + text.size();
}

void sleep_ms(long ms)
{
    timespec t{0, ms * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

} // namespace

SessionWriter::SessionWriter(int fd, std::string path, bool compress)
    : fd_(fd), path_(std::move(path)), compress_(compress)
{
}

SessionWriter::~SessionWriter()
{
    if (thread_.joinable())
        thread_.detach();
    if (crashed_)
        (void)packer_.release(); // its threads may be stuck; the process is ending
}

bool SessionWriter::start(std::string *error)
{
    // The writer thread takes none of the program's signals but the faults:
    // a Ctrl-C still reaches the program's own threads.
    sigset_t all, old;
    sigfillset(&all);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        sigdelset(&all, s);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool ok = true;
    if (compress_) {
        const auto write = [this](const void *data, std::size_t len) {
            write_all(data, len);
            return !failed_;
        };
        packer_ = std::make_unique<FramePacker>(kCompressionLevel, kPackers, write);
        stream_ = std::make_unique<StreamPacker>(write);
        ok = packer_->start(error) && stream_->start(error);
    }
    try {
        if (ok)
            thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &e) {
        *error = std::string("cannot start the writer thread: ") + e.what();
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return thread_.joinable();
}

void SessionWriter::add_text(std::string text)
{
    Item item;
    item.text = std::move(text);
    item.is_text = true;
    const std::size_t size = cost(item.exchange, item.text);
    std::unique_lock lock(mu_);
    if (crashed_ || stopping_)
        return;
    queue_.push_back(std::move(item));
    queued_ += size;
    wake_.notify_one();
}

void SessionWriter::add_exchange(vk::session::Exchange e)
{
    const std::size_t size = cost(e, {});
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return queued_ < kQueueLimit || crashed_ || stopping_; });
    if (crashed_ || stopping_)
        return;
    Item item;
    item.exchange = std::move(e);
    queue_.push_back(std::move(item));
    queued_ += size;
    wake_.notify_one();
}

void SessionWriter::finish(const std::string &last)
{
    {
        std::lock_guard lock(mu_);
        if (stopping_ || crashed_)
            return;
        stopping_ = true;
        last_ = last;
        wake_.notify_one();
        room_.notify_all();
    }
    if (thread_.joinable())
        thread_.join();
}

void SessionWriter::run()
{
    writer_tid_ = gettid();
    std::unique_lock lock(mu_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_ || crashed_)
                break;
            wake_.wait_for(lock, kIdlePoll);
            if (queue_.empty() && !text_.empty() && Clock::now() - since_ >= kFlushAge) {
                lock.unlock();
                flush(false);
                lock.lock();
            } else if (queue_.empty() && text_.empty() && open_frame_ && Clock::now() - flushed_at_ >= kQuietEnd) {
                // Quiet: the file becomes whole frames, as zstd's own tools
                // want it, should the program be killed now.
                lock.unlock();
                end_stream_frame();
                lock.lock();
            }
            continue;
        }
        Item item = std::move(queue_.front());
        queue_.pop_front();
        const std::size_t size = cost(item.exchange, item.text);
        lock.unlock();
        take(item);
        item = Item{};
        if (text_.size() >= kFlushText || Clock::now() - since_ >= kFlushAge)
            flush(text_.size() >= kFlushText);
        lock.lock();
        queued_ -= size;
        room_.notify_all();
    }
    // Handed over and formatted: all of it goes out now.
    if (!crashed_)
        text_ += last_;
    lock.unlock();
    flush(false);
    if (packer_)
        packer_->drain();
    // A crash leaves the stream's frame open: the died line ends it.
    if (!crashed_)
        end_stream_frame();
    if (crashed_) {
        parked_ = true;
        // The crash handler writes the last line; this thread writes nothing
        // more, and the program ends when the handler re-raises the signal.
        for (;;)
            pause();
    }
}

void SessionWriter::take(Item &item)
{
    if (text_.empty())
        since_ = Clock::now();
    if (item.is_text) {
        text_ += item.text;
        return;
    }
    // The payload is always the end of the line: the rest is formatted
    // without it, the hex goes straight into the text.
    vk::session::Bytes bytes = std::move(item.exchange.bytes);
    item.exchange.bytes.clear();
    text_ += vk::session::format_exchange(item.exchange);
    if (!bytes.empty()) {
        text_ += ' ';
        session::append_hex(&text_, bytes.data(), bytes.size());
    }
    text_ += '\n';
}

bool SessionWriter::choose_frames(bool by_size)
{
    if (by_size) {
        slow_flushes_ = 0;
        if (!use_frames_) {
            // The frames come after the stream's: its frame ends first, and
            // its window is not held beside the frames' memory.
            end_stream_frame();
            stream_->release();
            use_frames_ = true;
        }
    } else if (use_frames_ && ++slow_flushes_ >= kSlowFlushesForStream) {
        // The stream's bytes come after every frame handed to the packer.
        packer_->drain();
        use_frames_ = false;
    }
    return use_frames_;
}

void SessionWriter::end_stream_frame()
{
    if (stream_ && stream_->frame_open() && !failed_) {
        if (!stream_->end_frame())
            failed_ = true;
        open_frame_ = stream_->frame_open();
    }
}

void SessionWriter::flush(bool by_size)
{
    if (text_.empty() || failed_) {
        text_.clear();
        return;
    }
    flushed_at_ = Clock::now();
    if (!compress_) {
        write_all(text_.data(), text_.size());
    } else if (choose_frames(by_size)) {
        packer_->submit(std::move(text_));
        text_ = packer_->spare();
    } else {
        if (!stream_->flush(text_))
            failed_ = true; // a failed write has said so; the compressor fails only without memory
        open_frame_ = stream_->frame_open();
    }
    text_.clear();
    // Room for an ordinary flush, not for one huge line: no regrowing on
    // the way, no buffer much larger than the text it carries.
    if (text_.capacity() > 2 * kFlushText)
        std::string().swap(text_);
    text_.reserve(kFlushText + (64u << 10));
}

void SessionWriter::write_all(const void *data, std::size_t len)
{
    writing_ = true;
    const auto *p = static_cast<const char *>(data);
    while (len > 0) {
        const ssize_t n = ::write(fd_, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failed_ = true;
            give_up("cannot write the session into " + path_ + ": " +
                    std::strerror(n < 0 ? errno : ENOSPC) + "; it stops there");
            break;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    writing_ = false;
}

void SessionWriter::crash_drain()
{
    crashed_ = true;
    if (writer_tid_ == 0 || gettid() == writer_tid_)
        return;
    for (int i = 0; i < 200 && !parked_; ++i)
        sleep_ms(10);
    for (int i = 0; i < 50 && writing_; ++i)
        sleep_ms(10);
}

void SessionWriter::write_last(const unsigned char *data, std::size_t len)
{
    while (len > 0) {
        const ssize_t n = ::write(fd_, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

} // namespace vk::recorder
