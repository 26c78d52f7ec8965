#include "record/capture/tcp_reassembly.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace vk::capture {
namespace {

// Packets whose bytes are told apart among the kept bytes, at most.
constexpr std::size_t kRecentPackets = 512;

} // namespace

TcpDirection::~TcpDirection() { *recent_total_ -= ring_.size(); }

void TcpDirection::start(std::uint32_t syn_seq, std::uint64_t packet)
{
    started_ = true;
    isn_ = syn_seq;
    delivered_ = 0;
    acked_ = 0;
    last_packet_ = packet;
    fin_at_.reset();
    fin_inferred_ = false;
    waiting_.clear();
    *total_ -= waiting_bytes_;
    waiting_bytes_ = 0;
    forget_recent();
}

std::int64_t TcpDirection::offset_of(std::uint32_t seq) const
{
    const std::int32_t ahead = static_cast<std::int32_t>(seq - seq_of(delivered_));
    return static_cast<std::int64_t>(delivered_) + ahead;
}

void TcpDirection::acknowledged(std::uint32_t ack)
{
    const std::int64_t at = offset_of(ack);
    if (at > 0 && static_cast<std::uint64_t>(at) > acked_)
        acked_ = static_cast<std::uint64_t>(at);
}

std::optional<TcpGap> TcpDirection::segment(std::uint32_t seq, ByteSpan payload, bool fin, std::uint64_t packet,
                                            const Deliver &deliver)
{
    std::int64_t at = offset_of(seq);
    if (fin) {
        const std::int64_t end = at + static_cast<std::int64_t>(payload.size());
        if (end >= 0 && !fin_at_)
            fin_at_ = static_cast<std::uint64_t>(end);
    }
    if (at < 0) {
        // Before the stream's start (a SYN's sequence number, or garbage).
        const std::uint64_t before = static_cast<std::uint64_t>(-at);
        if (before >= payload.size())
            return std::nullopt;
        payload = payload.subspan(before);
        at = 0;
    }
    std::uint64_t start = static_cast<std::uint64_t>(at);
    const std::uint64_t end = start + payload.size();
    if (start < delivered_) {
        // A retransmission of bytes in order already, in part or whole.
        const std::size_t old = static_cast<std::size_t>(std::min(end, delivered_) - start);
        compare_delivered(start, payload.first(old), packet);
        if (end <= delivered_)
            return std::nullopt;
        payload = payload.subspan(old);
        start = delivered_;
    }
    if (payload.empty()) {
        if (start == delivered_ || (fin_at_ && start == *fin_at_ + 1))
            return std::nullopt; // nothing is missing before it
        waiting_.try_emplace(start, Waiting{{}, packet}); // bytes before it are missing
        return std::nullopt;
    }
    if (waiting_.empty() && start == delivered_) {
        deliver_fresh(payload, packet, deliver);
        return std::nullopt;
    }
    // Beyond a hole, or among bytes that wait: only what no earlier copy
    // holds waits, the rest is compared with that copy.
    std::vector<std::pair<std::uint64_t, ByteSpan>> fresh;
    std::uint64_t pos = start;
    auto it = waiting_.upper_bound(start);
    if (it != waiting_.begin())
        --it;
    for (; it != waiting_.end() && it->first < end; ++it) {
        const std::uint64_t piece_start = it->first, piece_end = piece_start + it->second.bytes.size();
        if (piece_end <= pos)
            continue;
        if (piece_start > pos)
            fresh.emplace_back(pos, payload.subspan(pos - start, piece_start - pos));
        const std::uint64_t from = std::max(piece_start, pos), to = std::min(piece_end, end);
        compare(from, ByteSpan(it->second.bytes).subspan(from - piece_start, to - from),
                payload.subspan(from - start, to - from), it->second.packet, packet);
        pos = to;
    }
    if (pos < end)
        fresh.emplace_back(pos, payload.subspan(pos - start));
    for (const auto &[offset, bytes] : fresh) {
        Waiting &w = waiting_[offset];
        w.bytes.assign(bytes.begin(), bytes.end());
        w.packet = packet;
        waiting_bytes_ += bytes.size();
        *total_ += bytes.size();
    }
    drain(deliver);
    if (*total_ > kWaitingLimit)
        return open_hole();
    return std::nullopt;
}

void TcpDirection::deliver_fresh(ByteSpan bytes, std::uint64_t packet, const Deliver &deliver)
{
    remember(bytes, packet);
    delivered_ += bytes.size();
    last_packet_ = packet;
    deliver(bytes, packet);
}

void TcpDirection::drain(const Deliver &deliver)
{
    while (!waiting_.empty() && waiting_.begin()->first <= delivered_) {
        auto node = waiting_.extract(waiting_.begin());
        const std::uint64_t start = node.key();
        Waiting &w = node.mapped();
        waiting_bytes_ -= w.bytes.size();
        *total_ -= w.bytes.size();
        if (start + w.bytes.size() <= delivered_)
            continue;
        deliver_fresh(ByteSpan(w.bytes).subspan(delivered_ - start), w.packet, deliver);
    }
}

void TcpDirection::compare(std::uint64_t start, ByteSpan kept, ByteSpan other, std::uint64_t kept_packet,
                           std::uint64_t other_packet)
{
    const std::size_t n = std::min(kept.size(), other.size());
    std::size_t first = 0;
    while (first < n && kept[first] == other[first])
        ++first;
    if (first == n)
        return;
    std::size_t last = n - 1;
    while (kept[last] == other[last])
        --last;
    ++conflicts_;
    if (!conflict_)
        conflict_ = TcpConflict{seq_of(start + first), seq_of(start + last + 1), kept_packet, other_packet};
}

void TcpDirection::compare_delivered(std::uint64_t start, ByteSpan bytes, std::uint64_t packet)
{
    if (ring_.empty() || ring_packets_.empty())
        return;
    const std::uint64_t end = start + bytes.size();
    std::uint64_t from = std::max(start, ring_from_);
    // Piece by piece, each from one packet.
    while (from < end) {
        auto next = ring_packets_.upper_bound(from);
        const std::uint64_t kept_packet = std::prev(next)->second;
        const std::uint64_t to = next == ring_packets_.end() ? end : std::min(end, next->first);
        std::vector<std::uint8_t> kept(static_cast<std::size_t>(to - from));
        for (std::uint64_t o = from; o < to; ++o)
            kept[static_cast<std::size_t>(o - from)] = ring_[static_cast<std::size_t>(o % ring_.size())];
        const std::uint64_t before = conflicts_;
        compare(from, kept, bytes.subspan(static_cast<std::size_t>(from - start), kept.size()), kept_packet, packet);
        if (conflicts_ != before)
            return; // one conflict a segment
        from = to;
    }
}

void TcpDirection::remember(ByteSpan bytes, std::uint64_t packet)
{
    if (ring_.empty()) {
        if (*recent_total_ + kRecentBytes > kRecentLimit)
            return; // no room: later copies are compared with waiting bytes only
        ring_.resize(kRecentBytes);
        *recent_total_ += kRecentBytes;
        ring_from_ = delivered_;
    }
    const std::size_t cap = ring_.size();
    std::uint64_t at = delivered_;
    if (bytes.size() > cap) {
        at += bytes.size() - cap;
        bytes = bytes.last(cap);
    }
    const std::size_t pos = static_cast<std::size_t>(at % cap);
    const std::size_t first = std::min(bytes.size(), cap - pos);
    std::memcpy(ring_.data() + pos, bytes.data(), first);
    std::memcpy(ring_.data(), bytes.data() + first, bytes.size() - first);
    if (ring_packets_.empty() || ring_packets_.rbegin()->second != packet)
        ring_packets_[at] = packet;
    const std::uint64_t new_end = at + bytes.size();
    ring_from_ = std::max(ring_from_, new_end > cap ? new_end - cap : 0);
    while (ring_packets_.size() >= 2 && std::next(ring_packets_.begin())->first <= ring_from_)
        ring_packets_.erase(ring_packets_.begin());
    while (ring_packets_.size() > kRecentPackets) {
        ring_packets_.erase(ring_packets_.begin());
        ring_from_ = std::max(ring_from_, ring_packets_.begin()->first);
    }
}

void TcpDirection::forget_recent()
{
    ring_packets_.clear();
    ring_from_ = delivered_;
}

std::optional<TcpConflict> TcpDirection::take_conflict(std::uint64_t *count)
{
    if (count)
        *count = conflicts_;
    auto c = conflict_;
    conflict_.reset();
    conflicts_ = 0;
    return c;
}

std::optional<TcpGap> TcpDirection::open_hole() const
{
    std::uint64_t end = delivered_;
    std::uint64_t packet = 0;
    if (!waiting_.empty()) {
        end = waiting_.begin()->first;
        packet = waiting_.begin()->second.packet;
    } else if (fin_at_ && *fin_at_ > delivered_) {
        end = *fin_at_;
    } else if (acked_ > delivered_ + (fin_at_ ? 1 : 0)) {
        end = acked_ - (fin_at_ ? 1 : 0);
    }
    if (end <= delivered_)
        return std::nullopt;
    return TcpGap{seq_of(delivered_), seq_of(end), last_packet_, packet};
}

void TcpDirection::skip(const Deliver &deliver)
{
    const auto hole = open_hole();
    if (!hole)
        return;
    if (!waiting_.empty())
        delivered_ = waiting_.begin()->first;
    else
        delivered_ += static_cast<std::uint32_t>(hole->to - hole->from);
    forget_recent();
    drain(deliver);
}

void TcpDirection::infer_fin()
{
    fin_at_ = delivered_;
    fin_inferred_ = true;
}

std::optional<TcpGap> TcpDirection::refuted_fin(std::uint32_t seq, std::size_t size, bool fin, std::uint64_t packet)
{
    if (!fin_inferred_)
        return std::nullopt;
    const std::int64_t end = offset_of(seq) + static_cast<std::int64_t>(size);
    // Bytes from there on, or a FIN after it.
    if ((size == 0 && !fin) || end <= static_cast<std::int64_t>(*fin_at_))
        return std::nullopt;
    fin_inferred_ = false;
    return TcpGap{seq_of(*fin_at_), seq_of(*fin_at_ + 1), last_packet_, packet};
}

} // namespace vk::capture
