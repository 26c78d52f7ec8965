// Ctrl-C handling of a scan: SIGINT and SIGTERM are blocked in every thread
// (block_stop_signals() runs in main before any thread exists) and one
// thread waits for them with sigwait. The first one asks the transport to
// cancel the running Read; another one at least half a second later ends
// the process at once (one sooner is the same request delivered twice).
#pragma once

#include <pthread.h>

#include <atomic>

namespace vkscan {

// Blocks SIGINT and SIGTERM (and the watcher's own wake-up signal) in the
// calling thread, and so in every thread it starts later.
void block_stop_signals();

class CancelWatch {
public:
    explicit CancelWatch(void (*cancel)()) : cancel_(cancel) {}
    CancelWatch(const CancelWatch &) = delete;
    CancelWatch &operator=(const CancelWatch &) = delete;
    ~CancelWatch() { stop(); }

    bool start();
    void stop();

    // The signal that asked for the cancel, 0 while none came.
    int signal() const { return signal_.load(); }
    bool cancelled() const { return signal_.load() != 0; }

private:
    static void *run(void *self);

    void (*cancel_)();
    pthread_t thread_{};
    bool running_ = false;
    std::atomic<int> signal_{0};
};

} // namespace vkscan
