// The network side of a replay as session semantics alone, without a
// socket: built from a recorded session, it says which recorded connection
// a new connection of the program plays and what comes next on it, judges
// the bytes the program writes, answers the datagrams, and tells what the
// program left unplayed. Each judgement that finds the program off the
// session returns the divergence to report. The shell that moves the bytes
// (sim/net/recorded_scanner.h) asks it at every step.
//
// Thread-safe between connections and datagrams: each Connection is played
// by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "record/session/divergence.h"
#include "record/replay/payloads.h"
#include "record/session/session.h"

namespace vk::replay {

// A datagram a recorded scanner sends back, from its address.
struct Datagram {
    std::uint32_t from = 0; // network byte order
    session::Bytes bytes;
};

// The answer to a datagram of the program: the replies, or the divergence
// of a request the session holds no answer to.
struct Answer {
    std::vector<Datagram> replies;
    std::optional<session::Divergence> divergence;
};

class NetScript {
public:
    class Connection;

    // append (when given) adds the scanner's bytes of the tcp-in steps to
    // a buffer as payload would give them.
    NetScript(const session::Session &s, PayloadOf payload, bool loose, AppendPayload append = nullptr);
    ~NetScript();
    NetScript(const NetScript &) = delete;
    NetScript &operator=(const NetScript &) = delete;

    const session::Session &session() const { return session_; }
    bool loose() const { return loose_; }
    session::Bytes payload(const session::Exchange &e) const { return payload_(e); }
    // The recorded pause to keep before the scanner's side of e (loose: none).
    std::uint64_t pause_before(const session::Exchange &e) const { return loose_ ? 0 : e.pause_ms; }

    // The host's address and prefix: the recorded ones, or (not recorded)
    // an address of the first scanner's /24 that no scanner has.
    std::uint32_t host_address() const { return host_; }
    int host_prefix() const { return prefix_; }
    // The scanners that took a recorded connection, and those of the rest
    // whose recorded connects timed out (the others refuse).
    std::vector<std::uint32_t> accepting() const;
    std::vector<std::uint32_t> timing_out() const;

    struct Opened {
        Connection *connection = nullptr; // the recorded connection it plays
        // A cut session holds no more connections: the program is stopped
        // where the session ends (reset it, say so).
        bool session_end = false;
        std::optional<session::Divergence> divergence;
    };
    // The program opened a connection to address: the n-th to an address
    // plays the n-th recorded one.
    Opened open(std::uint32_t address);

    // The answer to a datagram the program sent to address `to`.
    Answer answer(std::uint32_t to, const session::Bytes &request);
    // The exchange whose recorded pause a connection waits out (nullptr:
    // none); a request that comes meanwhile is reported there.
    void set_pausing(const session::Exchange *e) { pausing_ = e; }

    // Every step of c is played. In a cut session, once every connection
    // is, nothing more is known of the scanners: cut_reached().
    void played(Connection &c);
    // c is no longer played (every step or not).
    void ended(Connection &c);
    // A cut session played to its last exchange: the scanners stop there.
    bool cut_reached() const { return cut_reached_.load(); }
    // A connection is taken and still being played.
    bool busy() const;
    // After the program ended: the first recorded exchange nobody played.
    std::optional<session::Divergence> unplayed() const;

private:
    // Answers to unicast requests: the replies to each recorded request,
    // with that request.
    struct Answered {
        const session::Exchange *request;
        std::vector<const session::Exchange *> replies;
    };
    using RequestKey = std::pair<std::uint32_t, std::size_t>; // (address, request length)

    void collect(const session::Session &s);
    void choose_host_address(const session::Session &s);
    bool is_scanner(std::uint32_t address) const;
    Answer discovery_answer(const session::Bytes &request) const;

    const session::Session &session_;
    const PayloadOf payload_;
    const bool loose_;
    const AppendPayload append_;
    std::uint32_t host_ = 0;
    int prefix_ = 24;
    std::atomic<bool> cut_reached_{false};
    std::atomic<const session::Exchange *> pausing_{nullptr};

    mutable std::mutex mu_;
    std::vector<Connection> connections_;
    std::map<RequestKey, std::vector<Answered>> unicast_;
    std::map<RequestKey, std::size_t> asked_;
};

// One recorded connection as the program plays it. The shell plays step()
// until it is nullptr, calling next() after each, and asks the judgements
// below with what it saw on the socket.
class NetScript::Connection {
public:
    const session::Exchange *step() const { return next_ < steps_.size() ? &ex(steps_[next_]) : nullptr; }
    void next() { ++next_; }
    // The steps from step() on.
    std::vector<const session::Exchange *> steps_left() const;
    // From the tcp-in step() on, through the first later tcp-in step of
    // the same run with a noted pause: the scanner's bytes and that pause;
    // with no such step before the run ends, the bytes of the rest of the
    // run and pause 0.
    struct Closing {
        std::size_t bytes;
        std::uint64_t pause_ms;
    };
    Closing closing_ahead() const;
    std::uint32_t address() const { return address_; }

    // The program's bytes taken as the session's so far (those of the
    // tcp-out steps played).
    std::size_t consumed() const { return consumed_; }

    // tcp-out: the bytes the program must write, and how the bytes it wrote
    // so far (from consumed()) stand: a divergence when they differ.
    session::Bytes expected_write() const;
    enum class Write { Done, More, Wrong };
    static Write judge_write(const session::Bytes &expected, const session::Bytes &got);
    // Done: the step's bytes are taken.
    void written(std::size_t n) { consumed_ += n; }
    session::Divergence other_bytes(const session::Bytes &expected, const session::Bytes &got) const;
    session::Divergence closed_while_writing(const session::Bytes &expected, const session::Bytes &got) const;

    // tcp-in: the scanner's bytes of the step (loose: with those of the
    // tcp-in steps that follow it, up to 64 KiB, which it passes).
    session::Bytes scanner_bytes();
    // The same, in *out (its room reused).
    void scanner_bytes(session::Bytes *out);
    // The scanner's bytes sent so far.
    void sent(std::size_t n) { sent_ += n; }
    std::size_t sent() const { return sent_; }
    // at: the tcp-in step whose bytes scanner_bytes() gave.
    session::Divergence closed_while_reading(const session::Exchange &at) const;

    // The program wrote `written` at step `at` (the one being played) when
    // it had taken `taken` of the scanner's bytes: it stopped reading in the
    // middle of the session (the divergence), or it read all that was sent
    // (none, unless a tcp-in step was due).
    std::optional<session::Divergence> stopped_reading(const session::Exchange &at, std::size_t taken,
                                                       const session::Bytes &written) const;

    // tcp-close: the program wrote `extra` where the session has it close.
    session::Divergence wrote_at_close(const session::Bytes &extra) const;

private:
    friend class NetScript;
    // The scanner's bytes of one exchange, where they lie in the stream.
    struct Streamed {
        const session::Exchange *exchange;
        std::size_t start, size;
    };

    Connection(const NetScript &script, int number, std::uint32_t address)
        : script_(&script), number_(number), address_(address)
    {
    }
    const session::Exchange &ex(std::size_t i) const { return script_->session_.exchanges[i]; }
    std::string name() const;

    const NetScript *script_;
    int number_ = 0; // in the session
    std::uint32_t address_ = 0;
    std::vector<std::size_t> steps_; // indexes into the session's exchanges
    std::size_t next_ = 0;           // first step not played
    bool taken_ = false, done_ = false;
    bool played_ = false;            // every step played
    std::size_t consumed_ = 0, sent_ = 0, own_ = 0;
    std::vector<Streamed> streamed_;
};

} // namespace vk::replay
