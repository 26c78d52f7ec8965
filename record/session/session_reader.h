// The session reader fed in pieces: parse_session() on a text of any size
// that arrives a piece at a time (a file read in blocks, a decompressed
// stream). Large payloads can stay out of memory: such an exchange keeps
// only where its hex lies in the text (Exchange::payload_at and
// payload_size), for a reader that fetches it when needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "record/session/session.h"

namespace vk::session {

// The exchanges of a session, one at a time in their order, from the first.
class ExchangeStream {
public:
    virtual ~ExchangeStream() = default;
    // The next exchange and its index (exchange n has index n - 1); false
    // after the last.
    virtual bool next(Exchange *e, std::size_t *index) = 0;
};

// Those of a session in memory (which must outlive the stream).
std::unique_ptr<ExchangeStream> exchanges_of(const Session &s);

class SessionParser {
public:
    // Payloads of more than keep_bytes bytes are checked but not kept.
    explicit SessionParser(std::size_t keep_bytes = SIZE_MAX);
    ~SessionParser();
    SessionParser(const SessionParser &) = delete;
    SessionParser &operator=(const SessionParser &) = delete;

    // The next piece of the text, cut anywhere. False once the text is
    // refused; error() says where and why.
    bool feed(std::string_view piece);
    // The text has ended: false when it is not a whole session (a last line
    // without its line end, a version 1 file without 'end', ...).
    bool finish();
    const ParseError &error() const;
    // After finish(): the session read.
    Session take();

    // Each exchange goes to sink as it is read, with its index in the
    // session (exchange n has index n - 1), instead of into the session:
    // a reader of a session of any length then holds only its header.
    using ExchangeSink = std::function<void(Exchange &&, std::size_t index)>;
    void send_exchanges_to(ExchangeSink sink);
    // The exchanges read so far, and the line of the last one (0: none).
    std::size_t exchange_count() const;
    int last_exchange_line() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace vk::session
