// vksim export: a session written as a pcapng capture that Wireshark's own
// dissectors read (record/capture/session_export.h). The capture's file is
// decided and opened before the session is read
// (tools/output/output_file.h).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "record/capture/pcapng_writer.h"
#include "record/capture/session_export.h"
#include "record/session/session.h"
#include "record/session/session_file.h"
#include "record/session/session_sink.h"
#include "tools/output/output_file.h"
#include "tools/vksim/capture_commands.h"
#include "tools/vksim/stop_signals.h"

namespace vk::vksim {
namespace {

// Packets gathered into blocks of about this size before they are written.
constexpr std::size_t kBlockBytes = 1u << 20;

int fail(const std::string &message)
{
    std::fprintf(stderr, "vksim export: %s\n", message.c_str());
    return 1;
}

} // namespace

int run_export(const Options &o)
{
    const CaptureArgs &a = o.capture;
    if (a.output.empty()) {
        std::fprintf(stderr, "vksim: no -o FILE.pcapng given (see vksim export --help)\n");
        return 2;
    }
    vk::output::OutputFile file;
    std::string error;
    if (!file.open(a.output, [] { return pending_stop() != 0; }, &error))
        return fail("cannot write " + a.output + ": " + error);
    // A stop now ends vksim, and the unfinished capture vanishes with it.
    unblock_stops();
    // Plain or compressed; every payload kept (export_session() takes the
    // session whole).
    vk::session::SessionFile in;
    vk::session::ParseError pe;
    if (!in.open(a.input, SIZE_MAX, &pe))
        return fail(vk::session::located(a.input, pe));
    const vk::session::Session &session = in.session();
    vk::session::SessionSink sink(file.descriptor(), false);
    const int link = vk::capture::export_link(session);
    const auto head = vk::capture::pcapng_head(link, "vksim export");
    std::string block(head.begin(), head.end());
    std::uint64_t packets = 0;
    std::vector<std::string> notes;
    vk::capture::export_session(
        session,
        [&](std::uint64_t time_ns, vk::capture::ByteSpan frame) {
            const auto packet = vk::capture::pcapng_packet(time_ns, frame);
            block.append(reinterpret_cast<const char *>(packet.data()), packet.size());
            if (block.size() >= kBlockBytes) {
                sink.write(block);
                block.clear();
            }
            ++packets;
        },
        &notes);
    sink.write(block);
    if (!sink.finish() || !file.commit(&error))
        return fail("cannot write " + a.output + ": " + (sink.error() ? std::strerror(sink.error()) : error));
    for (const auto &n : notes)
        std::fprintf(stderr, "vksim export: %s\n", n.c_str());
    std::fprintf(stderr, "vksim export: %llu packets (%s) written into %s\n", static_cast<unsigned long long>(packets),
                 link == vk::capture::kLinkEthernet ? "Ethernet" : "usbmon", a.output.c_str());
    return 0;
}

} // namespace vk::vksim
