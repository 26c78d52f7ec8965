// `vkscan scan`: one whole scan job in the host's call order.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Common/internal/clock.h"
#include "Common/internal/scanner_wire.h"
#include "tools/vkscan/cancel_watch.h"
#include "tools/vkscan/command_line.h"
#include "tools/vkscan/commands.h"
#include "tools/vkscan/exit_codes.h"
#include "tools/output/output_file.h"
#include "tools/vkscan/png_file.h"
#include "tools/vkscan/progress_bar.h"
#include "sim/scan/scan_command.h"
#include "sim/scan/scan_reply.h"
#include "tools/vkscan/transport_session.h"

namespace vk::vkscan {
namespace {

// Reads exactly len bytes in requests of at most `request` bytes. Returns
// the bytes read; stops early on a failed Read or a cancel.
class ImageReader {
public:
    ImageReader(const TransportApi &api, const DeviceAddress &dev, const CommonOptions &opts, CancelWatch &watch)
        : api_(api), dev_(dev), opts_(opts), watch_(watch) {}

    std::uint64_t read(std::uint8_t *out, std::uint64_t len, std::uint32_t request, bool progress)
    {
        const std::uint64_t start = vk::now_ms();
        std::uint64_t done = 0, shown_at = 0;
        bool drawn = false;
        while (done < len && !watch_.cancelled()) {
            const auto ask = static_cast<unsigned>(std::min<std::uint64_t>(request, len - done));
            const int got = api_.Read(dev_.id, out + done, ask, true, opts_.timeout_ms);
            if (got <= 0)
                break;
            done += static_cast<unsigned>(got);
            if (progress && (vk::now_ms() - shown_at >= 100 || done == len)) {
                shown_at = vk::now_ms();
                // Clear to the end of the line: a shorter line leaves nothing stale.
                const std::string line = progress_line(done, len, shown_at - start);
                drawn |= watch_.draw_unless_cancelled([&] { std::fprintf(stderr, "\r%s\033[K", line.c_str()); });
            }
        }
        // The line stays open after a redraw, unless the watcher ended it after a ^C.
        if (drawn && !watch_.ended_line())
            std::fputc('\n', stderr);
        return done;
    }

private:
    const TransportApi &api_;
    const DeviceAddress &dev_;
    const CommonOptions &opts_;
    CancelWatch &watch_;
};

unsigned port_or_interface(const DeviceAddress &dev, const CommonOptions &opts)
{
    return dev.kind == DeviceKind::Net ? unsigned{vk::kScannerPort} : opts.interface;
}

const char *reply_status_text(std::uint32_t status)
{
    switch (status) {
    case vk::simscan::kReplyBadCommand: return "unknown command";
    case vk::simscan::kReplyBadSize: return "size out of range";
    default: return "error";
    }
}

// A USB job that gets no answer with endpoints other than the scanner's
// usual ones: the likely cause, said with the failure.
std::string endpoint_hint(const DeviceAddress &dev, const CommonOptions &opts, bool in)
{
    const CommonOptions usual;
    const int given = in ? opts.ep_in : opts.ep_out;
    const int normal = in ? usual.ep_in : usual.ep_out;
    if (dev.kind != DeviceKind::Usb || given == normal)
        return "";
    char text[128];
    std::snprintf(text, sizeof text, " (%s 0x%02x: is that the scanner's bulk %s endpoint? Its usual one is 0x%02x)",
                  in ? "--ep-in" : "--ep-out", given, in ? "IN" : "OUT", normal);
    return text;
}

// The scan's output files, opened before anything is sent.
struct Outputs {
    vk::output::OutputFile png, raw;
};

int open_outputs(const ScanOptions &scan, const CancelWatch &watch, Outputs *out)
{
    const auto stopped = [&watch] { return watch.cancelled(); };
    std::string error;
    if (!scan.png.empty() && !out->png.open(scan.png, stopped, &error) && !watch.cancelled()) {
        report("cannot write " + scan.png + ": " + error);
        return kExitOutput;
    }
    if (!scan.raw.empty() && !watch.cancelled() && !out->raw.open(scan.raw, stopped, &error) &&
        !watch.cancelled()) {
        report("cannot write " + scan.raw + ": " + error);
        return kExitOutput;
    }
    if (out->png.to_stdout() && out->raw.to_stdout()) {
        report("-o and --raw both name standard output" + see_help("scan"));
        return kExitUsage;
    }
    return kExitOk;
}

int write_outputs(const ScanOptions &scan, const std::vector<std::uint8_t> &image, Outputs *out)
{
    std::string error;
    if (!scan.png.empty() && (!write_png_rgb(out->png.stream(), scan.width, scan.height, image.data(), &error) ||
                              !out->png.commit(&error))) {
        report("cannot write " + scan.png + ": " + error);
        return kExitOutput;
    }
    if (!scan.raw.empty()) {
        const bool written = std::fwrite(image.data(), 1, image.size(), out->raw.stream()) == image.size();
        if (!written)
            error = std::strerror(errno);
        if (!written || !out->raw.commit(&error)) {
            report("cannot write " + scan.raw + ": " + error);
            return kExitOutput;
        }
    }
    return kExitOk;
}

// A stop signal before the scan started: reported, and its exit status.
int cancelled_before_start(const std::string &name, const CancelWatch &watch)
{
    report("scan of " + name + " cancelled before it started");
    return 128 + watch.signal();
}

// Lists the devices and opens the scanner at dev. kExitOk with the scanner
// open; otherwise the exit status, reported, with the scanner closed.
int open_scanner(const TransportLibrary &lib, const DeviceAddress &dev, const CommonOptions &opts,
                 const CancelWatch &watch)
{
    const TransportApi &api = lib.api();
    const std::string name = device_text(dev);
    std::vector<Devices> devices(1);
    enumerate(lib, devices.data());
    const bool listed = find_entry(devices[0], dev) != nullptr;
    if (watch.cancelled())
        return cancelled_before_start(name, watch);
    if (!listed && dev.kind == DeviceKind::Usb) {
        report("no scanner at " + name);
        return kExitNoDevice;
    }
    const bool opened = api.Open_device(dev.id, port_or_interface(dev, opts)) != OPEN_FAIL;
    if (watch.cancelled()) {
        if (opened)
            api.Close_device(dev.id, port_or_interface(dev, opts));
        return cancelled_before_start(name, watch);
    }
    if (!opened) {
        report("cannot open " + name + (listed ? "" : " (not found by discovery either)"));
        return kExitNoDevice;
    }
    return kExitOk;
}

// What the transfer of one scan brought: its exit status so far, the image
// and how many of the image's bytes arrived.
struct Transfer {
    int rc = kExitOk;
    std::vector<std::uint8_t> image;
    std::uint64_t got = 0;
};

// Sends the scan command, checks the scanner's reply and reads the image of
// image_len bytes. A failure is reported; a cancel ends it quietly.
Transfer transfer_image(const TransportApi &api, const DeviceAddress &dev, const CommonOptions &opts,
                        const ScanOptions &scan, CancelWatch &watch, std::uint64_t image_len)
{
    const std::string name = device_text(dev);
    Transfer t;
    std::uint8_t block[vk::simscan::kCommandSize];
    vk::simscan::encode_scan_command({scan.width, scan.height, scan.rate}, block);
    ImageReader reader(api, dev, opts, watch);
    if (api.Write(dev.id, block, sizeof block) != static_cast<int>(sizeof block)) {
        report("cannot send the scan command to " + name + endpoint_hint(dev, opts, false));
        t.rc = kExitFailed;
        return t;
    }
    std::uint8_t head[vk::simscan::kReplySize] = {};
    vk::simscan::ScanReply reply;
    const std::uint64_t head_len = reader.read(head, sizeof head, sizeof head, false);
    if (watch.cancelled()) {
    } else if (head_len != sizeof head || !vk::simscan::decode_reply(head, sizeof head, &reply)) {
        report("no scan reply from " + name + endpoint_hint(dev, opts, true));
        t.rc = kExitFailed;
    } else if (reply.status != vk::simscan::kReplyOk) {
        report(name + " refused the scan: " + reply_status_text(reply.status));
        t.rc = kExitFailed;
    } else if (reply.width != scan.width || reply.height != scan.height) {
        report(name + " answered with another size");
        t.rc = kExitFailed;
    } else {
        t.image.resize(image_len);
        t.got = reader.read(t.image.data(), image_len, scan.request, isatty(STDERR_FILENO) == 1);
        if (t.got != image_len && !watch.cancelled()) {
            report("read from " + name + " failed after " + std::to_string(t.got) + " of " +
                   std::to_string(image_len) + " bytes" + endpoint_hint(dev, opts, true));
            t.rc = kExitFailed;
        }
    }
    return t;
}

// The closing line of a scan: size, transfer rate and job time, on
// standard error when an image goes to standard output.
void print_summary(const std::string &name, const ScanOptions &scan, const Outputs &outputs, std::uint64_t image_len,
                   std::uint64_t transfer_ms, std::uint64_t job_ms)
{
    const double secs = static_cast<double>(transfer_ms ? transfer_ms : 1) / 1000.0;
    // With an image on standard output, nothing else goes there.
    FILE *summary = outputs.png.to_stdout() || outputs.raw.to_stdout() ? stderr : stdout;
    std::fprintf(summary, "%s: %ux%u image, %llu bytes in %.3f s (%s/s), job %.3f s%s%s\n", name.c_str(),
                 scan.width, scan.height, static_cast<unsigned long long>(image_len), secs,
                 byte_text(static_cast<double>(image_len) / secs).c_str(), static_cast<double>(job_ms) / 1000.0,
                 scan.png.empty() ? "" : " -> ", scan.png.c_str());
}

} // namespace

int run_scan(const DeviceAddress &dev, const CommonOptions &opts, const ScanOptions &scan, CancelWatch &watch)
{
    const std::string name = device_text(dev);
    // Every output is checked and opened first: a bad path costs no scan.
    Outputs outputs;
    if (int rc = open_outputs(scan, watch, &outputs); rc != kExitOk)
        return rc;
    if (watch.cancelled())
        return cancelled_before_start(name, watch);
    TransportLibrary lib;
    if (int rc = open_transport(dev.kind, opts, watch, &lib); rc != kExitOk)
        return rc;
    const TransportApi &api = lib.api();

    const std::uint64_t job_start = vk::now_ms();
    if (int rc = open_scanner(lib, dev, opts, watch); rc != kExitOk)
        return rc;

    const std::uint64_t image_len = vk::simscan::image_bytes(scan.width, scan.height);
    if (dev.kind == DeviceKind::Usb)
        api.USB_SetDataTotalSize(static_cast<long>(vk::simscan::kReplySize + image_len));
    const std::uint64_t transfer_start = vk::now_ms();
    const Transfer transfer = transfer_image(api, dev, opts, scan, watch, image_len);
    const std::uint64_t transfer_ms = vk::now_ms() - transfer_start;

    if (watch.cancelled()) {
        // Tell the scanner to stop streaming, so that the drain of the close
        // ends soon instead of reading the rest of the image.
        std::uint8_t block[vk::simscan::kCommandSize];
        vk::simscan::encode_stop_command(block);
        api.Write(dev.id, block, sizeof block);
    }
    api.Close_device(dev.id, port_or_interface(dev, opts));
    const std::uint64_t job_ms = vk::now_ms() - job_start;

    // The last look: a stop signal after it finds the job done. The watcher
    // stays, so that a second one still ends a write that blocks (a FIFO
    // whose reader does not read).
    if (watch.cancelled()) {
        report("scan of " + name + " cancelled after " + std::to_string(transfer.got) + " of " +
               std::to_string(image_len) + " bytes");
        return 128 + watch.signal();
    }
    if (transfer.rc != kExitOk)
        return transfer.rc;
    if (int out = write_outputs(scan, transfer.image, &outputs); out != kExitOk)
        return out;
    print_summary(name, scan, outputs, image_len, transfer_ms, job_ms);
    return kExitOk;
}

} // namespace vk::vkscan
