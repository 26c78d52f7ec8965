// How a USB replay inside the program's processes tells vksim what
// happened: the simulated units live in the program (umockdev serves a
// process's own device nodes only), so the replayer there and vksim outside
// share a report folder. The replayer learns the session and the report
// file from its environment; it writes the first divergence into the
// report (the first process to report wins), a marker once a program of
// the replay has used a device, and another when a cut session was played
// to its last exchange. vksim reads them when the program has ended.
#pragma once

#include <string>

namespace vk::replay {

// The program's environment: the session file, "1" for loose, the report
// file, and the session file as the user named it (for the report).
inline constexpr const char *kReplaySessionEnv = "VKSIM_REPLAY_SESSION";
inline constexpr const char *kReplayLooseEnv = "VKSIM_REPLAY_LOOSE";
inline constexpr const char *kReplayReportEnv = "VKSIM_REPLAY_REPORT";
inline constexpr const char *kReplayNameEnv = "VKSIM_REPLAY_NAME";

class UsbReport {
public:
    explicit UsbReport(std::string path) : path_(std::move(path)) {}
    const std::string &path() const { return path_; }

    // The replayer's side. The report is written once: false when another
    // process of the replay reported first.
    bool write(const std::string &text) const;
    void mark_played() const;
    void mark_cut() const;

    // vksim's side: the report ("" when none), whether a program of the
    // replay used a device, whether the units vanished at the end of a
    // cut session.
    std::string text() const;
    bool exists() const;
    bool played() const;
    bool cut() const;

private:
    std::string path_;
};

} // namespace vk::replay
