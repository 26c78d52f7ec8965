#include "tools/vksim/replay_child.h"

#include <signal.h>

#include "Common/internal/clock.h"

namespace vk::vksim {
namespace {

constexpr std::uint64_t kGraceMs = 1500; // after a divergence, before SIGTERM
constexpr std::uint64_t kKillMs = 3000;  // after SIGTERM, before SIGKILL

} // namespace

void DivergenceEnd::operator()(pid_t pid)
{
    const std::uint64_t t = vk::now_ms();
    if (!diverged_at_ && diverged_())
        diverged_at_ = t;
    if (diverged_at_ && !terminated_at_ && t - diverged_at_ >= kGraceMs) {
        kill(-pid, SIGTERM);
        terminated_at_ = t;
    }
    if (terminated_at_ && t - terminated_at_ >= kKillMs)
        kill(-pid, SIGKILL);
}

} // namespace vk::vksim
