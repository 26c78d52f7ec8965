// Compresses chunks of session text into zstd frames on threads of its own
// and hands the frames to the writer in the order the chunks came: a fast
// scan's text comes quicker than one thread compresses it. Each frame
// stands alone, so a file cut after any of them still decompresses.
#pragma once

#include <zstd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vk::recorder {

class FramePacker {
public:
    // write gets each frame whole; it returns false when the file took it
    // not, and nothing more is written then.
    using Write = std::function<bool(const void *data, std::size_t len)>;

    FramePacker(int level, int threads, Write write);
    ~FramePacker();
    FramePacker(const FramePacker &) = delete;
    FramePacker &operator=(const FramePacker &) = delete;

    // Starts the threads (in the caller's signal mask); false with *error.
    bool start(std::string *error);
    // Queues one chunk; waits while every thread has a chunk in hand.
    void submit(std::string text);
    // Waits until every chunk submitted is written (or given up).
    void drain();
    // A chunk's buffer back from a thread that compressed it (emptied, its
    // room kept), else an empty string: the next chunk fills memory that is
    // already the process's instead of new pages.
    std::string spare();

private:
    struct Job {
        std::uint64_t ticket = 0;
        std::string text;
    };
    void run(ZSTD_CCtx *cctx);

    const int level_;
    const int threads_;
    Write write_;
    std::mutex mu_;
    std::condition_variable work_, turn_, room_;
    std::deque<Job> jobs_;
    std::vector<std::string> spares_;
    std::uint64_t submitted_ = 0, written_ = 0;
    std::size_t in_hand_ = 0; // submitted, not yet written
    bool stopping_ = false, failed_ = false;
    std::vector<std::thread> workers_;
    std::vector<ZSTD_CCtx *> contexts_;
};

} // namespace vk::recorder
