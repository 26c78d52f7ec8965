// A session file opened for reading: plain, zstd or gzip (told by its first
// bytes), read as a stream through the session reader. Payloads larger than
// a limit stay in the file and are read again when asked for, so a reader
// of a session of any size holds only its lines' fields and the small
// payloads. A compressed file's text is decompressed once into an unlinked
// temporary file (in TMPDIR, else /tmp) from which those payloads are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Common/internal/unique_fd.h"
#include "record/session/compressed_text.h"
#include "record/session/session.h"
#include "record/session/session_reader.h"

namespace vk::session {

class SessionFile {
public:
    SessionFile() = default;
    SessionFile(const SessionFile &) = delete;
    SessionFile &operator=(const SessionFile &) = delete;

    // Reads path; false with *error when it cannot be read or is no whole
    // session (line 0: the file itself, e.g. a truncated compressed stream).
    // Without later_payloads, payloads left in the file are never read
    // (payload() gives them empty) and a compressed text is not kept.
    // Without keep_exchanges, session().exchanges stays empty whatever the
    // session's length: exchanges() reads them again from the text.
    bool open(const std::string &path, std::size_t keep_bytes, ParseError *error, bool later_payloads = true,
              bool keep_exchanges = true);

    const Session &session() const { return session_; }
    Session &session() { return session_; }
    Compression compression() const { return compression_; }
    std::uint64_t file_size() const { return file_size_; }
    std::uint64_t text_size() const { return text_size_; }
    // The session's exchanges, and the line of the last one (0: none),
    // kept or not.
    std::size_t exchange_count() const { return exchange_count_; }
    int last_exchange_line() const { return last_exchange_line_; }

    // The exchanges read again from the text, as a stream of their own
    // (several can run at once, from several threads; payloads larger
    // than keep_bytes are left in the text, as by open()). With the text
    // not kept (no later_payloads) the stream is empty. The stream must
    // not outlive this file.
    std::unique_ptr<ExchangeStream> exchanges() const;

    // The bytes of e (of this file's session): its own, or those left in
    // the file. Safe from several threads at once; empty if the file cannot
    // be read again (changed under us).
    Bytes payload(const Exchange &e) const;

private:
    Session session_;
    Compression compression_ = Compression::None;
    std::uint64_t file_size_ = 0, text_size_ = 0;
    std::size_t keep_bytes_ = 0;
    std::size_t exchange_count_ = 0;
    int last_exchange_line_ = 0;
    UniqueFd text_fd_; // the text the payload offsets refer to

    // Reads the file's text (decompressing it, and copying it to spill
    // when spill is open) through parser; false with *error.
    bool read_text(int fd, SessionParser &parser, bool later_payloads, UniqueFd *spill, ParseError *error);
};

// "FILE:LINE: REASON", or "FILE: REASON" for an error of the file itself.
std::string located(const std::string &file, const ParseError &e);

} // namespace vk::session
