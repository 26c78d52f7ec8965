#include "record/capture/session_text_writer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "record/session/hex.h"

namespace vk::capture {
namespace {

// Payloads shorter than this are formatted with their line as usual.
constexpr std::size_t kInPlaceFrom = 1024;

} // namespace

SessionTextWriter::SessionTextWriter(BlockSink sink, std::size_t block_bytes)
    : sink_(std::move(sink)), size_(std::max<std::size_t>(block_bytes, 2)),
      buffer_(std::make_unique<char[]>(size_))
{
}

void SessionTextWriter::flush()
{
    if (used_)
        sink_(buffer_.get(), used_);
    used_ = 0;
}

void SessionTextWriter::text(std::string_view s)
{
    while (!s.empty()) {
        if (used_ == size_)
            flush();
        const std::size_t n = std::min(s.size(), size_ - used_);
        std::memcpy(buffer_.get() + used_, s.data(), n);
        used_ += n;
        s.remove_prefix(n);
    }
}

void SessionTextWriter::hex(const std::uint8_t *data, std::size_t len)
{
    while (len) {
        if (size_ - used_ < 2)
            flush();
        const std::size_t n = std::min(len, (size_ - used_) / 2);
        used_ = static_cast<std::size_t>(session::write_hex(buffer_.get() + used_, data, n) - buffer_.get());
        data += n;
        len -= n;
    }
}

void SessionTextWriter::exchange(session::Exchange e)
{
    if (e.bytes.size() < kInPlaceFrom) {
        text(session::format_exchange(e));
        text("\n");
        return;
    }
    // The line without its payload, and with a one-byte payload: a kind
    // that writes its payload as " HEX" at the line's end shows it in the
    // second; one that does not is formatted whole.
    session::Bytes payload;
    payload.swap(e.bytes);
    const std::string head = session::format_exchange(e);
    e.bytes.assign(1, 0);
    const std::string probe = session::format_exchange(e);
    if (probe.size() != head.size() + 3 || probe.compare(0, head.size(), head) != 0 ||
        probe.compare(head.size(), 3, " 00") != 0) {
        e.bytes.swap(payload);
        text(session::format_exchange(e));
        text("\n");
        return;
    }
    text(head);
    text(" ");
    hex(payload.data(), payload.size());
    text("\n");
}

} // namespace vk::capture
