// vksim export: a session written as a pcapng capture that Wireshark's own
// dissectors read (record/capture/session_export.h).
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "tools/vksim/capture_commands.h"
#include "record/capture/pcapng_writer.h"
#include "record/session/session.h"
#include "record/capture/session_export.h"
#include "record/session/session_file.h"

namespace vk::vksim {
namespace {

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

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
    // Plain or compressed, read as it is written out: the header and the
    // plan first, then the exchanges again, one at a time, each with its
    // payload.
    vk::session::SessionFile in;
    vk::session::ParseError pe;
    if (!in.open(a.input, kKeptPayload, &pe, true, /*keep_exchanges=*/false))
        return fail(vk::session::located(a.input, pe));
    const vk::session::Session &session = in.session();
    const vk::capture::ExportPlan plan = vk::capture::plan_export(session, *in.exchanges());
    WithPayloads exchanges(in);
    const std::string part = a.output + ".part";
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(part.c_str(), "we"));
    if (!file)
        return fail("cannot write " + part);
    const int link = plan.link;
    const auto head = vk::capture::pcapng_head(link, "vksim export");
    std::fwrite(head.data(), 1, head.size(), file.get());
    std::uint64_t packets = 0;
    std::vector<std::string> notes;
    vk::capture::export_exchanges(
        session, plan, exchanges,
        [&](std::uint64_t time_ns, vk::capture::ByteSpan frame) {
            const auto block = vk::capture::pcapng_packet(time_ns, frame);
            std::fwrite(block.data(), 1, block.size(), file.get());
            ++packets;
        },
        &notes);
    const bool ok = std::fflush(file.get()) == 0 && !std::ferror(file.get());
    file.reset();
    if (!ok || std::rename(part.c_str(), a.output.c_str()) != 0) {
        std::remove(part.c_str());
        return fail("cannot write " + a.output);
    }
    for (const auto &n : notes)
        std::fprintf(stderr, "vksim export: %s\n", n.c_str());
    std::fprintf(stderr, "vksim export: %llu packets (%s) written into %s\n", static_cast<unsigned long long>(packets),
                 link == vk::capture::kLinkEthernet ? "Ethernet" : "usbmon", a.output.c_str());
    return 0;
}

} // namespace vk::vksim
