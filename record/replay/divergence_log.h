// The first divergence of a replay, shared by the threads that play the
// recorded scanners.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "record/session/divergence.h"

namespace vk::replay {

class DivergenceLog {
public:
    // Keeps d when it is the first one; true when it was.
    bool report(vk::session::Divergence d)
    {
        std::lock_guard lock(mu_);
        if (first_)
            return false;
        first_ = std::move(d);
        any_ = true;
        return true;
    }
    bool any() const { return any_.load(); }
    std::optional<vk::session::Divergence> first() const
    {
        std::lock_guard lock(mu_);
        return first_;
    }

private:
    mutable std::mutex mu_;
    std::optional<vk::session::Divergence> first_;
    std::atomic<bool> any_{false};
};

} // namespace vk::replay
