// `vksim record`: runs COMMAND with the recorder (libvkrecord.so)
// preloaded, which writes every exchange of the transport libraries with
// the scanners into the session file. Nothing simulated is involved: with
// real scanners attached this records them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/vksim/child_process.h"
#include "sim/preload/preload_env.h"
#include "tools/cli/program_folder.h"
#include "tools/vksim/record_replay.h"
#include "tools/vksim/report.h"
#include "Common/internal/unique_fd.h"
#include "record/recorder/handed_output.h"
#include "record/session/session_sink.h"
#include "tools/output/output_file.h"
#include "tools/vksim/session_tail.h"
#include "tools/vksim/stop_signals.h"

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

// The refusal in record's words: a folder and a block device are named.
std::string refusal_text(vk::output::OutputTarget::Refusal refusal, const std::string &error)
{
    using Refusal = vk::output::OutputTarget::Refusal;
    if (refusal == Refusal::Folder)
        return "it is a folder";
    if (refusal == Refusal::BlockDevice)
        return "it is a block device";
    return error;
}

// The claim of the session (recorder/handed_output.h): the read end of a
// pipe holding one byte, whose write end is closed.
vk::UniqueFd session_claim(std::string *error)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        *error = std::strerror(errno);
        return vk::UniqueFd();
    }
    vk::UniqueFd read_end(ends[0]), write_end(ends[1]);
    if (::write(write_end.get(), "1", 1) != 1) {
        *error = std::strerror(errno);
        return vk::UniqueFd();
    }
    return read_end;
}

} // namespace

int run_record(const Options &o)
{
    const std::string &out = o.out;
    const std::string lib = recorder_library();
    if (lib.empty())
        return fail(kExitFailed, "the session recorder libvkrecord.so is not found beside vksim, in its build tree or "
                                 "installed; not running the command");
    // The session's file is decided and opened here, once: the recorder in
    // COMMAND writes into the descriptor it inherits. A new regular file
    // takes its name (replacing what was there) before COMMAND starts, so
    // that the session can be read while it is written.
    vk::output::OutputFile file;
    vk::output::OutputTarget::Refusal refusal = vk::output::OutputTarget::Refusal::None;
    std::string reason;
    const bool opened = file.open(out, [] { return pending_stop() != 0; }, &reason, &refusal);
    if (!opened && pending_stop() != 0)
        return fail(128 + pending_stop(), "stopped while waiting for a reader of " + out + "; not running " +
                                              o.command[0], "record");
    vk::UniqueFd handed = opened ? file.descriptor() : vk::UniqueFd();
    if (opened && !handed)
        reason = std::strerror(errno);
    vk::UniqueFd claim = handed ? session_claim(&reason) : vk::UniqueFd();
    const bool to_stdout = file.to_stdout();
    if (!claim || !file.commit(&reason))
        return fail(kExitFailed,
                    "cannot record into " + out + ": " + refusal_text(refusal, reason) + "; not running " +
                        o.command[0],
                    "record");
    const bool compress = o.compress || vk::session::compressed_name(out);
    // After what is preloaded already: recording a simulation (vksim usb --
    // vksim record -- ...) keeps the simulation's libraries first.
    std::vector<std::string> env = vk::preload::preload_environment({lib}, vk::preload::Place::Last);
    env.push_back("VKRECORD_OUT=" + (to_stdout ? out : vk::preload::absolute_path(out)));
    env.push_back("VKRECORD_FD=" + vk::recorder::handed_text(handed.get()));
    env.push_back("VKRECORD_CLAIM=" + vk::recorder::handed_text(claim.get()));
    env.push_back(std::string("VKRECORD_COMPRESS=") + (compress ? "1" : "0"));
    RunControl control;
    control.inherit_fds = {handed.get(), claim.get()};
    // The session alone on standard output: COMMAND's goes to standard error.
    if (to_stdout)
        control.stdout_fd = STDERR_FILENO;
    std::string error;
    const int rc = run_command(o.command, env, &error, control);
    handed.reset();
    claim.reset();
    if (rc < 0)
        return fail(kExitFailed, error);
    struct stat st {};
    if (!o.quiet && to_stdout) {
        report("the session went to standard output", "record");
    } else if (!o.quiet && ::stat(out.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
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
