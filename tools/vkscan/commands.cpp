/*
 * Runs the list, status and probe commands and prints their results. Each opens the transport
 * library for its kind of device, makes one library call and turns the outcome into text and an
 * exit status; list may do this twice, once per kind. The cancel mark is looked at before and
 * after the call, since the watcher thread can set it at any moment. Results go to standard output
 * and errors to standard error.
 */
#include "tools/vkscan/commands.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/vkscan/exit_codes.h"
#include "tools/vkscan/probe_reply.h"
#include "tools/vkscan/status_text.h"
#include "tools/vkscan/transport_session.h"

namespace vk::vkscan {
namespace {

// The library's names are fixed arrays that may be filled to the last byte, so the length is
// bounded by size and no terminator is needed.
std::string field(const char *text, std::size_t size)
{
    return std::string(text, strnlen(text, size));
}

struct Row {
    std::string kind, name, model, address;
};

// The titles are measured along with the rows, so a column is at least as wide as its title: a
// KIND of "usb" is padded to 4. The address comes last and needs no padding.
void print_table(const std::vector<Row> &rows)
{
    std::vector<Row> all{{"KIND", "NAME", "MODEL", "ADDRESS"}};
    all.insert(all.end(), rows.begin(), rows.end());
    std::size_t w[3] = {0, 0, 0};
    for (const Row &r : all) {
        w[0] = std::max(w[0], r.kind.size());
        w[1] = std::max(w[1], r.name.size());
        w[2] = std::max(w[2], r.model.size());
    }
    for (const Row &r : all)
        std::printf("%-*s  %-*s  %-*s  %s\n", static_cast<int>(w[0]), r.kind.c_str(),
                    static_cast<int>(w[1]), r.name.c_str(), static_cast<int>(w[2]),
                    r.model.c_str(), r.address.c_str());
}

// Appends the scanners of one kind to rows. On any status but kExitOk nothing has been added.
int list_kind(DeviceKind kind, const CommonOptions &opts, CancelWatch &watch, std::vector<Row> *rows)
{
    TransportLibrary lib;
    if (int rc = open_transport(kind, opts, watch, &lib); rc != kExitOk)
        return rc;
    if (watch.cancelled())
        return report_cancelled(watch, "list");
    // 51204 bytes: not on the stack.
    const auto devices = std::make_unique<Devices>();
    enumerate(lib, devices.get());
    // A cancelled search may have stopped early, so its list is dropped instead of being shown as
    // complete.
    if (watch.cancelled())
        return report_cancelled(watch, "list");
    for (int i = 0; i < devices->nDeviceCount; ++i) {
        const DeviceDesc &d = devices->arrDevice[i];
        rows->push_back({d.nDeviceType == USB ? "usb" : "net",
                         field(d.szDeviceName, sizeof d.szDeviceName),
                         field(d.szModelName, sizeof d.szModelName), entry_device_text(d)});
    }
    return kExitOk;
}

} // namespace

void report(const std::string &message)
{
    std::fprintf(stderr, "vkscan: %s\n", message.c_str());
}

// Call it once a stop signal is recorded: SIGINT (2) then gives 130 and SIGTERM (15) gives 143.
// With no signal it would return 128.
int report_cancelled(const CancelWatch &watch, const std::string &what)
{
    report(what + " cancelled");
    return 128 + watch.signal();
}

// The table is printed after the wanted kinds have all been searched, so a failure with USB also
// withholds the network scanners already found. Finding none is still a success.
int run_list(ListWhich which, const CommonOptions &opts, CancelWatch &watch)
{
    std::vector<Row> rows;
    if (which != ListWhich::Usb)
        if (int rc = list_kind(DeviceKind::Net, opts, watch, &rows); rc != kExitOk)
            return rc;
    if (which != ListWhich::Net)
        if (int rc = list_kind(DeviceKind::Usb, opts, watch, &rows); rc != kExitOk)
            return rc;
    print_table(rows);
    std::printf("%zu scanner%s found\n", rows.size(), rows.size() == 1 ? "" : "s");
    return kExitOk;
}

int run_status(const DeviceAddress &dev, const CommonOptions &opts, CancelWatch &watch)
{
    const std::string what = "status of " + device_text(dev);
    TransportLibrary lib;
    if (int rc = open_transport(dev.kind, opts, watch, &lib); rc != kExitOk)
        return rc;
    if (watch.cancelled())
        return report_cancelled(watch, what);
    ResponseDeviceInfo info;
    std::memset(&info, 0, sizeof info);
    const int rc = lib.api().GetStatusFromSpecialPort(dev.id, &info);
    // Comes before the test of rc, because a cancelled call may also return an error, which would
    // then be reported as a scanner that does not answer.
    if (watch.cancelled())
        return report_cancelled(watch, what);
    if (rc != 0) {
        report("no status reply from " + device_text(dev));
        return kExitNoDevice;
    }
    std::printf("device         %s\n%s", device_text(dev).c_str(), status_text(info).c_str());
    return kExitOk;
}

int run_probe(std::uint32_t ip, const CommonOptions &opts, CancelWatch &watch)
{
    const std::string what = "probe of " + ipv4_text(ip);
    TransportLibrary lib;
    if (int rc = open_transport(DeviceKind::Net, opts, watch, &lib); rc != kExitOk)
        return rc;
    if (watch.cancelled())
        return report_cancelled(watch, what);
    // Three outcomes are told apart: below 0 the probe could not be sent, 1 means a scanner
    // answered, and any other value counts as no answer.
    const int rc = lib.api().TryConnetToip(ip, &accept_probe_reply);
    if (watch.cancelled())
        return report_cancelled(watch, what);
    if (rc < 0) {
        report("probe of " + ipv4_text(ip) + " failed: cannot send");
        return kExitFailed;
    }
    if (rc != 1) {
        report("no scanner answered at " + ipv4_text(ip));
        return kExitNoDevice;
    }
    std::printf("scanner at %s answered\n", ipv4_text(ip).c_str());
    return kExitOk;
}

} // namespace vk::vkscan
