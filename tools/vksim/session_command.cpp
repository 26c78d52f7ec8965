// `vksim session info FILE` and `vksim session diff A B`: what a recorded
// session holds, and where two sessions part. Both read the files as
// streams (compressed or not) and hold no large payload in memory.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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
    "       vksim session diff [--exact] [--captured] A B\n"
    "info: what the recorded session FILE holds: the recorded command, transports and\n"
    "scanners, exchanges and bytes each way, the scanners' recorded pauses, how it ended.\n"
    "diff: compares session A with session B (say a back-end's with a known-good one),\n"
    "connection by connection and device by device, and shows the first difference of\n"
    "each with its bytes; then a summary. Datagrams, status requests, empty time-outs\n"
    "and pauses follow the host's clock and are not compared, nor is the time stamp a\n"
    "reply echoes (replay does not hold a program to them either). Files may be zstd or gzip.\n"
    "  --exact     the echoed time stamps are compared too\n"
    "  --captured  only what a capture carries: USB opens, closes, interface claims and\n"
    "              releases are left out (for a session exported and imported again)\n"
    "\nexit status: 0 (diff: no difference), 3 when the sessions differ, 1 when a file\n"
    "cannot be read, 2 for a bad command line\n";

// The exchanges are not held: diff reads them again from the file, in step.
bool open_session(const char *what, const std::string &path, vk::session::SessionFile *f)
{
    vk::session::ParseError e;
    if (f->open(path, kKeptPayload, &e, /*later_payloads=*/true, /*keep_exchanges=*/false))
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
        // The figures are taken as the exchanges are read: none is held.
        vk::session::SessionFile f;
        vk::session::SessionSummary sum;
        vk::session::ParseError e;
        if (!f.open(argv[3], kKeptPayload, &e, false, /*keep_exchanges=*/false,
                    [&sum](vk::session::Exchange &&x, std::size_t) { vk::session::count_exchange(x, &sum); })) {
            report(vk::session::located(argv[3], e), "session info");
            return kExitFailed;
        }
        std::fputs(vk::session::format_summary(f.session(), sum, file_line(argv[3], f)).c_str(), stdout);
        return 0;
    }
    if (mode == "diff") {
        vk::session::DiffRules rules;
        std::vector<const char *> files;
        bool options = true;
        for (int i = 3; i < argc; ++i) {
            const std::string arg = argv[i];
            if (options && arg == "--exact")
                rules.exact = true;
            else if (options && arg == "--captured")
                rules.captured = true;
            else if (options && arg == "--")
                options = false;
            else if (options && arg.size() > 1 && arg[0] == '-')
                return fail(kExitUsage, "unknown option '" + arg + "' for 'session diff' (see vksim session --help)");
            else
                files.push_back(argv[i]);
        }
        if (files.size() == 2) {
            vk::session::SessionFile a, b;
            if (!open_session("diff", files[0], &a) || !open_session("diff", files[1], &b))
                return kExitFailed;
            const auto d = vk::session::diff_sessions(a, b, "A", "B", rules);
            if (!d.error.empty())
                return fail(kExitFailed, "cannot read " + d.error + " (A: " + files[0] + ", B: " + files[1] + ")");
            std::printf("A: %s\nB: %s\n%s", files[0], files[1], d.text.c_str());
            return d.same ? 0 : kExitDiverged;
        }
    }
    return fail(kExitUsage,
                (mode == "info" || mode == "diff" ? "wrong number of files for 'session " + mode + "'"
                 : mode.empty()                   ? std::string("no session mode given")
                                                  : "unknown session mode '" + mode + "'") +
                    " (vksim session info FILE | vksim session diff [--exact] [--captured] A B; see vksim session --help)");
}

} // namespace vk::vksim
