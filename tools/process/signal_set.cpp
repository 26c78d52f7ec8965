/*
 * Builds signal sets and blocks them for a scope. BlockedSignals saves the mask of the thread that
 * constructs it, so it must be destroyed on that same thread.
 */
#include "tools/process/signal_set.h"

#include <pthread.h>

namespace vk::proc {

sigset_t signal_set(std::initializer_list<int> signals)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals)
        sigaddset(&set, sig);
    return set;
}

BlockedSignals::BlockedSignals(std::initializer_list<int> signals)
{
    const sigset_t set = signal_set(signals);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
}

BlockedSignals::~BlockedSignals()
{
    // Sets the whole saved mask instead of unblocking, so a signal that was blocked before stays
    // blocked.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

} // namespace vk::proc
