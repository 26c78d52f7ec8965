// `vksim replay`: plays the scanners of a recorded session to COMMAND
// through the real transport libraries, on the simulated paths of `vksim
// net` and `vksim usb`, and reports the first exchange where COMMAND left
// the session.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tools/vksim/child_process.h"
#include "tools/vksim/divergence_log.h"
#include "sim/net/netsim/namespaces.h"
#include "sim/preload/preload_env.h"
#include "tools/vksim/record_replay.h"
#include "tools/vksim/replay_child.h"
#include "tools/vksim/replay_net.h"
#include "tools/vksim/report.h"
#include "record/session.h"
#include "record/session_file.h"
#include "tools/vksim/usb_replay.h"

namespace vk::vksim {
namespace {

bool exists(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string joined(const std::vector<std::string> &items)
{
    std::string out;
    for (const auto &s : items)
        out += (out.empty() ? "" : " ") + s;
    return out;
}

// The first exchange of a USB device, for a program that never used it.
int first_exchange_of(const vk::session::Session &s, const std::string &device, int *line)
{
    for (std::size_t i = 0; i < s.exchanges.size(); ++i)
        if (s.exchanges[i].kind >= vk::session::Kind::UsbOpen && s.exchanges[i].device == device) {
            *line = s.exchanges[i].line;
            return static_cast<int>(i) + 1;
        }
    return 0;
}

// Payloads larger than this stay in the file until they are played.
constexpr std::size_t kKeptPayload = 128;

} // namespace

std::string session_end_text(const vk::session::Session &s)
{
    std::string out = "the session ends after exchange " + std::to_string(s.exchanges.size());
    if (!s.exchanges.empty())
        out += " (line " + std::to_string(s.exchanges.back().line) + ")";
    if (s.ending == vk::session::Ending::Died)
        return out + ": the recorded program died of " + s.signal;
    return out + ": it was cut short";
}

int run_replay(const Options &o)
{
    const std::string &file = o.session;
    const std::vector<std::string> &command = o.command;
    const bool loose = o.loose, quiet = o.quiet;
    const auto not_running = [&](const std::string &why) {
        return fail(kExitFailed, why + "; not running " + command[0], "replay");
    };
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return not_running("cannot read " + file + ": it is a folder");
    if (!std::ifstream(file, std::ios::binary))
        return not_running("cannot read " + file);
    vk::session::SessionFile source;
    vk::session::ParseError pe;
    if (!source.open(file, kKeptPayload, &pe))
        return not_running(vk::session::located(file, pe));
    const vk::session::Session &session = source.session();
    if (session.scanners.empty() && session.usb.empty())
        return not_running(file + " holds no scanner");

    // COMMAND never runs in the machine's own network, whatever it replays.
    std::string why;
    if (!vk::netsim::isolate_process(&why))
        return not_running("cannot make private network namespaces: " + why);
    DivergenceLog log;
    std::unique_ptr<NetReplay> net;
    std::vector<std::string> env;
    if (!session.scanners.empty()) {
        net = std::make_unique<NetReplay>(source, loose, log);
        std::string error;
        if (!net->start(&error))
            return not_running(error);
        env.push_back("VKSIM_SCANNERS=" + joined(net->scanner_addresses()));
        env.push_back("VKSIM_HOST=" + net->host_address());
    }
    std::string report_dir, report;
    if (!session.usb.empty()) {
#ifndef VKSIM_USB_REPLAY_PRELOAD
        return not_running("this build has no USB simulation");
#else
        char tmpl[] = "/tmp/vksim-replay.XXXXXX";
        if (!mkdtemp(tmpl))
            return fail(kExitFailed, std::string("cannot make a folder under /tmp: ") + std::strerror(errno), "replay");
        report_dir = tmpl;
        report = report_dir + "/divergence";
        for (std::string &e : vk::preload::preload_environment({"libumockdev-preload.so.0", VKSIM_USB_REPLAY_PRELOAD},
                                                               vk::preload::Place::First))
            env.push_back(std::move(e));
        env.push_back(std::string(kReplaySessionEnv) + "=" + vk::preload::absolute_path(file));
        env.push_back(std::string(kReplayNameEnv) + "=" + file);
        env.push_back(std::string(kReplayLooseEnv) + "=" + (loose ? "1" : "0"));
        env.push_back(std::string(kReplayReportEnv) + "=" + report);
#endif
    }
    if (!quiet) {
        std::string where = net ? "scanners at " + joined(net->scanner_addresses()) : "";
        for (const auto &u : session.usb)
            where += (where.empty() ? "usb " : ", usb ") + u.device;
        vk::vksim::report(file + ", " + std::to_string(session.exchanges.size()) + " exchanges, " + where + " (" +
                          (loose ? "loose" : "strict") + ")",
                      "replay");
    }

    const auto diverged = [&] { return log.any() || (!report.empty() && exists(report)); };
    // Orphans of COMMAND's group (a shell's background child) come to
    // vksim, which ends the group after a divergence.
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_t group = 0;
    bool stopped_by_user = false;
    RunControl control;
    control.own_group = true;
    control.on_start = [&group](pid_t pid) { group = pid; };
    control.every_slice = DivergenceEnd(diverged);
    // A stop before any divergence is the user's: what the program does
    // next (a cancel) is not held against the session.
    control.on_signal = [&](int) { stopped_by_user = stopped_by_user || !diverged(); };
    std::string error;
    const int rc = run_command(command, env, &error, control);
    const bool cut_reached = (net && net->cut_reached()) || (!report.empty() && exists(cut_marker(report)));
    if (net)
        net->finish();
    net.reset();
    if (rc < 0)
        return fail(kExitFailed, error);

    std::string divergence;
    if (const auto d = log.first())
        divergence = vk::session::format_divergence(*d, file);
    if (divergence.empty() && !report.empty()) {
        std::ifstream r(report, std::ios::binary);
        std::stringstream t;
        t << r.rdbuf();
        divergence = t.str();
        if (divergence.empty() && !exists(played_marker(report)))
            for (const auto &u : session.usb) {
                vk::session::Divergence d;
                d.exchange = first_exchange_of(session, u.device, &d.line);
                d.what = "the program never used usb device " + u.device;
                if (d.exchange > 0) {
                    divergence = vk::session::format_divergence(d, file);
                    break;
                }
            }
    }
    if (!report_dir.empty())
        std::filesystem::remove_all(report_dir);
    if (!divergence.empty())
        end_process_group(group);
    if (!divergence.empty() && stopped_by_user) {
        int exchange = 0, line = 0;
        vk::session::divergence_place(divergence, &exchange, &line);
        std::string at;
        if (exchange > 0)
            at = " at exchange " + std::to_string(exchange) + (line > 0 ? " (line " + std::to_string(line) + ")" : "");
        vk::vksim::report(file + ": stopped by the user" + at, "replay");
        return rc;
    }
    if (!divergence.empty()) {
        std::fputs(divergence.c_str(), stderr);
        return kExitDiverged;
    }
    if (cut_reached)
        // Told even with --quiet: the program was stopped where the recording stops.
        vk::vksim::report(file + ": the scanners stopped at the end of the session: " + session_end_text(session), "replay");
    else if (session.ending != vk::session::Ending::End)
        vk::vksim::report(file + ": " + session_end_text(session), "replay");
    else if (!quiet)
        vk::vksim::report("the program followed " + file + " to its end", "replay");
    return rc;
}

} // namespace vk::vksim
