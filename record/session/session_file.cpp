#include "record/session/session_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string_view>
#include <utility>

#include "record/session/hex.h"
#include "record/session/session_sink.h"
#include "record/session/session_reader.h"

namespace vk::session {
namespace {

constexpr std::size_t kCopyBlock = 64 * 1024;

// Standard input copied as it comes into an unlinked file; -1 with *why.
int copy_of_standard_input(std::string *why)
{
    const char *dir = std::getenv("TMPDIR");
    const std::string folder = dir && *dir ? dir : "/tmp";
    UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd) {
        std::string name = folder + "/vksession.XXXXXX";
        fd.reset(::mkostemp(name.data(), O_CLOEXEC));
        if (fd)
            ::unlink(name.c_str());
    }
    if (!fd) {
        *why = "cannot make a temporary file in " + folder + " for standard input: " + std::strerror(errno);
        return -1;
    }
    std::string block(kCopyBlock, '\0');
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = std::string("cannot read standard input: ") + std::strerror(errno);
            return -1;
        }
        if (n == 0)
            return fd.release();
        if (int error = 0; !write_all(fd.get(), block.data(), static_cast<std::size_t>(n), &error)) {
            *why = "cannot copy standard input into " + folder + ": " + std::strerror(error);
            return -1;
        }
    }
}

// The text read again through a parser of its own, which hands over the
// exchanges of each piece.
class TextExchanges : public ExchangeStream {
public:
    using FailureNote = std::function<void(const std::string &)>;
    TextExchanges(int fd, Compression c, std::size_t keep_bytes, FailureNote failed)
        : cursor_(fd, c), parser_(keep_bytes), failed_(std::move(failed))
    {
        parser_.send_exchanges_to([this](Exchange &&e, std::size_t index) { ready_.emplace_back(std::move(e), index); });
    }
    bool next(Exchange *e, std::size_t *index) override
    {
        while (ready_.empty() && !done_)
            read_piece();
        if (ready_.empty())
            return false;
        *e = std::move(ready_.front().first);
        *index = ready_.front().second;
        ready_.pop_front();
        return true;
    }

private:
    void read_piece()
    {
        std::string_view piece;
        const TextCursor::Got got = cursor_.next(&piece);
        if (got == TextCursor::Got::Piece && parser_.feed(piece))
            return;
        done_ = true;
        // The text was read whole once: a refusal now means it changed under
        // us, a failure that it could not be read again.
        if (got == TextCursor::Got::Failed)
            failed_(cursor_.error());
        else if (got == TextCursor::Got::Piece)
            failed_("line " + std::to_string(parser_.error().line) + ": " + parser_.error().reason +
                    " (the file changed while it was read)");
    }

    TextCursor cursor_;
    SessionParser parser_;
    FailureNote failed_;
    std::deque<std::pair<Exchange, std::size_t>> ready_;
    bool done_ = false;
};

class NoExchanges : public ExchangeStream {
public:
    bool next(Exchange *, std::size_t *) override { return false; }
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
    if (!file_)
        return std::make_unique<NoExchanges>();
    // A compressed text is read forward only: its exchanges keep their payloads.
    return std::make_unique<TextExchanges>(file_.get(), compression_,
                                           compression_ == Compression::None ? keep_bytes_ : SIZE_MAX,
                                           [this](const std::string &why) { note_read_failure(why); });
}

void SessionFile::note_read_failure(const std::string &why) const
{
    std::lock_guard lock(failure_mu_);
    if (read_failure_.empty())
        read_failure_ = why.empty() ? std::string("the file could not be read again") : why;
}

std::string SessionFile::read_failure() const
{
    std::lock_guard lock(failure_mu_);
    return read_failure_;
}

bool SessionFile::open(const std::string &path, std::size_t keep_bytes, ParseError *error, bool later_payloads,
                       bool keep_exchanges, SessionParser::ExchangeSink observe)
{
    // Opened again: what the last open read goes.
    {
        std::lock_guard lock(payload_mu_);
        payload_cursor_.reset();
    }
    file_.reset();
    shared_path_.clear();
    session_ = Session();
    compression_ = Compression::None;
    file_size_ = text_size_ = 0;
    exchange_count_ = 0;
    last_exchange_line_ = 0;
    UniqueFd file;
    if (path == kStandardInput) {
        if (later_payloads) {
            std::string why;
            file.reset(copy_of_standard_input(&why));
            if (!file)
                return fail_at(error, 0, why);
            shared_path_ = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(file.get());
        } else {
            file.reset(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
            if (!file)
                return fail_at(error, 0, std::string("cannot read standard input: ") + std::strerror(errno));
        }
    } else {
        file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) {
            const int err = errno;
            return fail_at(error, 0, std::string("cannot read it: ") + std::strerror(err));
        }
        shared_path_ = path;
    }
    struct stat st {};
    if (::fstat(file.get(), &st) == 0 && S_ISDIR(st.st_mode))
        return fail_at(error, 0, "cannot read it: it is a folder");
    keep_bytes_ = keep_bytes;
    // The first bytes tell the compression.
    char first[4];
    ssize_t n = 0;
    if (S_ISREG(st.st_mode)) {
        do
            n = ::pread(file.get(), first, sizeof first, 0);
        while (n < 0 && errno == EINTR);
    }
    SessionParser parser(keep_bytes);
    if (!keep_exchanges)
        parser.send_exchanges_to(observe ? std::move(observe) : [](Exchange &&, std::size_t) {});
    std::unique_ptr<TextCursor> cursor;
    if (S_ISREG(st.st_mode)) {
        compression_ = detect_compression(std::string_view(first, n > 0 ? static_cast<std::size_t>(n) : 0));
        cursor = std::make_unique<TextCursor>(file.get(), compression_);
    } else {
        // A pipe: its first block tells, and is handed to the decoder as
        // the rest is.
        std::string head(kCopyBlock, '\0');
        ssize_t got = 0;
        do
            got = ::read(file.get(), head.data(), head.size());
        while (got < 0 && errno == EINTR);
        if (got < 0)
            return fail_at(error, 0, std::string("cannot read it: ") + std::strerror(errno));
        head.resize(static_cast<std::size_t>(got));
        compression_ = detect_compression(head);
        auto unpack = Decompressor::make(compression_);
        file_size_ = head.size();
        bool ok = true;
        const auto to_parser = [&](std::string_view piece) {
            text_size_ += piece.size();
            ok = parser.feed(piece);
            return ok;
        };
        if (!unpack->feed(head, to_parser) && !ok) {
            *error = parser.error();
            return false;
        }
        if (!unpack->error().empty())
            return fail_at(error, 0, unpack->error());
        if (!ok) {
            *error = parser.error();
            return false;
        }
        std::string block(kCopyBlock, '\0');
        while (got > 0) {
            do
                got = ::read(file.get(), block.data(), block.size());
            while (got < 0 && errno == EINTR);
            if (got < 0)
                return fail_at(error, 0, std::string("cannot read it: ") + std::strerror(errno));
            file_size_ += static_cast<std::uint64_t>(got);
            const bool fed = unpack->feed(std::string_view(block.data(), static_cast<std::size_t>(got)), to_parser);
            if (!ok) {
                *error = parser.error();
                return false;
            }
            if (!fed)
                return fail_at(error, 0, unpack->error());
        }
        if (!unpack->finish())
            return fail_at(error, 0, unpack->error());
    }
    if (cursor) {
        std::string_view piece;
        for (;;) {
            const TextCursor::Got got = cursor->next(&piece);
            if (got == TextCursor::Got::End)
                break;
            if (got == TextCursor::Got::Failed) {
                // A stream cut inside a frame is the first thing to say: its
                // text is cut too, somewhere in a line.
                return fail_at(error, 0, cursor->error());
            }
            text_size_ += piece.size();
            if (!parser.feed(piece)) {
                *error = parser.error();
                return false;
            }
        }
        file_size_ = cursor->file_read();
    }
    if (!parser.finish()) {
        *error = parser.error();
        return false;
    }
    if (later_payloads && S_ISREG(st.st_mode))
        file_ = std::move(file);
    session_ = parser.take();
    exchange_count_ = parser.exchange_count();
    last_exchange_line_ = parser.last_exchange_line();
    return true;
}

Bytes SessionFile::payload(const Exchange &e) const
{
    Bytes out;
    payload_into(e, &out);
    return out;
}

// k bytes of the plain file's text at `at`; false with *why.
bool SessionFile::read_plain_text(std::uint64_t at, char *to, std::size_t k, std::string *why) const
{
    for (std::size_t done = 0; done < k;) {
        const ssize_t n = ::pread(file_.get(), to + done, k - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *why = n < 0 ? std::string(std::strerror(errno)) : "the file is shorter now";
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// k bytes of the compressed file's text at `at`, from the pieces of the
// cursor, which reads on (under payload_mu_); false with *why.
bool SessionFile::read_compressed_text(std::uint64_t at, char *to, std::size_t k, std::string *why) const
{
    for (std::size_t done = 0; done < k;) {
        const std::uint64_t want = at + done;
        if (want >= payload_piece_at_ && want < payload_piece_at_ + payload_piece_.size()) {
            const std::size_t from = static_cast<std::size_t>(want - payload_piece_at_);
            const std::size_t m = std::min(k - done, payload_piece_.size() - from);
            std::memcpy(to + done, payload_piece_.data() + from, m);
            done += m;
            continue;
        }
        std::string_view piece;
        if (payload_cursor_->next(&piece) != TextCursor::Got::Piece) {
            *why = payload_cursor_->error().empty() ? std::string("the text ends before it") : payload_cursor_->error();
            payload_cursor_.reset();
            payload_piece_ = {};
            return false;
        }
        payload_piece_at_ = payload_cursor_->text_at() - piece.size();
        payload_piece_ = piece;
    }
    return true;
}

void SessionFile::payload_into(const Exchange &e, Bytes *out) const
{
    if (e.payload_size == 0 || !file_) {
        *out = e.bytes;
        return;
    }
    // Decoded a piece of hex at a time into *out, so that a long payload
    // needs no text of its size (nor a fresh buffer when *out has room).
    out->resize(e.payload_size);
    std::unique_lock<std::mutex> lock;
    if (compression_ != Compression::None) {
        lock = std::unique_lock(payload_mu_);
        // Behind the cursor: read again from the start.
        if (!payload_cursor_ || e.payload_at < payload_piece_at_) {
            payload_cursor_ = std::make_unique<TextCursor>(file_.get(), compression_);
            payload_piece_ = {};
            payload_piece_at_ = 0;
        }
    }
    char hex[kHexPiece];
    const std::size_t hex_size = 2 * e.payload_size;
    for (std::size_t decoded = 0; decoded < hex_size; decoded += sizeof hex) {
        const std::size_t k = std::min(sizeof hex, hex_size - decoded);
        const std::uint64_t at = e.payload_at + decoded;
        std::string why;
        const bool read = compression_ == Compression::None ? read_plain_text(at, hex, k, &why)
                                                            : read_compressed_text(at, hex, k, &why);
        std::size_t bad = 0;
        if (read && !read_hex(std::string_view(hex, k), out->data() + decoded / 2, &bad))
            why = "the file changed while it was read";
        if (!why.empty()) {
            note_read_failure("payload at line " + std::to_string(e.line) + ": " + why);
            out->clear();
            return;
        }
    }
}

std::string located(const std::string &file, const ParseError &e)
{
    return file + (e.line > 0 ? ":" + std::to_string(e.line) : std::string()) + ": " + e.reason;
}

} // namespace vk::session
