// The USB check: every attached device with the scanner's vendor and
// product, asked through libusb what keeps it from being opened (node
// permission, a kernel driver, another holder, the serial string), then
// the library's own enumeration and Open_device/Close_device.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libusb-1.0/libusb.h>

#include <cstdio>
#include <memory>

#include "tools/vkscan/doctor/doctor.h"
#include "tools/vkscan/doctor/doctor_library.h"
#include "tools/vkscan/doctor/usb_judge.h"
#include "tools/vkscan/transport_session.h"

namespace vk::vkscan::doctor {
namespace {

// Ends the libusb context on every way out of a function. The null test covers a libusb_init that
// failed and left nothing to end.
struct ContextOwner {
    libusb_context *ctx = nullptr;
    ~ContextOwner()
    {
        if (ctx)
            libusb_exit(ctx);
    }
};

// The 1 also drops the list's reference on each device. An owner of this type must be declared
// after its ContextOwner: destructors run in reverse order, and the list has to go before the
// context.
struct ListOwner {
    libusb_device **list = nullptr;
    ~ListOwner()
    {
        if (list)
            libusb_free_device_list(list, 1);
    }
};

// Closes a handle if one was opened, so check_device can return early after a failed open.
struct HandleOwner {
    libusb_device_handle *handle = nullptr;
    ~HandleOwner()
    {
        if (handle)
            libusb_close(handle);
    }
};

// Four hex digits with leading zeros, as lsusb writes identifiers: 0x4a9 gives "04a9". The mask
// keeps the text within the buffer.
std::string hex4(unsigned v)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04x", v & 0xffffu);
    return text;
}

NodeFacts read_node(unsigned bus, unsigned address)
{
    NodeFacts node;
    char path[64];
    // Both numbers are padded to three digits, as the kernel names the nodes: bus 1, address 7 is
    // /dev/bus/usb/001/007.
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", bus, address);
    node.path = path;
    struct stat st{};
    if (stat(path, &st) != 0)
        return node;
    node.seen = true;
    node.uid = st.st_uid;
    node.gid = st.st_gid;
    // Keeps the permission bits and drops the file type bits that st_mode also carries.
    node.mode = st.st_mode & 07777;
    // Both lookups put their strings in this buffer, so the owner's name must be taken before the
    // group lookup overwrites it. An id without a name leaves the name unset; the number is still
    // there.
    std::vector<char> buffer(16384);
    passwd pw{}, *pw_found = nullptr;
    if (getpwuid_r(st.st_uid, &pw, buffer.data(), buffer.size(), &pw_found) == 0 && pw_found)
        node.owner = pw.pw_name;
    group gr{}, *gr_found = nullptr;
    if (getgrgid_r(st.st_gid, &gr, buffer.data(), buffer.size(), &gr_found) == 0 && gr_found)
        node.group = gr.gr_name;
    return node;
}

UserFacts read_user()
{
    // Uses the effective ids, as the kernel goes by these when it decides on opening the node.
    UserFacts user;
    user.uid = geteuid();
    user.groups.push_back(getegid());
    // With size 0, getgroups only returns the count. If the second call fails it gives -1, and the
    // loop then adds nothing.
    const int n = getgroups(0, nullptr);
    if (n > 0) {
        std::vector<gid_t> groups(static_cast<std::size_t>(n));
        const int got = getgroups(n, groups.data());
        for (int i = 0; i < got; ++i)
            user.groups.push_back(groups[static_cast<std::size_t>(i)]);
    }
    return user;
}

// The findings of one device with the scanner's identifiers.
void check_device(libusb_device *dev, const libusb_device_descriptor &desc, DoctorRun &run)
{
    const unsigned bus = libusb_get_bus_number(dev), address = libusb_get_device_address(dev);
    const std::string device = "usb:" + std::to_string(address) + " (bus " + std::to_string(bus) + ")";
    const NodeFacts node = read_node(bus, address);
    HandleOwner h;
    const int opened = libusb_open(dev, &h.handle);
    const auto exists = [](const std::string &path) { return access(path.c_str(), F_OK) == 0; };
    // Printed for success and failure alike: open_finding gets libusb's result together with the
    // node, the user and the rule folder, so it can explain a refusal.
    run.print(open_finding(device, opened, node, read_user(), rule_folder(udev_rule_folders(), exists),
                           VKSCAN_UDEV_RULES_DIR));
    if (opened != 0)
        return;
    const unsigned iface = run.opts().interface;
    run.print(driver_finding(device, iface, libusb_kernel_driver_active(h.handle, static_cast<int>(iface))));
    // Claiming is the test for another holder. The interface is released at once, because the
    // library opens the same device later in check_usb and would otherwise find it taken.
    const int claimed = libusb_claim_interface(h.handle, static_cast<int>(iface));
    run.print(claim_finding(device, iface, claimed));
    if (claimed == 0)
        libusb_release_interface(h.handle, static_cast<int>(iface));
    unsigned char serial[16] = {};
    // Index 0 means by the USB standard that the device has no serial string, so no request is
    // sent. Otherwise got is the length or a negative libusb error, and text is built only from a
    // positive length.
    const int got = desc.iSerialNumber == 0
                        ? 0
                        : libusb_get_string_descriptor_ascii(h.handle, desc.iSerialNumber, serial, sizeof serial);
    run.print(serial_finding(device, desc.iSerialNumber != 0, got,
                             got > 0 ? std::string(reinterpret_cast<const char *>(serial), static_cast<std::size_t>(got))
                                     : std::string()));
}

// Every device with the scanner's identifiers, through libusb; the number seen.
int check_bus(DoctorRun &run)
{
    ContextOwner c;
    if (libusb_init(&c.ctx) != 0) {
        run.print({"usb", Level::Problem, "libusb cannot start (no USB subsystem here?)", ""});
        return 0;
    }
    ListOwner l;
    // A negative count is an error; the loop then does not run and seen stays 0.
    const ssize_t count = libusb_get_device_list(c.ctx, &l.list);
    int seen = 0;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(l.list[i], &desc) != 0 || desc.idVendor != SCANNER_VENDOR_ID ||
            desc.idProduct != SCANNER_PRODUCT_ID)
            continue;
        ++seen;
        check_device(l.list[i], desc, run);
    }
    if (seen == 0)
        run.print({"usb", Level::Problem,
                   "no USB device " + hex4(SCANNER_VENDOR_ID) + ":" + hex4(SCANNER_PRODUCT_ID) + " is attached",
                   "plug the scanner in and switch it on (lsusb lists what is attached)"});
    return seen;
}

} // namespace

// Looks at the bus directly first, then through the library. The order matters: check_bus has
// closed its handles and context by the time it returns, so they can't get in the way of the
// library's open. Only an open by the library counts as reached.
void check_usb(DoctorRun &run)
{
    const int seen = check_bus(run);
    TransportLibrary lib;
    if (!load_for_doctor(DeviceKind::Usb, run, &lib))
        return;
    const auto devices = std::make_unique<Devices>();
    enumerate(lib, devices.get());
    if (run.cancelled())
        return;
    // Printed only when libusb did see a scanner; with seen at 0, check_bus has already printed a
    // problem of its own.
    if (devices->nDeviceCount == 0 && seen > 0)
        run.print({"usb", Level::Problem, "the library's enumeration lists no scanner", "see the lines above"});
    const unsigned iface = run.opts().interface;
    for (int i = 0; i < devices->nDeviceCount; ++i) {
        const DeviceDesc &d = devices->arrDevice[i];
        const std::string device = entry_device_text(d);
        const int opened = lib.api().Open_device(d.dwID, iface);
        if (run.cancelled())
            return;
        if (opened == OPEN_SUCCESS) {
            // Closed straight after the successful open, so the scanner isn't held while the
            // findings are printed or the next device is tried.
            lib.api().Close_device(d.dwID, iface);
            run.print({"usb", Level::Ok, device + ": the library opens it (Open_device) and closes it again"});
            run.reached();
        } else {
            run.print({"usb", Level::Problem, device + ": the library cannot open it (Open_device)",
                       "see the lines above; vkscan --log doctor --usb shows the library's reason"});
        }
        if (run.cancelled())
            return;
    }
}

} // namespace vk::vkscan::doctor
