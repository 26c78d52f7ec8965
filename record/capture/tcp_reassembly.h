// One direction of a TCP connection put back in stream order from captured
// segments: retransmissions, duplicates, overlaps and segments out of order
// are sorted out here; a hole that the capture never fills is a gap. Of
// two copies of the same bytes the one that came first in the capture is
// kept, and a later copy with other bytes is told (a conflict).
// Memory stays bounded: segments wait only while a hole is open, up to a
// fixed amount, and the bytes a later copy is compared with are the last
// ones delivered, up to a fixed amount too.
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

// A later copy of bytes with other bytes than the copy kept.
struct TcpConflict {
    std::uint32_t from = 0, to = 0;   // sequence numbers of the differing bytes [from, to)
    std::uint64_t kept_packet = 0;    // the packet whose copy is in the stream
    std::uint64_t other_packet = 0;   // the later one, left out
};

class TcpDirection {
public:
    // Bytes waiting behind holes at most, in every direction that shares
    // one count (share_count()); a hole still open when they exceed it is
    // taken as a gap.
    static constexpr std::size_t kWaitingLimit = 16u << 20;

    // Delivered bytes kept for comparing later copies with: at most this
    // many a direction, and kRecentLimit in all the directions that share
    // one count (share_count()); a direction that finds no room compares
    // only with the bytes that wait.
    static constexpr std::size_t kRecentBytes = 256u << 10;
    static constexpr std::size_t kRecentLimit = 16u << 20;

    TcpDirection() = default;
    ~TcpDirection();
    TcpDirection(const TcpDirection &) = delete;
    TcpDirection &operator=(const TcpDirection &) = delete;

    // Counts the waiting bytes in *total as well, and the bytes kept for
    // comparing in *recent (the importer's counts for all its
    // connections); both must outlive this.
    void share_count(std::size_t *total, std::size_t *recent = nullptr)
    {
        total_ = total;
        if (recent)
            recent_total_ = recent;
    }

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

    // Stream bytes delivered so far.
    std::uint64_t delivered() const { return delivered_; }
    // The first conflict since the last call, and how many there were.
    std::optional<TcpConflict> take_conflict(std::uint64_t *count = nullptr);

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
    // Bytes at stream offset start compared with what is kept of the stream
    // there (delivered, or waiting).
    void compare_delivered(std::uint64_t start, ByteSpan bytes, std::uint64_t packet);
    void compare(std::uint64_t start, ByteSpan kept, ByteSpan other, std::uint64_t kept_packet,
                 std::uint64_t other_packet);
    // The bytes of packet just delivered, kept for comparing.
    void remember(ByteSpan bytes, std::uint64_t packet);
    void forget_recent();
    void deliver_fresh(ByteSpan bytes, std::uint64_t packet, const Deliver &deliver);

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
    // The last delivered bytes, [ring_from_, delivered_), at offset % ring_.size().
    std::vector<std::uint8_t> ring_;
    std::uint64_t ring_from_ = 0;
    std::map<std::uint64_t, std::uint64_t> ring_packets_; // offset where a packet's bytes start -> packet
    std::size_t own_recent_ = 0;
    std::size_t *recent_total_ = &own_recent_;
    std::optional<TcpConflict> conflict_;
    std::uint64_t conflicts_ = 0;
};

} // namespace vk::capture
