// Takes every free descriptor number below a limit (dups of /dev/null), so
// that whatever the code under test opens next gets a number above it: the
// way to show that no wait is limited by the descriptor's number (a fixed
// set of 1024 entries). Raises RLIMIT_NOFILE as needed; undoes both.
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

namespace vk::testing {

class LowFdFill {
public:
    explicit LowFdFill(int below = 1100);
    ~LowFdFill();
    LowFdFill(const LowFdFill &) = delete;
    LowFdFill &operator=(const LowFdFill &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    int below() const { return below_; }

private:
    int below_;
    std::vector<int> taken_;
    rlimit saved_{};
    bool raised_ = false;
    std::string error_;
};

// Descriptors of the process that are sockets, in ascending order.
std::vector<int> socket_descriptors();

} // namespace vk::testing
