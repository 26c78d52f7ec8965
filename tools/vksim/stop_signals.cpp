#include "tools/vksim/stop_signals.h"

#include <signal.h>

#include "tools/process/signal_set.h"

namespace vk::vksim {

int pending_stop()
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (sigismember(&pending, sig) == 1)
            return sig;
    return 0;
}

void unblock_stops()
{
    const sigset_t set = vk::proc::signal_set({SIGINT, SIGTERM, SIGHUP});
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

} // namespace vk::vksim
