// vkscan doctor: why a scanner is not found. Each check reads and asks
// (through the libraries' own calls where one exists) and prints one line
// per finding; nothing is configured or changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/vkscan/cancel_watch.h"
#include "tools/vkscan/command_options.h"
#include "tools/vkscan/doctor/finding.h"

namespace vk::vkscan::doctor {

struct DoctorRequest {
    bool net = true, usb = true, sane = true;
    std::vector<std::uint32_t> addresses; // ADDRESS operands; none: vkref.conf's net lines
};

// What the checks share while they run: the options, the stop signal
// watch, and whether any check reached a scanner.
class DoctorRun {
public:
    DoctorRun(const CommonOptions &opts, CancelWatch &watch) : opts_(opts), watch_(watch) {}

    const CommonOptions &opts() const { return opts_; }
    CancelWatch &watch() { return watch_; }
    // Prints the finding's line on standard output at once.
    void print(const Finding &finding);
    void print(const Findings &findings);
    void reached() { reached_ = true; }
    bool any_reached() const { return reached_; }
    // True when a stop signal came; the check then ends at once.
    bool cancelled() const { return watch_.cancelled(); }

private:
    const CommonOptions &opts_;
    CancelWatch &watch_;
    bool reached_ = false;
};

// Exit status 0 when some check reached a scanner, 4 when none did,
// 128 + signal when stopped.
int run_doctor(const DoctorRequest &request, const CommonOptions &opts, CancelWatch &watch);

// The checks; each returns early when the run is cancelled.
void check_net(const std::vector<std::uint32_t> &addresses, DoctorRun &run);
void check_usb(DoctorRun &run);
void check_sane(DoctorRun &run);

// The net lines of the vkref.conf the back-end reads (none when it reads none).
std::vector<std::uint32_t> vkref_conf_addresses();

} // namespace vk::vkscan::doctor
