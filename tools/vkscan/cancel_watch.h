// Ctrl-C handling of every command: SIGINT and SIGTERM are blocked in every
// thread (block_stop_signals() runs in main before any thread exists) and
// one thread waits for them with sigwait. The first one marks the command
// cancelled and asks the transport, once loaded, to cancel the running
// Read; the command looks at the mark after each library call and ends.
// Another one at least half a second later ends the process at once (one
// sooner is the same request delivered twice).
//
// The terminal echoes a typed Ctrl-C as "^C" where its cursor stands; the
// watcher ends that line at once, so that what is written next (vkscan's
// message, the library's log) starts on a line of its own.
#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>
#include <mutex>

namespace vk::vkscan {

// Blocks SIGINT and SIGTERM (and the watcher's own wake-up signal) in the
// calling thread, and so in every thread it starts later.
void block_stop_signals();

class CancelWatch {
public:
    CancelWatch() = default;
    CancelWatch(const CancelWatch &) = delete;
    CancelWatch &operator=(const CancelWatch &) = delete;
    ~CancelWatch() { stop(); }

    bool start();
    void stop();

    // The library's cancel (CancelDevice), called by the watcher on the
    // first stop signal once it is set.
    void set_cancel(void (*cancel)()) { cancel_.store(cancel); }

    // The signal that asked for the cancel, 0 while none came.
    int signal() const { return signal_.load(); }
    bool cancelled() const { return signal_.load() != 0; }

    // Runs draw (output on standard error that leaves its line open, such
    // as a progress line) unless a stop signal came; the watcher's line end
    // never falls inside it. True when draw ran.
    bool draw_unless_cancelled(const std::function<void()> &draw);

    // True when the watcher ended the terminal's line after an echoed ^C.
    bool ended_line() const { return ended_line_.load(); }

private:
    static void *run(void *self);
    void first_signal(int sig, bool from_terminal);

    std::atomic<void (*)()> cancel_{nullptr};
    pthread_t thread_{};
    bool running_ = false;
    std::mutex output_;
    std::atomic<int> signal_{0};
    std::atomic<bool> ended_line_{false};
};

} // namespace vk::vkscan
