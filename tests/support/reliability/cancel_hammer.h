// Calls a transport's CancelDevice in a loop on a thread of its own, for as
// long as the object lives: the cancel flag is hammered while Reads run.
// The constructor returns once the first call has been made, so the flag is
// already set when the test's first Read starts, however late the thread
// was scheduled.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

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

} // namespace vk::testing
