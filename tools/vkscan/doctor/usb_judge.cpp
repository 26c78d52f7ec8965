/*
 * Translates libusb result codes and device node facts into findings, without opening a device
 * itself. open_finding carries the most logic: it uses node_allows to separate a permission
 * problem from other failures, then the place of the udev rule and the node's group to choose the
 * remedy. The driver, claim and serial judgements each depend only on their own arguments, so they
 * can be made in any order.
 */
#include "tools/vkscan/doctor/usb_judge.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstdio>

namespace vk::vkscan::doctor {
namespace {

Finding usb(Level level, std::string text, std::string todo = {})
{
    return {"usb", level, std::move(text), std::move(todo)};
}

// libusb_error_name gives the constant's name, such as "LIBUSB_ERROR_BUSY", not a sentence.
std::string libusb_text(int code)
{
    return libusb_error_name(code);
}

} // namespace

bool node_allows(const NodeFacts &node, const UserFacts &user)
{
    if (user.uid == 0)
        return true;
    // Exactly one class of bits applies: owner, else group, else others. An owner whose own bits
    // refuse is not helped by wider group or other bits, so the tests must stay exclusive and in
    // this order.
    unsigned bits = node.mode & 07;
    if (user.uid == node.uid)
        bits = (node.mode >> 6) & 07;
    else if (std::find(user.groups.begin(), user.groups.end(), node.gid) != user.groups.end())
        bits = (node.mode >> 3) & 07;
    // Both read (4) and write (2) are required. For a user outside root's group, a root:root node
    // with mode 0664 leaves 4, which is refused; a member of the node's group under mode 0660 gets
    // 6, which passes.
    return (bits & 06) == 06;
}

std::string node_text(const NodeFacts &node)
{
    if (!node.seen)
        return node.path + " (not there)";
    // The mask drops the file type bits, so 020664 prints as 0664, and it keeps the text to four
    // octal digits, which fit the buffer with their terminator.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", node.mode & 07777);
    const std::string owner = node.owner.empty() ? std::to_string(node.uid) : node.owner;
    const std::string group = node.group.empty() ? std::to_string(node.gid) : node.group;
    return node.path + " (" + owner + ":" + group + ", mode " + mode + ")";
}

std::optional<std::string> rule_folder(const std::vector<std::string> &folders,
                                       const std::function<bool(const std::string &)> &exists)
{
    for (const std::string &f : folders)
        if (exists(f + "/" + kUdevRuleName))
            return f;
    return std::nullopt;
}

const std::vector<std::string> &udev_rule_folders()
{
    // Built once and returned by reference, so open_finding may take begin() and end() from
    // separate calls and still walk the same vector.
    static const std::vector<std::string> folders = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                                     "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
    return folders;
}

Finding open_finding(const std::string &device, int open_result, const NodeFacts &node, const UserFacts &user,
                     const std::optional<std::string> &rule_at, const std::string &install_folder)
{
    const std::string seen = device + " node " + node_text(node);
    if (open_result == 0)
        return usb(Level::Ok, seen + ": opens");
    // An access error is treated as a permission problem even when the mode bits seem to allow
    // opening. Any other error is too when the bits refuse; only an error with sufficient bits
    // gets the replug advice.
    if (open_result != LIBUSB_ERROR_ACCESS && node_allows(node, user))
        return usb(Level::Problem, seen + ": does not open (" + libusb_text(open_result) + ")",
                   "unplug the scanner and plug it in again");
    std::string why = seen + ": this user (uid " + std::to_string(user.uid) + ") may not open it; ";
    if (!rule_at) {
        // The comparison is by exact text. An install folder of /usr/local/lib/udev/rules.d is not
        // in the list, so the advice becomes to copy the rule instead of installing it.
        const bool udev_reads = std::find(udev_rule_folders().begin(), udev_rule_folders().end(), install_folder) !=
                                udev_rule_folders().end();
        return usb(Level::Problem,
                   why + "the udev rule " + kUdevRuleName + " (group scanner, mode 0660, uaccess) is in none of "
                         "udev's folders",
                   udev_reads ? "install it (cmake --install puts it in " + install_folder +
                                    "), then udevadm control --reload; udevadm trigger --subsystem-match=usb"
                              : "copy it to /etc/udev/rules.d (this build installs it in " + install_folder +
                                    ", which udev does not read), then udevadm control --reload; udevadm trigger "
                                    "--subsystem-match=usb");
    }
    // The node's group name is the evidence that the rule took effect: with "scanner" the user's
    // membership is blamed, with any other group the rule counts as not applied.
    if (node.group == "scanner")
        return usb(Level::Problem, why + "the rule in " + *rule_at + " applied, but this user is not in group scanner",
                   "usermod -aG scanner USER, then log in again");
    return usb(Level::Problem, why + "the rule is in " + *rule_at + " but did not apply to this node",
               "udevadm control --reload; udevadm trigger --subsystem-match=usb (or plug the scanner in again)");
}

Finding driver_finding(const std::string &device, unsigned interface, int active)
{
    const std::string it = device + " interface " + std::to_string(interface);
    if (active == 0)
        return usb(Level::Ok, it + ": no kernel driver bound");
    if (active == 1)
        return usb(Level::Problem, it + ": a kernel driver is bound to it and keeps the library out",
                   "unbind it (echo the interface's name into its driver's unbind file in sysfs) or blacklist "
                   "that driver module");
    // Values other than 0 and 1 are taken as libusb error codes; the question stays open, hence a
    // note and not a problem.
    return usb(Level::Note, it + ": cannot tell whether a kernel driver is bound (" + libusb_text(active) + ")");
}

Finding claim_finding(const std::string &device, unsigned interface, int claim)
{
    const std::string it = device + " interface " + std::to_string(interface);
    if (claim == 0)
        return usb(Level::Ok, it + ": free (claimed and released again)");
    // Busy and not-found have remedies of their own, so they are picked out before the general
    // failure below.
    if (claim == LIBUSB_ERROR_BUSY)
        return usb(Level::Problem, it + ": busy: another program holds it",
                   "end the other program (a scan, a SANE front-end or daemon, a second vkscan) and try again");
    if (claim == LIBUSB_ERROR_NOT_FOUND)
        return usb(Level::Problem, it + ": the device has no such interface", "name another with --interface N");
    return usb(Level::Problem, it + ": cannot be claimed (" + libusb_text(claim) + ")",
               "unplug the scanner and plug it in again");
}

Finding serial_finding(const std::string &device, bool has_index, int got, const std::string &serial)
{
    // Tested first because without a string index got says nothing about the device. After that
    // only negative values are errors; a length of 0 is accepted and prints an empty serial.
    if (!has_index)
        return usb(Level::Note, device + ": names no serial string (the library then matches an empty one)");
    if (got < 0)
        return usb(Level::Problem, device + ": the serial string does not read (" + libusb_text(got) + ")",
                   "unplug the scanner and plug it in again: Open_device compares it with enumeration's");
    return usb(Level::Ok, device + ": serial string \"" + serial + "\"");
}

} // namespace vk::vkscan::doctor
