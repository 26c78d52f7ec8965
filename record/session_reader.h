// The session reader fed in pieces: parse_session() on a text of any size
// that arrives a piece at a time (a file read in blocks, a decompressed
// stream). Large payloads can stay out of memory: such an exchange keeps
// only where its hex lies in the text (Exchange::payload_at and
// payload_size), for a reader that fetches it when needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "record/session.h"

namespace vk::session {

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

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace vk::session
