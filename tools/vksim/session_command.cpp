// `vksim session info FILE` and `vksim session diff A B`: what a recorded
// session holds, and where two sessions part. Both read the files as
// streams (compressed or not) and hold no large payload in memory.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/vksim/record_replay.h"
#include "tools/vksim/report.h"
#include "record/session/session_diff.h"
#include "record/session/session_file.h"
#include "record/session/session_summary.h"

namespace vk::vksim {
namespace {

constexpr std::size_t kKeptPayload = 128;

const char *const kSessionHelp =
    "usage: vksim session info FILE\n"
    "       vksim session diff A B\n"
    "info: what the recorded session FILE holds: the recorded command, transports and\n"
    "scanners, exchanges and bytes each way, the scanners' recorded pauses, how it ended.\n"
    "diff: compares session A with session B (say a back-end's with a known-good one),\n"
    "connection by connection and device by device, and shows the first difference of\n"
    "each with its bytes; then a summary. Datagrams, status requests, empty time-outs\n"
    "and pauses follow the host's clock and are not compared. Files may be zstd or gzip.\n"
    "\nexit status: 0 (diff: no difference), 3 when the sessions differ, 1 when a file\n"
    "cannot be read, 2 for a bad command line\n";

bool open_session(const char *what, const std::string &path, vk::session::SessionFile *f, bool payloads)
{
    vk::session::ParseError e;
    if (f->open(path, kKeptPayload, &e, payloads))
        return true;
    report(vk::session::located(path, e), (std::string("session ") + what).c_str());
    return false;
}

std::string file_line(const std::string &path, const vk::session::SessionFile &f)
{
    std::string line = path + ": session version " + std::to_string(f.session().version) + ", ";
    if (f.compression() == vk::session::Compression::None)
        return line + std::to_string(f.file_size()) + " bytes";
    return line + vk::session::compression_name(f.compression()) + ", " + std::to_string(f.file_size()) +
           " bytes (" + std::to_string(f.text_size()) + " bytes of text)";
}

} // namespace

int run_session(int argc, char **argv)
{
    // argv: vksim session MODE ARGS...
    const std::string mode = argc > 2 ? argv[2] : "";
    if (mode == "-h" || mode == "--help" || (argc > 3 && (!std::strcmp(argv[3], "--help") || !std::strcmp(argv[3], "-h")))) {
        std::fputs(kSessionHelp, stdout);
        return 0;
    }
    if (mode == "info" && argc == 4) {
        vk::session::SessionFile f;
        if (!open_session("info", argv[3], &f, false))
            return kExitFailed;
        const auto sum = vk::session::summarize(f.session());
        std::fputs(vk::session::format_summary(f.session(), sum, file_line(argv[3], f)).c_str(), stdout);
        return 0;
    }
    if (mode == "diff" && argc == 5) {
        vk::session::SessionFile a, b;
        if (!open_session("diff", argv[3], &a, true) || !open_session("diff", argv[4], &b, true))
            return kExitFailed;
        const auto d = vk::session::diff_sessions(a, b, "A", "B");
        std::printf("A: %s\nB: %s\n%s", argv[3], argv[4], d.text.c_str());
        return d.same ? 0 : kExitDiverged;
    }
    return fail(kExitUsage,
                (mode == "info" || mode == "diff" ? "wrong number of files for 'session " + mode + "'"
                 : mode.empty()                   ? std::string("no session mode given")
                                                  : "unknown session mode '" + mode + "'") +
                    " (vksim session info FILE | vksim session diff A B; see vksim session --help)");
}

} // namespace vk::vksim
