// vksim export: a session written as a pcapng capture that Wireshark's own
// dissectors read (record/capture/session_export.h). The capture's file is
// decided and opened before the session is read
// (tools/output/output_file.h).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

// Payloads of more than this stay in the file until their packet is written.
constexpr std::size_t kKeptPayload = 128;

// The exchanges of a file, read again, each with its payload.
class WithPayloads : public vk::session::ExchangeStream {
public:
    explicit WithPayloads(const vk::session::SessionFile &f) : file_(f), all_(f.exchanges()) {}
    bool next(vk::session::Exchange *e, std::size_t *index) override
    {
        if (!all_->next(e, index))
            return false;
        if (e->payload_size) {
            e->bytes = file_.payload(*e);
            e->payload_size = 0;
        }
        return true;
    }

private:
    const vk::session::SessionFile &file_;
    std::unique_ptr<vk::session::ExchangeStream> all_;
};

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
    // Plain or compressed, read as it is written out: the header and the
    // plan first, then the exchanges again, one at a time, each with its
    // payload.
    vk::session::SessionFile in;
    vk::session::ParseError pe;
    if (!in.open(a.input, kKeptPayload, &pe, true, /*keep_exchanges=*/false))
        return fail(vk::session::located(a.input, pe));
    const vk::session::Session &session = in.session();
    vk::session::SessionSink sink(file.descriptor(), false);
    const vk::capture::ExportPlan plan = vk::capture::plan_export(session, *in.exchanges());
    WithPayloads exchanges(in);
    const int link = plan.link;
    const auto head = vk::capture::pcapng_head(link, "vksim export");
    std::string block(head.begin(), head.end());
    std::uint64_t packets = 0;
    std::vector<std::string> notes;
    vk::capture::export_exchanges(
        session, plan, exchanges,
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
    // A session that could not be read again to its end gives no capture.
    if (const std::string why = in.read_failure(); !why.empty())
        return fail("cannot read " + a.input + ": " + why);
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
