#include "cancel_watch.h"

#include <signal.h>
#include <unistd.h>

#include <cstdint>

#include "Common/clock.h"

namespace vkscan {
namespace {

// Sent by stop() to wake the watcher for its end.
constexpr int kWakeSignal = SIGUSR2;

// A stop signal this soon after the first is the same request arriving
// twice (the terminal signals the whole process group, and a parent may
// pass its copy on as well), not the user insisting.
constexpr std::uint64_t kSameRequestMs = 500;

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, kWakeSignal);
    return set;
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

void *CancelWatch::run(void *arg)
{
    auto *self = static_cast<CancelWatch *>(arg);
    const sigset_t set = stop_signals();
    std::uint64_t first_at = 0;
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0 || sig == kWakeSignal)
            return nullptr;
        int expected = 0;
        if (self->signal_.compare_exchange_strong(expected, sig)) {
            first_at = vk::now_ms();
            self->cancel_();
        } else if (vk::now_ms() - first_at >= kSameRequestMs) {
            _exit(128 + sig); // a later stop request: the user insists
        }
    }
}

} // namespace vkscan
