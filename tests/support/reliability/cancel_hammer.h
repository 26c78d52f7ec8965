// Calls a transport's CancelDevice in a loop on a thread of its own, for as
// long as the object lives: the cancel flag is hammered while Reads run.
#pragma once

#include <atomic>
#include <thread>

namespace vk::testing {

class CancelHammer {
public:
    explicit CancelHammer(void (*cancel)())
        : thread_([this, cancel] {
              while (!stop_.load(std::memory_order_relaxed)) {
                  cancel();
                  calls_.fetch_add(1, std::memory_order_relaxed);
                  std::this_thread::yield();
              }
          })
    {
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
    std::thread thread_;
};

} // namespace vk::testing
