// The text of an imported session gathered in one large buffer and handed
// on a block at a time: each exchange's line is written in place, a long
// payload's hex straight from its bytes, so a scan's megabytes are neither
// copied into a line of their own first nor written in small pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "record/session/session.h"

namespace vk::capture {

class SessionTextWriter {
public:
    // Where the full blocks (and the last, shorter one) go.
    using BlockSink = std::function<void(const char *data, std::size_t len)>;
    static constexpr std::size_t kBlockBytes = 1u << 20;

    // block_bytes: the buffer's size (at least 2).
    explicit SessionTextWriter(BlockSink sink, std::size_t block_bytes = kBlockBytes);
    SessionTextWriter(const SessionTextWriter &) = delete;
    SessionTextWriter &operator=(const SessionTextWriter &) = delete;

    // Text as it is (the header's lines, the closing line).
    void text(std::string_view s);
    // One exchange's line, as format_exchange() has it, and its line end.
    void exchange(session::Exchange e);
    // Hands on what is gathered.
    void flush();

private:
    void hex(const std::uint8_t *data, std::size_t len);

    BlockSink sink_;
    std::size_t size_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
};

} // namespace vk::capture
