// A session file opened for reading: plain, zstd or gzip (told by its first
// bytes), read as a stream through the session reader. Payloads larger than
// a limit stay in the file and are read again when asked for, so a reader
// of a session of any size holds only its lines' fields and the small
// payloads. A compressed file's text is decompressed once into an unlinked
// temporary file (in TMPDIR, else /tmp) from which those payloads are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "record/compressed_text.h"
#include "record/session.h"

namespace vk::session {

class SessionFile {
public:
    SessionFile() = default;
    ~SessionFile();
    SessionFile(const SessionFile &) = delete;
    SessionFile &operator=(const SessionFile &) = delete;

    // Reads path; false with *error when it cannot be read or is no whole
    // session (line 0: the file itself, e.g. a truncated compressed stream).
    // Without later_payloads, payloads left in the file are never read
    // (payload() gives them empty) and a compressed text is not kept.
    bool open(const std::string &path, std::size_t keep_bytes, ParseError *error, bool later_payloads = true);

    const Session &session() const { return session_; }
    Session &session() { return session_; }
    Compression compression() const { return compression_; }
    std::uint64_t file_size() const { return file_size_; }
    std::uint64_t text_size() const { return text_size_; }

    // The bytes of e (of this file's session): its own, or those left in
    // the file. Safe from several threads at once; empty if the file cannot
    // be read again (changed under us).
    Bytes payload(const Exchange &e) const;

private:
    Session session_;
    Compression compression_ = Compression::None;
    std::uint64_t file_size_ = 0, text_size_ = 0;
    int text_fd_ = -1; // the text the payload offsets refer to
};

// "FILE:LINE: REASON", or "FILE: REASON" for an error of the file itself.
std::string located(const std::string &file, const ParseError &e);

} // namespace vk::session
