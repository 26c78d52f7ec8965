// A capture made into a session: each packet of one capture (of one link
// type) goes to the network or the USB importer. An import reads the
// capture twice at most: the first pass learns the header (the host, the
// scanners, the device and its descriptors) and finds the gaps, the second
// writes the exchanges out one by one, so no more than a few connections'
// worth of bytes is ever held. A network import may keep what its first
// pass wrote (second_pass_needless()).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "record/capture/net_import.h"
#include "record/capture/usb_import.h"

namespace vk::capture {

struct ImportOptions {
    NetImportOptions net;
    UsbImportOptions usb;
};

// "" when link is one an import reads, else why not.
std::string link_refusal(int link);

// The message of a capture that does not open: libpcap's text, which names
// the file itself when it could not be opened, with the file named once.
std::string capture_error(const std::string &path, const std::string &libpcap_text);

// Why a capture on a pipe cannot be imported when one reading is not enough.
inline constexpr char kSecondReadingNeeded[] =
    "this capture needs a second reading (a USB capture, or a scanner first heard late), which a pipe cannot "
    "give: save the capture to a file first (standard input redirected from a file is read again)";

class CaptureImporter {
public:
    // link must be one link_refusal() accepts.
    CaptureImporter(int link, const ImportOptions &options, ExchangeSink sink);
    ~CaptureImporter();

    // Packet number (from 1), time stamp, the bytes captured and the
    // length the packet had.
    void packet(std::uint64_t number, std::uint64_t time_ns, ByteSpan bytes, std::uint32_t wire_length);
    void finish();
    // The capture file stops inside the record after packet last_whole (a
    // copy that stopped short): what came before is imported, and the
    // session is cut there. Before finish().
    void file_cut(std::uint64_t last_whole);

    // After finish(): the capture's end is missing (the file is cut, or it
    // ends in the middle of a connection or with transfers of the device
    // under way); the summary names where.
    bool cut() const;
    // The session's last line: `end N`, or none for a cut capture (a
    // version 2 session without it is read as cut where it stops).
    std::string closing_line(std::size_t exchanges) const;

    // After a first pass: the options for the second (the host and the
    // device chosen) and the session's header; false with *error when the
    // capture holds no session or misses what the header needs.
    bool plan(ImportOptions *second, session::Session *header, std::string *error) const;

    // A network import whose every packet of port 53550 came after the
    // host was known gave the exchanges (and summary) a second pass with
    // plan()'s options gives: one pass is enough when plan()'s header at
    // the end is the one it gave when the session's text began.
    bool second_pass_needless() const;

    // A gap the options do not let pass (network).
    bool failed() const;
    std::string error() const;
    // What was taken and what was left out, a line each.
    std::vector<std::string> summary() const;

private:
    int link_;
    ImportOptions options_;
    std::unique_ptr<NetImporter> net_;
    std::unique_ptr<UsbImporter> usb_;
    std::uint64_t packets_ = 0, other_links_ = 0;
    std::optional<std::uint64_t> file_cut_; // the last whole packet of a cut file
};

} // namespace vk::capture
