// What every thread of the simulated network scanner shares (the
// scanner's own header): the poll slice that bounds each wait, so that a
// stop is seen in time, and the entry into the scanner namespace.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <sched.h>

#include "sim/net/namespaces.h"

namespace vk::netsim {

inline constexpr int kPollSliceMs = 100;

inline void enter_scanner_namespace()
{
    if (::setns(scanner_netns_fd(), CLONE_NEWNET) != 0) {
        std::perror("netsim: simulator thread cannot enter the scanner namespace");
        std::abort();
    }
}

} // namespace vk::netsim
