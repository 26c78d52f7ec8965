#include "tools/vkscan/cancel_watch.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "Common/internal/clock.h"
#include "tools/process/signal_set.h"

namespace vk::vkscan {
namespace {

// Sent by stop() to wake the watcher for its end.
constexpr int kWakeSignal = SIGUSR2;

// A stop signal this soon after the first is the same request arriving
// twice (the terminal signals the whole process group, and a parent may
// pass its copy on as well), not the user insisting.
constexpr std::uint64_t kSameRequestMs = 500;

sigset_t stop_signals()
{
    return vk::proc::signal_set({SIGINT, SIGTERM, kWakeSignal});
}

// Standard error is a terminal that echoes control characters as ^C.
bool terminal_echoes_control()
{
    termios t{};
    return ::tcgetattr(STDERR_FILENO, &t) == 0 && (t.c_lflag & ECHO) && (t.c_lflag & ECHOCTL);
}

} // namespace

void block_stop_signals()
{
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool CancelWatch::start()
{
    running_ = pthread_create(&thread_, nullptr, &CancelWatch::run, this) == 0;
    return running_;
}

void CancelWatch::stop()
{
    if (!running_)
        return;
    pthread_kill(thread_, kWakeSignal);
    pthread_join(thread_, nullptr);
    running_ = false;
}

bool CancelWatch::draw_unless_cancelled(const std::function<void()> &draw)
{
    std::lock_guard<std::mutex> lock(output_);
    if (cancelled())
        return false;
    draw();
    return true;
}

void CancelWatch::first_signal(int sig, bool from_terminal)
{
    {
        std::lock_guard<std::mutex> lock(output_);
        if (from_terminal && terminal_echoes_control()) {
            std::fputc('\n', stderr);
            ended_line_.store(true);
        }
        signal_.store(sig);
    }
    if (void (*cancel)() = cancel_.load())
        cancel();
}

void *CancelWatch::run(void *arg)
{
    auto *self = static_cast<CancelWatch *>(arg);
    const sigset_t set = stop_signals();
    bool seen = false;
    std::uint64_t first_at = 0;
    for (;;) {
        siginfo_t info{};
        const int sig = sigwaitinfo(&set, &info);
        if (sig < 0)
            continue; // EINTR
        if (sig == kWakeSignal)
            return nullptr;
        if (!seen) {
            seen = true;
            first_at = vk::now_ms();
            // The terminal's own signals come from the kernel.
            self->first_signal(sig, info.si_code == SI_KERNEL);
        } else if (vk::now_ms() - first_at >= kSameRequestMs) {
            _exit(128 + sig); // a later stop request: the user insists
        }
    }
}

} // namespace vk::vkscan
