#include "record/replay/payloads_ahead.h"

#include <utility>

namespace vk::replay {
namespace {

using session::Bytes;
using session::Exchange;
using session::Kind;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

bool read_ahead_kind(const Exchange &e)
{
    return e.payload_size && (e.kind == Kind::TcpIn || e.kind == Kind::TcpOut);
}

} // namespace

PayloadsAhead::PayloadsAhead(const session::Session &s, PayloadInto read, std::size_t bound)
    : session_(s), read_(std::move(read)), bound_(bound), place_(s.exchanges.size(), kNone)
{
    for (std::size_t i = 0; i < s.exchanges.size(); ++i)
        if (read_ahead_kind(s.exchanges[i])) {
            place_[i] = order_.size();
            order_.push_back(i);
        }
    state_.assign(order_.size(), State::Due);
    held_.resize(order_.size());
}

PayloadsAhead::~PayloadsAhead()
{
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (reader_.joinable())
        reader_.join();
}

void PayloadsAhead::start()
{
    std::lock_guard lock(mu_);
    if (order_.empty() || started_)
        return;
    started_ = true;
    reader_ = std::thread([this] { read_ahead(); });
}

std::size_t PayloadsAhead::place_of(const Exchange &e) const
{
    const Exchange *first = session_.exchanges.data();
    if (session_.exchanges.empty() || &e < first || &e >= first + session_.exchanges.size())
        return kNone;
    return place_[static_cast<std::size_t>(&e - first)];
}

void PayloadsAhead::read_ahead()
{
    std::unique_lock lock(mu_);
    for (std::size_t at = 0; at < order_.size(); ++at) {
        cv_.wait(lock, [&] { return stop_ || held_bytes_ < bound_; });
        if (stop_)
            break;
        if (state_[at] != State::Due)
            continue; // taken at once, or forgotten
        state_[at] = State::Reading;
        Bytes bytes = spare();
        lock.unlock();
        read_(session_.exchanges[order_[at]], &bytes);
        lock.lock();
        if (state_[at] == State::Reading) {
            held_bytes_ += bytes.size();
            held_[at] = std::move(bytes);
            state_[at] = State::Held;
        } else {
            keep_spare(std::move(bytes)); // forgotten meanwhile
        }
        cv_.notify_all();
    }
    done_ = true;
    cv_.notify_all();
}

Bytes PayloadsAhead::spare()
{
    if (spares_.empty())
        return Bytes();
    Bytes b = std::move(spares_.back());
    spares_.pop_back();
    spare_bytes_ -= b.capacity();
    return b;
}

void PayloadsAhead::keep_spare(Bytes b)
{
    if (b.capacity() == 0 || spare_bytes_ + b.capacity() > bound_ / 4)
        return;
    spare_bytes_ += b.capacity();
    spares_.push_back(std::move(b));
}

void PayloadsAhead::append_to(const Exchange &e, Bytes *out)
{
    Bytes b = claim(e, true);
    out->insert(out->end(), b.begin(), b.end());
    std::lock_guard lock(mu_);
    keep_spare(std::move(b));
}

Bytes PayloadsAhead::take(const Exchange &e) { return claim(e, false); }

Bytes PayloadsAhead::claim(const Exchange &e, bool pooled)
{
    const std::size_t at = place_of(e);
    std::unique_lock lock(mu_);
    // Not kept here, taken before, or the reader will not come to it soon
    // (it passes it then): read at once.
    while (at != kNone && state_[at] != State::Gone) {
        if (state_[at] == State::Held) {
            Bytes bytes = std::move(held_[at]);
            held_[at] = Bytes();
            held_bytes_ -= bytes.size();
            state_[at] = State::Gone;
            cv_.notify_all();
            return bytes;
        }
        if (state_[at] == State::Due && (stop_ || done_ || !started_ || held_bytes_ >= bound_))
            state_[at] = State::Gone;
        else
            cv_.wait(lock);
    }
    // A buffer that goes back to the pool may come from it.
    Bytes bytes = pooled ? spare() : Bytes();
    lock.unlock();
    read_(e, &bytes);
    return bytes;
}

void PayloadsAhead::forget(const Exchange &e)
{
    const std::size_t at = place_of(e);
    if (at == kNone)
        return;
    std::lock_guard lock(mu_);
    if (state_[at] == State::Held) {
        held_bytes_ -= held_[at].size();
        keep_spare(std::move(held_[at]));
        held_[at] = Bytes();
    }
    state_[at] = State::Gone;
    cv_.notify_all();
}

std::size_t PayloadsAhead::held_bytes() const
{
    std::lock_guard lock(mu_);
    return held_bytes_;
}

} // namespace vk::replay
