// A session file opened for reading: plain, zstd or gzip (told by its first
// bytes), read as a stream through the session reader. Payloads larger than
// a limit stay in the file and are read again when asked for, so a reader
// of a session of any size holds only its lines' fields and the small
// payloads. Nothing is written to disk: a compressed file's text is read
// again forward from the file (text_cursor.h), so what a reader holds is
// bounded by a line, a block and the decoder's window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Common/internal/unique_fd.h"
#include "record/session/compressed_text.h"
#include "record/session/session.h"
#include "record/session/session_reader.h"
#include "record/session/text_cursor.h"

namespace vk::session {

// The file name that stands for standard input.
inline constexpr const char *kStandardInput = "-";

class SessionFile {
public:
    SessionFile() = default;
    SessionFile(const SessionFile &) = delete;
    SessionFile &operator=(const SessionFile &) = delete;

    // Reads path ("-": standard input); false with *error when it cannot be
    // read or is no whole session (line 0: the file itself, e.g. a truncated
    // compressed stream). Without later_payloads, payloads left in the file
    // are never read (payload() gives them empty); standard input is then
    // read once as it comes, and otherwise first copied as it comes (the
    // same bytes, compressed or not) into an unlinked temporary file in
    // TMPDIR or /tmp, read from there. Without keep_exchanges,
    // session().exchanges stays empty whatever the session's length:
    // exchanges() reads them again from the file; each goes to `observe`
    // (when given) as it is read.
    bool open(const std::string &path, std::size_t keep_bytes, ParseError *error, bool later_payloads = true,
              bool keep_exchanges = true, SessionParser::ExchangeSink observe = nullptr);

    const Session &session() const { return session_; }
    Session &session() { return session_; }
    Compression compression() const { return compression_; }
    std::uint64_t file_size() const { return file_size_; }
    std::uint64_t text_size() const { return text_size_; }
    // The session's exchanges, and the line of the last one (0: none),
    // kept or not.
    std::size_t exchange_count() const { return exchange_count_; }
    int last_exchange_line() const { return last_exchange_line_; }

    // The exchanges read again from the file, as a stream of their own
    // (several can run at once, from several threads; payloads larger
    // than keep_bytes are left in the text of a plain file, as by open(),
    // and kept in the exchange of a compressed one, whose text is read
    // forward only). Without later_payloads the stream is empty. The
    // stream must not outlive this file.
    std::unique_ptr<ExchangeStream> exchanges() const;

    // The bytes of e (of this file's session): its own, or those left in
    // the file. Safe from several threads at once; empty if the file cannot
    // be read again (changed under us). A compressed file is read forward
    // to them: asked in the order of the file, each is read once.
    Bytes payload(const Exchange &e) const;
    // The same into *out, reusing its room.
    void payload_into(const Exchange &e, Bytes *out) const;

    // Why the file could not be read again as the first reading read it
    // (the file changed or a decoder could not be made), by exchanges() or
    // payload(); empty when every reading went through. A stream that
    // fails ends early, so a reader that must see the whole session asks
    // this once it has read.
    std::string read_failure() const;

    // A name under which another process of this user opens the same
    // bytes while this file is open (for standard input, its copy).
    std::string shared_path() const { return shared_path_; }

private:
    Session session_;
    Compression compression_ = Compression::None;
    std::uint64_t file_size_ = 0, text_size_ = 0;
    std::size_t keep_bytes_ = 0;
    std::size_t exchange_count_ = 0;
    int last_exchange_line_ = 0;
    UniqueFd file_; // the file that payloads and exchanges() read again
    std::string shared_path_;
    // Reads compressed payloads forward (one at a time).
    static constexpr std::size_t kHexPiece = 32 * 1024; // hex decoded a piece at a time (even)
    mutable std::mutex payload_mu_;
    mutable std::unique_ptr<TextCursor> payload_cursor_;
    mutable std::string_view payload_piece_; // the piece the cursor gave last (the cursor's own)
    mutable std::uint64_t payload_piece_at_ = 0; // where it starts in the text
    void note_read_failure(const std::string &why) const;
    // The session text of a payload, k bytes at `at`; false with *why.
    bool read_plain_text(std::uint64_t at, char *to, std::size_t k, std::string *why) const;
    bool read_compressed_text(std::uint64_t at, char *to, std::size_t k, std::string *why) const;
    mutable std::mutex failure_mu_;
    mutable std::string read_failure_; // the first one
};

// "FILE:LINE: REASON", or "FILE: REASON" for an error of the file itself.
std::string located(const std::string &file, const ParseError &e);

} // namespace vk::session
