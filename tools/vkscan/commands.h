// The commands of vkscan. Each returns an exit status (exit_codes.h) and
// reports a failure as one line on standard error. Each looks at watch
// (started, with block_stop_signals() run before any thread) after every
// library call: a stop signal ends the command there with 128 + signal,
// its message on standard error and nothing on standard output.
#pragma once

#include <string>

#include "tools/vkscan/cancel_watch.h"
#include "tools/vkscan/command_options.h"
#include "tools/vkscan/device_address.h"

namespace vk::vkscan {

enum class ListWhich { Net, Usb, All };

int run_list(ListWhich which, const CommonOptions &opts, CancelWatch &watch);
int run_status(const DeviceAddress &dev, const CommonOptions &opts, CancelWatch &watch);
int run_probe(std::uint32_t ip, const CommonOptions &opts, CancelWatch &watch);
int run_scan(const DeviceAddress &dev, const CommonOptions &opts, const ScanOptions &scan, CancelWatch &watch);

// Prints "vkscan: " and the message on standard error.
void report(const std::string &message);

// Reports "vkscan: WHAT cancelled" and returns the exit status of the
// signal that cancelled it.
int report_cancelled(const CancelWatch &watch, const std::string &what);

} // namespace vk::vkscan
