// A capture made into a session file, in two passes at most: the first
// learns the header (the host, the scanners, the device and its
// descriptors) and finds the gaps, the second writes the exchanges as they
// come, header first. A network capture whose every packet of port 53550
// came after the host was known is written during its first pass already:
// its first megabyte of text waits, then the header known at that point
// goes first, and when the whole capture gives the same header that pass's
// session is kept; else it is taken back and the second pass writes it.
// The passes themselves (reading the capture's file) are the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "record/capture/capture_import.h"
#include "record/session/session_sink.h"

namespace vk::capture {

// One pass over the capture: every packet through an importer made for
// the capture's link type with these options and sink (*importer set
// before the first packet, so that sink may ask it); false with *error
// when the capture cannot be read on or the import failed.
using CapturePass = std::function<bool(const ImportOptions &options, ExchangeSink sink,
                                       std::unique_ptr<CaptureImporter> *importer, std::string *error)>;

struct SessionImport {
    // What was taken and left out, a line each (CaptureImporter::summary()).
    std::vector<std::string> summary;
    std::uint64_t written = 0; // exchanges
    // Why it failed: a message, or a failed write of the sink (its error()).
    std::string error;
    bool write_failed = false;
};

// Writes the session of the capture named input (for the header's comment)
// into out, whose start() has been called. may_rewind: out may be emptied
// and written again (a file nobody reads yet), which lets a network
// capture's first pass write the session. False with result->error.
bool import_session(const std::string &input, const ImportOptions &options, const CapturePass &pass,
                    session::SessionSink *out, bool may_rewind, SessionImport *result);

} // namespace vk::capture
