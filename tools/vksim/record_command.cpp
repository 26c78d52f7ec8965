// `vksim record`: runs COMMAND with the recorder (libvkrecord.so)
// preloaded, which writes every exchange of the transport libraries with
// the scanners into the session file. Nothing simulated is involved: with
// real scanners attached this records them.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "preload_env.h"
#include "program_folder.h"
#include "record_replay.h"
#include "report.h"
#include "session.h"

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
    if (lib.empty())
        return fail(kExitFailed, "the session recorder libvkrecord.so is not found beside vksim, in its build tree or "
                                 "installed; not running the command");
    // An older session in the file goes now: whatever holds a session once
    // the command runs was recorded by it (the first of its programs that
    // talks to a scanner). When this fails (no such file, a folder, no
    // access) the recorder tells what it can do with the path.
    (void)::truncate(out.c_str(), 0);
    // After what is preloaded already: recording a simulation (vksim usb --
    // vksim record -- ...) keeps the simulation's libraries first.
    std::vector<std::string> env = vk::preload::preload_environment({lib}, vk::preload::Place::Last);
    env.push_back("VKRECORD_OUT=" + vk::preload::absolute_path(out));
    env.push_back("VKRECORD_EMPTIED=1");
    std::string error;
    const int rc = run_command(o.command, env, &error);
    if (rc < 0)
        return fail(kExitFailed, error);
    if (!o.quiet) {
        std::ifstream in(out, std::ios::binary);
        std::stringstream read;
        read << in.rdbuf();
        const std::string text = read.str();
        vk::session::Session s;
        vk::session::ParseError pe;
        if (!in || text.empty())
            report("nothing was recorded into " + out, "record");
        else if (!vk::session::parse_session(text, &s, &pe))
            report(out + ":" + std::to_string(pe.line) + ": " + pe.reason, "record");
        else
            report(std::to_string(s.exchanges.size()) + " exchanges recorded into " + out + " (" +
                       std::to_string(text.size()) + " bytes)",
                   "record");
    }
    return rc;
}

} // namespace vksim
