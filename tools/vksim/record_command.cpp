// `vksim record`: runs COMMAND with the recorder (libvkrecord.so)
// preloaded, which writes every exchange of the transport libraries with
// the scanners into the session file. Nothing simulated is involved: with
// real scanners attached this records them.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "preload_env.h"
#include "program_folder.h"
#include "record_replay.h"
#include "session_tail.h"
#include "session_target.h"

namespace vksim {
namespace {

// The recorder of vksim's own prefix when vksim is installed, else the one
// of the build tree vksim was built in.
std::string recorder_library()
{
    std::vector<std::string> candidates;
    const std::string folder = vkcli::program_folder();
    if (!folder.empty())
        candidates.push_back(folder + "/" VKSIM_RELATIVE_LIBDIR "/libvkrecord.so");
    candidates.emplace_back(VKSIM_RECORD_BUILD_LIB);
    for (const auto &c : candidates)
        if (access(c.c_str(), R_OK) == 0)
            return c;
    return "";
}

} // namespace

int run_record(const Options &o)
{
    const std::string &out = o.out;
    const std::string lib = recorder_library();
    if (lib.empty()) {
        std::fputs("vksim: the session recorder libvkrecord.so is not found beside vksim, in its build tree or "
                   "installed; not running the command\n",
                   stderr);
        return 1;
    }
    std::string reason;
    if (!prepare_session_target(out, &reason)) {
        std::fprintf(stderr, "vksim record: cannot record into %s: %s; not running %s\n", out.c_str(), reason.c_str(),
                     o.command[0].c_str());
        return 1;
    }
    const bool compress = o.compress || (out.size() > 4 && out.compare(out.size() - 4, 4, ".zst") == 0);
    const char *old = std::getenv("LD_PRELOAD");
    std::vector<std::string> env = {"LD_PRELOAD=" + (old && *old ? std::string(old) + ":" : std::string()) + lib,
                                    "VKRECORD_OUT=" + absolute_path(out), "VKRECORD_EMPTIED=1",
                                    std::string("VKRECORD_COMPRESS=") + (compress ? "1" : "0")};
    add_sanitizer_preload_option(&env);
    std::string error;
    const int rc = run_command(o.command, env, &error);
    if (rc < 0) {
        std::fprintf(stderr, "vksim: %s\n", error.c_str());
        return 1;
    }
    struct stat st {};
    if (!o.quiet && ::stat(out.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // A device or FIFO: what went there cannot be read back.
        std::fprintf(stderr, "vksim record: the session went into %s\n", out.c_str());
    } else if (!o.quiet) {
        std::string tail;
        if (!session_tail(out, &tail, &error))
            std::fprintf(stderr, "vksim record: cannot read back %s: %s\n", out.c_str(), error.c_str());
        else
            std::fprintf(stderr, "vksim record: %s\n",
                         session_ending(tail, out, ::stat(out.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0)
                             .c_str());
    }
    return rc;
}

} // namespace vksim
