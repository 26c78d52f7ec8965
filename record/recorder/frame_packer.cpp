#include "record/recorder/frame_packer.h"

#include <system_error>

namespace vk::recorder {

FramePacker::FramePacker(int level, int threads, Write write)
    : level_(level), threads_(threads), write_(std::move(write))
{
}

FramePacker::~FramePacker()
{
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        work_.notify_all();
    }
    for (auto &t : workers_)
        if (t.joinable())
            t.join();
    for (ZSTD_CCtx *c : contexts_)
        ZSTD_freeCCtx(c);
}

bool FramePacker::start(std::string *error)
{
    for (int i = 0; i < threads_; ++i) {
        ZSTD_CCtx *c = ZSTD_createCCtx();
        if (!c || ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level_))) {
            ZSTD_freeCCtx(c);
            *error = "cannot set up zstd compression";
            return false;
        }
        contexts_.push_back(c);
    }
    try {
        for (ZSTD_CCtx *c : contexts_)
            workers_.emplace_back([this, c] { run(c); });
    } catch (const std::system_error &e) {
        *error = std::string("cannot start the compressing threads: ") + e.what();
        return false;
    }
    return true;
}

void FramePacker::submit(std::string text)
{
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return in_hand_ < static_cast<std::size_t>(threads_); });
    if (failed_)
        return;
    jobs_.push_back({submitted_++, std::move(text)});
    ++in_hand_;
    work_.notify_one();
}

void FramePacker::drain()
{
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return in_hand_ == 0; });
}

std::string FramePacker::spare()
{
    std::lock_guard lock(mu_);
    if (spares_.empty())
        return {};
    std::string s = std::move(spares_.back());
    spares_.pop_back();
    return s;
}

void FramePacker::run(ZSTD_CCtx *cctx)
{
    std::string packed;
    // The fast strategy keeps pace with text that hardly compresses (the
    // hex of noise or a photo); text that compressed very well last time
    // (a chart, a blank page) gets the strategy that also finds the short
    // repeats inside a row, which is both smaller and faster there.
    bool repetitive = false;
    std::unique_lock lock(mu_);
    for (;;) {
        work_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty())
            return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        packed.resize(ZSTD_compressBound(job.text.size()));
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_strategy, repetitive ? ZSTD_dfast : 0);
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_minMatch, repetitive ? 4 : 0);
        const std::size_t n = ZSTD_compress2(cctx, packed.data(), packed.size(), job.text.data(), job.text.size());
        repetitive = !ZSTD_isError(n) && n < job.text.size() / 8;
        job.text.clear();
        lock.lock();
        if (spares_.size() < static_cast<std::size_t>(threads_))
            spares_.push_back(std::move(job.text));
        // Frames go out in the order their chunks came.
        turn_.wait(lock, [&] { return written_ == job.ticket; });
        if (!failed_) {
            lock.unlock();
            const bool ok = !ZSTD_isError(n) && write_(packed.data(), n);
            lock.lock();
            failed_ = !ok;
        }
        ++written_;
        --in_hand_;
        turn_.notify_all();
        room_.notify_all();
        if (packed.capacity() > (4u << 20))
            std::string().swap(packed);
    }
}

} // namespace vk::recorder
