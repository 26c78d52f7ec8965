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

#include "tools/vksim/child_process.h"
#include "sim/preload/preload_env.h"
#include "tools/cli/program_folder.h"
#include "tools/vksim/record_replay.h"
#include "tools/vksim/report.h"
#include "tools/vksim/session_tail.h"
#include "tools/vksim/session_target.h"

namespace vk::vksim {
namespace {

// The recorder of vksim's own prefix when vksim is installed, else the one
// of the build tree vksim was built in.
std::string recorder_library()
{
    std::vector<std::string> candidates;
    const std::string folder = vk::cli::program_folder();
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
    if (lib.empty())
        return fail(kExitFailed, "the session recorder libvkrecord.so is not found beside vksim, in its build tree or "
                                 "installed; not running the command");
    std::string reason;
    if (!prepare_session_target(out, &reason))
        return fail(kExitFailed, "cannot record into " + out + ": " + reason + "; not running " + o.command[0],
                    "record");
    const bool compress = o.compress || (out.size() > 4 && out.compare(out.size() - 4, 4, ".zst") == 0);
    // After what is preloaded already: recording a simulation (vksim usb --
    // vksim record -- ...) keeps the simulation's libraries first.
    std::vector<std::string> env = vk::preload::preload_environment({lib}, vk::preload::Place::Last);
    env.push_back("VKRECORD_OUT=" + vk::preload::absolute_path(out));
    env.push_back("VKRECORD_EMPTIED=1");
    env.push_back(std::string("VKRECORD_COMPRESS=") + (compress ? "1" : "0"));
    std::string error;
    const int rc = run_command(o.command, env, &error);
    if (rc < 0)
        return fail(kExitFailed, error);
    struct stat st {};
    if (!o.quiet && ::stat(out.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // A device or FIFO: what went there cannot be read back.
        report("the session went into " + out, "record");
    } else if (!o.quiet) {
        std::string tail;
        if (!session_tail(out, &tail, &error))
            report("cannot read back " + out + ": " + error, "record");
        else
            report(session_ending(tail, out, ::stat(out.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0),
                   "record");
    }
    return rc;
}

} // namespace vk::vksim
