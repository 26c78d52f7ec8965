// `vksim replay`: plays the scanners of a recorded session to COMMAND
// through the real transport libraries, on the simulated paths of `vksim
// net` and `vksim usb`, and reports the first exchange where COMMAND left
// the session. What a replay plays and judges is record/replay's; the
// recorded scanners are sim/'s; this is the command's plumbing: the
// session read, the namespaces and the environment, COMMAND run and ended,
// the report.
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "record/replay/divergence_log.h"
#include "record/replay/usb_report.h"
#include "record/replay/usb_script.h"
#include "record/session/session.h"
#include "record/session/session_file.h"
#include "sim/net/namespaces.h"
#include "sim/net/recorded_scanner.h"
#include "sim/preload/preload_env.h"
#include "tools/vksim/child_process.h"
#include "tools/vksim/record_replay.h"
#include "tools/vksim/replay_child.h"
#include "tools/vksim/report.h"
#include "tools/vksim/usb_libraries.h"

namespace vk::vksim {
namespace {

// Payloads larger than this stay in the file until they are played.
constexpr std::size_t kKeptPayload = 128;

std::string joined(const std::vector<std::string> &items)
{
    std::string out;
    for (const auto &s : items)
        out += (out.empty() ? "" : " ") + s;
    return out;
}

// The replay of one session to one COMMAND, in the order run_replay()
// takes its steps.
class ReplayRun {
public:
    explicit ReplayRun(const Options &o) : o_(o), file_(o.session) {}
    ~ReplayRun()
    {
        if (!report_dir_.empty())
            std::filesystem::remove_all(report_dir_);
    }

    // Each returns COMMAND's or vksim's exit status when the replay ends there.
    std::optional<int> open_session();
    std::optional<int> start_scanners();
    int run();

private:
    int not_running(const std::string &why) const
    {
        return fail(kExitFailed, why + "; not running " + o_.command[0], "replay");
    }
    std::optional<int> start_usb_side();
    void say_what_plays() const;
    bool diverged() const { return log_.any() || (report_ && report_->exists()); }
    std::string divergence_text() const;
    int conclude(int rc, const std::string &divergence, bool stopped_by_user, bool cut_reached);

    const Options &o_;
    const std::string &file_;
    // Standard input ("-") is copied once, before COMMAND starts; source_
    // reads the copy.
    vk::session::SessionFile input_copy_;
    vk::session::SessionFile source_;
    vk::replay::DivergenceLog log_;
    std::unique_ptr<vk::netsim::RecordedScanners> net_;
    std::vector<std::string> env_;
    std::string report_dir_;
    std::optional<vk::replay::UsbReport> report_;
    pid_t group_ = 0;
};

std::optional<int> ReplayRun::open_session()
{
    vk::session::ParseError pe;
    std::string path = file_;
    if (file_ == vk::session::kStandardInput) {
        if (!input_copy_.open(file_, kKeptPayload, &pe, true, /*keep_exchanges=*/false))
            return not_running(vk::session::located(file_, pe));
        path = input_copy_.shared_path();
    } else {
        struct stat st {};
        if (::stat(file_.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return not_running("cannot read " + file_ + ": it is a folder");
        if (!std::ifstream(file_, std::ios::binary))
            return not_running("cannot read " + file_);
    }
    // Only the network's scanners play from exchanges held in memory; the
    // USB side reads them from the file (and the replayer inside COMMAND
    // plays them), so a USB session of any length is not held here.
    if (!source_.open(path, kKeptPayload, &pe, true, /*keep_exchanges=*/false))
        return not_running(vk::session::located(file_, pe));
    if (!source_.session().scanners.empty() && !source_.open(path, kKeptPayload, &pe))
        return not_running(vk::session::located(file_, pe));
    const vk::session::Session &session = source_.session();
    if (session.scanners.empty() && session.usb.empty())
        return not_running(file_ + " holds no scanner");
    return std::nullopt;
}

std::optional<int> ReplayRun::start_scanners()
{
    // COMMAND never runs in the machine's own network, whatever it replays.
    std::string why;
    if (!vk::netsim::isolate_process(&why))
        return not_running("cannot make private network namespaces: " + why);
    const vk::session::Session &session = source_.session();
    if (!session.scanners.empty()) {
        net_ = std::make_unique<vk::netsim::RecordedScanners>(
            session, [this](const vk::session::Exchange &e, vk::session::Bytes *out) { source_.payload_into(e, out); },
            o_.loose, log_);
        std::string error;
        if (!net_->start(&error))
            return not_running(error);
        env_.push_back("VKSIM_SCANNERS=" + joined(net_->scanner_addresses()));
        env_.push_back("VKSIM_HOST=" + net_->host_address());
    }
    if (!session.usb.empty())
        if (const auto rc = start_usb_side())
            return rc;
    say_what_plays();
    return std::nullopt;
}

// The USB units are made inside COMMAND, by the replay preload library,
// which reports into a folder of this run.
std::optional<int> ReplayRun::start_usb_side()
{
#ifndef VKSIM_USB_REPLAY_PRELOAD
    return not_running("this build has no USB simulation");
#else
    char tmpl[] = "/tmp/vksim-replay.XXXXXX";
    if (!mkdtemp(tmpl))
        return fail(kExitFailed, std::string("cannot make a folder under /tmp: ") + std::strerror(errno), "replay");
    report_dir_ = tmpl;
    report_.emplace(report_dir_ + "/divergence");
    for (std::string &e : vk::preload::preload_environment({"libumockdev-preload.so.0", usb_replay_preload()},
                                                           vk::preload::Place::First))
        env_.push_back(std::move(e));
    env_.push_back(std::string(vk::replay::kReplaySessionEnv) + "=" + vk::preload::absolute_path(source_.shared_path()));
    env_.push_back(std::string(vk::replay::kReplayNameEnv) + "=" + file_);
    env_.push_back(std::string(vk::replay::kReplayLooseEnv) + "=" + (o_.loose ? "1" : "0"));
    env_.push_back(std::string(vk::replay::kReplayReportEnv) + "=" + report_->path());
    return std::nullopt;
#endif
}

void ReplayRun::say_what_plays() const
{
    if (o_.quiet)
        return;
    const vk::session::Session &session = source_.session();
    std::string where = net_ ? "scanners at " + joined(net_->scanner_addresses()) : "";
    for (const auto &u : session.usb)
        where += (where.empty() ? "usb " : ", usb ") + u.device;
    vk::vksim::report(file_ + ", " + std::to_string(source_.exchange_count()) + " exchanges, " + where + " (" +
                      (o_.loose ? "loose" : "strict") + ")",
                  "replay");
}

int ReplayRun::run()
{
    // Orphans of COMMAND's group (a shell's background child) come to
    // vksim, which ends the group after a divergence.
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
    bool stopped_by_user = false;
    RunControl control;
    control.own_group = true;
    control.on_start = [this](pid_t pid) { group_ = pid; };
    control.every_slice = DivergenceEnd([this] { return diverged(); });
    // A stop before any divergence is the user's: what the program does
    // next (a cancel) is not held against the session.
    control.on_signal = [&](int) { stopped_by_user = stopped_by_user || !diverged(); };
    std::string error;
    const int rc = run_command(o_.command, env_, &error, control);
    const bool cut_reached = (net_ && net_->cut_reached()) || (report_ && report_->cut());
    if (net_)
        net_->finish();
    net_.reset();
    if (rc < 0)
        return fail(kExitFailed, error);
    const std::string divergence = divergence_text();
    if (!report_dir_.empty())
        std::filesystem::remove_all(report_dir_);
    report_dir_.clear();
    return conclude(rc, divergence, stopped_by_user, cut_reached);
}

// The first divergence: the network's, else the USB replayer's, else a
// device the program never used.
std::string ReplayRun::divergence_text() const
{
    if (const auto d = log_.first())
        return vk::session::format_divergence(*d, file_);
    if (!report_)
        return "";
    std::string text = report_->text();
    if (text.empty() && !report_->played())
        if (const auto d = vk::replay::never_used(source_.session(), [this] { return source_.exchanges(); }))
            text = vk::session::format_divergence(*d, file_);
    return text;
}

int ReplayRun::conclude(int rc, const std::string &divergence, bool stopped_by_user, bool cut_reached)
{
    const vk::session::Session &session = source_.session();
    if (!divergence.empty())
        end_process_group(group_);
    if (!divergence.empty() && stopped_by_user) {
        int exchange = 0, line = 0;
        vk::session::divergence_place(divergence, &exchange, &line);
        std::string at;
        if (exchange > 0)
            at = " at exchange " + std::to_string(exchange) + (line > 0 ? " (line " + std::to_string(line) + ")" : "");
        vk::vksim::report(file_ + ": stopped by the user" + at, "replay");
        return rc;
    }
    if (!divergence.empty()) {
        std::fputs(divergence.c_str(), stderr);
        return kExitDiverged;
    }
    if (cut_reached)
        // Told even with --quiet: the program was stopped where the recording stops.
        vk::vksim::report(file_ + ": the scanners stopped at the end of the session: " + session_end_text(source_),
                      "replay");
    else if (session.ending != vk::session::Ending::End)
        vk::vksim::report(file_ + ": " + session_end_text(source_), "replay");
    else if (!o_.quiet)
        vk::vksim::report("the program followed " + file_ + " to its end", "replay");
    return rc;
}

} // namespace

std::string session_end_text(const vk::session::SessionFile &f)
{
    const vk::session::Session &s = f.session();
    std::string out = "the session ends after exchange " + std::to_string(f.exchange_count());
    if (f.exchange_count() > 0)
        out += " (line " + std::to_string(f.last_exchange_line()) + ")";
    if (s.ending == vk::session::Ending::Died)
        return out + ": the recorded program died of " + s.signal;
    // An import writes no 'end' where its capture's end is missing.
    const bool imported = std::any_of(s.comments.begin(), s.comments.end(),
                                      [](const std::string &c) { return c.rfind("imported from: ", 0) == 0; });
    return out + (imported ? ": the capture ends here" : ": it was cut short");
}

int run_replay(const Options &o)
{
    ReplayRun replay(o);
    if (const auto rc = replay.open_session())
        return *rc;
    if (const auto rc = replay.start_scanners())
        return *rc;
    return replay.run();
}

} // namespace vk::vksim
