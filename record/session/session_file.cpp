#include "record/session/session_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string_view>
#include <utility>

#include "record/session/hex.h"
#include "record/session/session_reader.h"

namespace vk::session {
namespace {

constexpr std::size_t kBlock = 256 * 1024;

bool write_all(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// An unlinked file for the decompressed text; -1 with *why.
int scratch_file(std::string *why)
{
    const char *dir = std::getenv("TMPDIR");
    const std::string folder = dir && *dir ? dir : "/tmp";
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string name = folder + "/vksession.XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            ::unlink(name.c_str());
    }
    if (fd < 0)
        *why = "cannot make a temporary file in " + folder + " for the decompressed text: " + std::strerror(errno);
    return fd;
}

// The blocks in which a stream of exchanges reads the text again.
constexpr std::size_t kStreamBlock = 64 * 1024;

// The text read again a block at a time through a parser of its own, which
// hands over the exchanges of each block.
class TextExchanges : public ExchangeStream {
public:
    TextExchanges(int fd, std::size_t keep_bytes) : fd_(fd), parser_(keep_bytes), block_(kStreamBlock, '\0')
    {
        parser_.send_exchanges_to([this](Exchange &&e, std::size_t index) { ready_.emplace_back(std::move(e), index); });
    }
    bool next(Exchange *e, std::size_t *index) override
    {
        while (ready_.empty() && !done_)
            read_block();
        if (ready_.empty())
            return false;
        *e = std::move(ready_.front().first);
        *index = ready_.front().second;
        ready_.pop_front();
        return true;
    }

private:
    void read_block()
    {
        const ssize_t n = fd_ < 0 ? 0 : ::pread(fd_, block_.data(), block_.size(), static_cast<off_t>(offset_));
        if (n < 0 && errno == EINTR)
            return;
        if (n <= 0) {
            done_ = true;
            return;
        }
        offset_ += static_cast<std::uint64_t>(n);
        // The text was read whole once: a refusal now means it changed under us.
        if (!parser_.feed(std::string_view(block_.data(), static_cast<std::size_t>(n))))
            done_ = true;
    }

    const int fd_;
    SessionParser parser_;
    std::string block_;
    std::uint64_t offset_ = 0;
    std::deque<std::pair<Exchange, std::size_t>> ready_;
    bool done_ = false;
};

bool fail_at(ParseError *error, int line, std::string reason)
{
    error->line = line;
    error->reason = std::move(reason);
    return false;
}

} // namespace

std::unique_ptr<ExchangeStream> SessionFile::exchanges() const
{
    return std::make_unique<TextExchanges>(text_fd_.get(), keep_bytes_);
}

bool SessionFile::open(const std::string &path, std::size_t keep_bytes, ParseError *error, bool later_payloads,
                       bool keep_exchanges)
{
    // Opened again: what the last open read goes.
    text_fd_.reset();
    session_ = Session();
    compression_ = Compression::None;
    file_size_ = text_size_ = 0;
    exchange_count_ = 0;
    last_exchange_line_ = 0;
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        const int err = errno;
        return fail_at(error, 0, std::string("cannot read it: ") + std::strerror(err));
    }
    struct stat st {};
    if (::fstat(file.get(), &st) == 0 && S_ISDIR(st.st_mode))
        return fail_at(error, 0, "cannot read it: it is a folder");
    keep_bytes_ = keep_bytes;
    SessionParser parser(keep_bytes);
    if (!keep_exchanges)
        parser.send_exchanges_to([](Exchange &&, std::size_t) {});
    UniqueFd spill;
    if (!read_text(file.get(), parser, later_payloads, &spill, error))
        return false;
    if (!parser.finish()) {
        *error = parser.error();
        return false;
    }
    // The payloads are read again from the file itself, or from the copy
    // of its decompressed text (none when every payload was kept, or none
    // is wanted).
    text_fd_ = compression_ != Compression::None || !later_payloads ? std::move(spill) : std::move(file);
    session_ = parser.take();
    exchange_count_ = parser.exchange_count();
    last_exchange_line_ = parser.last_exchange_line();
    return true;
}

bool SessionFile::read_text(int fd, SessionParser &parser, bool later_payloads, UniqueFd *spill, ParseError *error)
{
    std::string block(kBlock, '\0'), text;
    bool first = true;
    std::unique_ptr<Decompressor> unpack;
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            return fail_at(error, 0, std::string("cannot read it: ") + std::strerror(err));
        }
        const std::string_view got(block.data(), static_cast<std::size_t>(n));
        if (first && n > 0) {
            first = false;
            compression_ = detect_compression(got);
            if (compression_ != Compression::None) {
                unpack = std::make_unique<Decompressor>(compression_);
                if (keep_bytes_ != SIZE_MAX && later_payloads) {
                    std::string why;
                    spill->reset(scratch_file(&why));
                    if (!*spill)
                        return fail_at(error, 0, why);
                }
            }
        }
        if (n == 0)
            break;
        file_size_ += static_cast<std::uint64_t>(n);
        std::string_view piece = got;
        if (unpack) {
            text.clear();
            if (!unpack->feed(got, &text))
                return fail_at(error, 0, unpack->error());
            piece = text;
            if (*spill && !write_all(spill->get(), text.data(), text.size())) {
                const int err = errno;
                return fail_at(error, 0,
                               std::string("cannot write the decompressed text to a temporary file: ") +
                                   std::strerror(err));
            }
        }
        text_size_ += piece.size();
        if (!parser.feed(piece)) {
            *error = parser.error();
            return false;
        }
    }
    // A stream cut inside a frame is the first thing to say: its text is
    // cut too, somewhere in a line.
    if (unpack && !unpack->finish())
        return fail_at(error, 0, unpack->error());
    return true;
}

Bytes SessionFile::payload(const Exchange &e) const
{
    if (e.payload_size == 0 || !text_fd_)
        return e.bytes;
    std::string hex(2 * e.payload_size, '\0');
    std::size_t done = 0;
    while (done < hex.size()) {
        const ssize_t n = ::pread(text_fd_.get(), hex.data() + done, hex.size() - done,
                                  static_cast<off_t>(e.payload_at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Bytes();
        done += static_cast<std::size_t>(n);
    }
    Bytes out;
    std::size_t bad = 0;
    if (!from_hex(hex, &out, &bad))
        return Bytes();
    return out;
}

std::string located(const std::string &file, const ParseError &e)
{
    return file + (e.line > 0 ? ":" + std::to_string(e.line) : std::string()) + ": " + e.reason;
}

} // namespace vk::session
