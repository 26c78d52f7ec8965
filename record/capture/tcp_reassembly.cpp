#include "record/capture/tcp_reassembly.h"

namespace vk::capture {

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
    const std::uint64_t start = static_cast<std::uint64_t>(at);
    if (start + payload.size() <= delivered_)
        return std::nullopt; // a retransmission of what is in order already
    if (payload.empty() && fin_at_ && start == *fin_at_ + 1)
        return std::nullopt; // the sequence number after the FIN: nothing is missing before it
    if (start <= delivered_) {
        const ByteSpan fresh = payload.subspan(delivered_ - start);
        delivered_ += fresh.size();
        last_packet_ = packet;
        deliver(fresh, packet);
        drain(deliver);
        return std::nullopt;
    }
    // Beyond a hole: keep it, unless a longer copy from there waits already.
    auto &w = waiting_[start];
    if (w.bytes.size() < payload.size()) {
        waiting_bytes_ += payload.size() - w.bytes.size();
        *total_ += payload.size() - w.bytes.size();
        w.bytes.assign(payload.begin(), payload.end());
        w.packet = packet;
    }
    if (*total_ > kWaitingLimit)
        return open_hole();
    return std::nullopt;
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
        const ByteSpan fresh = ByteSpan(w.bytes).subspan(delivered_ - start);
        delivered_ += fresh.size();
        last_packet_ = w.packet;
        deliver(fresh, w.packet);
    }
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
