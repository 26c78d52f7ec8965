// The commands of vkscan. Each returns an exit status (exit_codes.h) and
// reports a failure as one line on standard error.
#pragma once

#include <string>

#include "command_options.h"
#include "device_address.h"

namespace vkscan {

enum class ListWhich { Net, Usb, All };

int run_list(ListWhich which, const CommonOptions &opts);
int run_status(const DeviceAddress &dev, const CommonOptions &opts);
int run_probe(std::uint32_t ip, const CommonOptions &opts);
// Needs block_stop_signals() to have run before any thread was started.
int run_scan(const DeviceAddress &dev, const CommonOptions &opts, const ScanOptions &scan);

// Prints "vkscan: " and the message on standard error.
void report(const std::string &message);

} // namespace vkscan
