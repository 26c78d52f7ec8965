// One direction of a TCP connection put back in stream order from captured
// segments: retransmissions, duplicates, overlaps and segments out of order
// are sorted out here; a hole that the capture never fills is a gap.
// Memory stays bounded: segments wait only while a hole is open, up to a
// fixed amount.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "record/capture/packet_decode.h"

namespace vk::capture {

struct TcpGap {
    std::uint32_t from = 0, to = 0;         // sequence numbers of the missing bytes [from, to)
    std::uint64_t after_packet = 0;         // the last packet before the hole (0: none)
    std::uint64_t before_packet = 0;        // the first packet after it (0: none seen)
};

class TcpDirection {
public:
    // Bytes waiting behind holes at most, in every direction that shares
    // one count (share_count()); a hole still open when they exceed it is
    // taken as a gap.
    static constexpr std::size_t kWaitingLimit = 16u << 20;

    TcpDirection() = default;
    TcpDirection(const TcpDirection &) = delete;
    TcpDirection &operator=(const TcpDirection &) = delete;

    // Counts the waiting bytes in *total as well (the importer's one count
    // for all its connections); it must outlive this.
    void share_count(std::size_t *total) { total_ = total; }

    // In-order bytes of the stream, the packet whose arrival made them so.
    using Deliver = std::function<void(ByteSpan bytes, std::uint64_t packet)>;

    // The SYN's sequence number: the stream starts after it.
    void start(std::uint32_t syn_seq, std::uint64_t packet);
    bool started() const { return started_; }

    // A segment of packet number packet (payload and FIN flag). Delivers
    // what is now in order. Returns a gap when one was forced (too much
    // waiting behind a hole); the caller decides whether to go on, and
    // skip() then moves past it.
    std::optional<TcpGap> segment(std::uint32_t seq, ByteSpan payload, bool fin, std::uint64_t packet,
                                  const Deliver &deliver);

    // The stream is over (RST, the capture's end): the hole left, if any,
    // counting the peer's acknowledgement beyond the bytes seen.
    std::optional<TcpGap> open_hole() const;
    // Moves past the first hole, delivering what waits behind it.
    void skip(const Deliver &deliver);

    // The peer acknowledged up to ack.
    void acknowledged(std::uint32_t ack);
    // The FIN is in order: every byte before it was delivered.
    bool finished() const { return fin_at_ && *fin_at_ <= delivered_; }
    // The FIN was seen (in order or not).
    bool fin_seen() const { return fin_at_.has_value(); }

    // A FIN the capture lacks: every byte is in order and the peer
    // acknowledged exactly one sequence number more, as it does a FIN.
    bool fin_unseen_but_acknowledged() const
    {
        return !fin_at_ && waiting_.empty() && acked_ == delivered_ + 1;
    }
    // Takes that acknowledged sequence number as the FIN.
    void infer_fin();
    // A later segment of packet number packet that shows the inferred
    // FIN's sequence number held a byte (bytes from there on, or a FIN
    // after it): that byte is a gap, given once.
    std::optional<TcpGap> refuted_fin(std::uint32_t seq, std::size_t size, bool fin, std::uint64_t packet);

private:
    struct Waiting {
        std::vector<std::uint8_t> bytes;
        std::uint64_t packet = 0;
    };
    // Stream offset of a sequence number near the current position.
    std::int64_t offset_of(std::uint32_t seq) const;
    std::uint32_t seq_of(std::uint64_t offset) const { return static_cast<std::uint32_t>(isn_ + 1 + offset); }
    void drain(const Deliver &deliver);

    bool started_ = false;
    std::uint32_t isn_ = 0;
    std::uint64_t delivered_ = 0; // stream bytes delivered so far
    std::uint64_t last_packet_ = 0;
    std::uint64_t acked_ = 0;      // the peer's acknowledgement, as a stream offset
    std::optional<std::uint64_t> fin_at_;
    bool fin_inferred_ = false;
    std::map<std::uint64_t, Waiting> waiting_; // by stream offset
    std::size_t waiting_bytes_ = 0;
    std::size_t own_total_ = 0;
    std::size_t *total_ = &own_total_;
};

} // namespace vk::capture
