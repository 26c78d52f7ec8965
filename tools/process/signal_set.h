// Sets of signals, and blocking them in the calling thread.
#pragma once

#include <signal.h>

#include <initializer_list>

namespace vk::proc {

sigset_t signal_set(std::initializer_list<int> signals);

// Blocks signals in the calling thread while it lives; the threads started
// meanwhile inherit the mask. The old mask comes back at its end.
class BlockedSignals {
public:
    explicit BlockedSignals(std::initializer_list<int> signals);
    ~BlockedSignals();
    BlockedSignals(const BlockedSignals &) = delete;
    BlockedSignals &operator=(const BlockedSignals &) = delete;

private:
    sigset_t old_;
};

} // namespace vk::proc
