// What `vksim replay` does to COMMAND once the replay has diverged: COMMAND
// gets a moment to end by itself before it is sent SIGTERM (and SIGKILL if
// it still runs), so that a CI job fails soon with the report instead of
// waiting for the program's own time-outs. The signals go to COMMAND's
// whole process group (COMMAND runs as its leader).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <utility>

namespace vk::vksim {

class DivergenceEnd {
public:
    explicit DivergenceEnd(std::function<bool()> diverged) : diverged_(std::move(diverged)) {}

    // Called while COMMAND (pid) runs (run_command's every_slice).
    void operator()(pid_t pid);

private:
    std::function<bool()> diverged_;
    std::uint64_t diverged_at_ = 0, terminated_at_ = 0;
};

} // namespace vk::vksim
