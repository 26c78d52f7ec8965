// What the USB check's answers mean (no I/O): whether this user may open
// a device node by its owner, group and mode, where the project's udev
// rule lies, and what libusb's answers on open, kernel driver, claim and
// serial string say.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/vkscan/doctor/finding.h"

namespace vk::vkscan::doctor {

// The file name of the rule the project installs.
inline constexpr const char *kUdevRuleName = "60-tevi-usb.rules";

struct NodeFacts {
    std::string path;          // "/dev/bus/usb/001/002"
    bool seen = false;         // stat succeeded
    unsigned uid = 0, gid = 0; // owner and group
    unsigned mode = 0;         // permission bits
    std::string owner, group;  // their names (empty: the number is shown)
};

struct UserFacts {
    unsigned uid = 0;
    std::vector<unsigned> groups; // the effective group and the supplementary ones
};

// Whether user may open the node for reading and writing, as the kernel
// decides by owner, group and mode (root may always).
bool node_allows(const NodeFacts &node, const UserFacts &user);

// "/dev/bus/usb/001/002 (root:root, mode 0664)".
std::string node_text(const NodeFacts &node);

// The first of folders that holds the rule; none when none does.
std::optional<std::string> rule_folder(const std::vector<std::string> &folders,
                                       const std::function<bool(const std::string &)> &exists);

// udev's own rule folders, in the order it gives them precedence.
const std::vector<std::string> &udev_rule_folders();

// device: "usb:2 (bus 1)". open_result: libusb_open's result. rule_at:
// the udev folder holding the rule; install_folder: where this build
// installs it.
Finding open_finding(const std::string &device, int open_result, const NodeFacts &node, const UserFacts &user,
                     const std::optional<std::string> &rule_at, const std::string &install_folder);

// active: libusb_kernel_driver_active's result on the interface.
Finding driver_finding(const std::string &device, unsigned interface, int active);

// claim: libusb_claim_interface's result.
Finding claim_finding(const std::string &device, unsigned interface, int claim);

// got: libusb_get_string_descriptor_ascii's result; has_index: the
// device descriptor names a serial string.
Finding serial_finding(const std::string &device, bool has_index, int got, const std::string &serial);

} // namespace vk::vkscan::doctor
