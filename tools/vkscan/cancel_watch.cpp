#include "cancel_watch.h"

#include <signal.h>
#include <unistd.h>

namespace vkscan {
namespace {

// Sent by stop() to wake the watcher for its end.
constexpr int kWakeSignal = SIGUSR2;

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
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0 || sig == kWakeSignal)
            return nullptr;
        int expected = 0;
        if (!self->signal_.compare_exchange_strong(expected, sig))
            _exit(128 + sig); // second stop request: the user insists
        self->cancel_();
    }
}

} // namespace vkscan
