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

class CaptureImporter {
public:
    // link must be one link_refusal() accepts.
    CaptureImporter(int link, const ImportOptions &options, ExchangeSink sink);
    ~CaptureImporter();

    // Packet number (from 1), time stamp, the bytes captured and the
    // length the packet had.
    void packet(std::uint64_t number, std::uint64_t time_ns, ByteSpan bytes, std::uint32_t wire_length);
    void finish();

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
};

} // namespace vk::capture
