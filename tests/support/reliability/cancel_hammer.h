// Calls a transport's CancelDevice in a loop on a thread of its own, for as
// long as the object lives: the cancel flag is hammered while Reads run.
// The constructor returns once the first call has been made, so the flag is
// already set when the test's first Read starts, however late the thread
// was scheduled.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vk::testing {

class CancelHammer {
public:
    explicit CancelHammer(void (*cancel)())
        : thread_([this, cancel] {
              while (!stop_.load(std::memory_order_relaxed)) {
                  cancel();
                  if (calls_.fetch_add(1, std::memory_order_relaxed) == 0) {
                      std::lock_guard lock(mutex_);
                      started_.notify_all();
                  }
                  std::this_thread::yield();
              }
          })
    {
        std::unique_lock lock(mutex_);
        started_.wait_for(lock, std::chrono::seconds(30), [this] { return calls_.load() > 0; });
    }
    ~CancelHammer() { stop(); }
    CancelHammer(const CancelHammer &) = delete;
    CancelHammer &operator=(const CancelHammer &) = delete;

    void stop()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
    }
    long calls() const { return calls_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> calls_{0};
    std::mutex mutex_;
    std::condition_variable started_;
    std::thread thread_;
};

// Reads `expected.size()` bytes with a transport's Read while its
// CancelDevice is hammered: every Read asks for all that is missing, and each
// must end with what it has, never -1, while data flows. Checks that every
// byte arrived once and in order, that the cancel cut Reads short, and that
// the hammer ran. `after_read` runs after each Read (0 bytes or more).
using ReadFn = int (*)(unsigned int, unsigned char *, unsigned int, bool, unsigned long);

inline void expect_hammered_reads_lose_no_byte(ReadFn read, void (*cancel)(), unsigned int device,
                                               const std::vector<std::uint8_t> &expected, int max_reads,
                                               const std::function<void()> &after_read = {})
{
    std::vector<std::uint8_t> got(expected.size(), 0);
    std::size_t have = 0;
    int reads = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto seconds = [&start] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    {
        CancelHammer hammer(cancel);
        while (have < got.size() && reads < max_reads && seconds() < 60.0) {
            const int n = read(device, got.data() + have, static_cast<unsigned int>(got.size() - have), false, 5000);
            ++reads;
            if (n < 0 || static_cast<std::size_t>(n) > got.size() - have) {
                ADD_FAILURE() << "a Read cut short while data flows returned " << n << " after " << have << " bytes";
                break;
            }
            have += static_cast<std::size_t>(n);
            if (after_read)
                after_read();
        }
        hammer.stop();
        EXPECT_GT(hammer.calls(), 0);
    }
    EXPECT_EQ(have, got.size()) << "after " << reads << " reads";
    EXPECT_TRUE(got == expected) << "bytes lost, doubled or moved";
    EXPECT_GT(reads, 1) << "the cancel never cut a Read short";
}

} // namespace vk::testing
