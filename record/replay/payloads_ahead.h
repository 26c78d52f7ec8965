// The TCP payloads a network replay plays, read from the session file
// ahead of their turn on a thread of their own, in the order of the file,
// so that the threads playing the connections only send. Reading starts
// before the program runs, while it starts up and looks for scanners.
//
// At most `bound` bytes wait to be taken (and one payload more, of any
// size), whatever the session holds. A player copies each payload into
// a buffer of its own (append_to()) and the buffer it was read into
// holds a later one, so a long transfer allocates and frees nothing: a
// buffer of a payload's size freed at every line costs the allocator a
// trim and the next line its pages again. A payload asked for while the reader
// is held by those of other connections waiting to be played, asked for a
// second time, or not kept here, is read at once through the file's own
// function, as without this; so no order of asking waits for ever.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "record/replay/payloads.h"
#include "record/session/session.h"

namespace vk::replay {

class PayloadsAhead {
public:
    // Of s's TCP exchanges whose bytes lie in the file, read by `read`
    // (safe from two threads at once).
    PayloadsAhead(const session::Session &s, PayloadInto read, std::size_t bound);
    ~PayloadsAhead();
    PayloadsAhead(const PayloadsAhead &) = delete;
    PayloadsAhead &operator=(const PayloadsAhead &) = delete;

    // Starts the reader (nothing to read: no thread).
    void start();
    // The bytes of e (an exchange of s, or any other: read at once).
    session::Bytes take(const session::Exchange &e);
    // The same, added at the end of *out; the buffer they were read into
    // holds a later payload.
    void append_to(const session::Exchange &e, session::Bytes *out);
    // e will not be played: its bytes need not be read, or kept.
    void forget(const session::Exchange &e);

    // The bytes read and not yet taken.
    std::size_t held_bytes() const;

private:
    enum class State : std::uint8_t { Due, Reading, Held, Gone };

    void read_ahead();
    // The bytes of e, held or read at once (into a spare buffer when the
    // caller gives it back: pooled).
    session::Bytes claim(const session::Exchange &e, bool pooled);
    // The index of e in the order read, or npos.
    std::size_t place_of(const session::Exchange &e) const;
    // A spare buffer, or an empty one; b kept as one, within their bound
    // (under mu_).
    session::Bytes spare();
    void keep_spare(session::Bytes b);

    const session::Session &session_;
    const PayloadInto read_;
    const std::size_t bound_;
    std::vector<std::size_t> order_;            // exchange indexes, in the file's order
    std::vector<std::size_t> place_;            // exchange index -> place in order_ (npos: none)
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<State> state_;          // by place
    std::vector<session::Bytes> held_;  // by place: those Held
    std::size_t held_bytes_ = 0;
    std::vector<session::Bytes> spares_; // their room at most bound_ / 4
    std::size_t spare_bytes_ = 0;
    bool started_ = false, stop_ = false, done_ = false;
    std::thread reader_; // last: joined before the rest goes
};

} // namespace vk::replay
