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
    // Plain or compressed; every payload kept (export_session() takes the
    // session whole).
    vk::session::SessionFile in;
    vk::session::ParseError pe;
    if (!in.open(a.input, SIZE_MAX, &pe))
        return fail(vk::session::located(a.input, pe));
    const vk::session::Session &session = in.session();
    const std::string part = a.output + ".part";
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(part.c_str(), "we"));
    if (!file)
        return fail("cannot write " + part);
    const int link = vk::capture::export_link(session);
    const auto head = vk::capture::pcapng_head(link, "vksim export");
    std::fwrite(head.data(), 1, head.size(), file.get());
    std::uint64_t packets = 0;
    std::vector<std::string> notes;
    vk::capture::export_session(
        session,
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
