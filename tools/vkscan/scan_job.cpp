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
#include "cancel_watch.h"
#include "command_line.h"
#include "commands.h"
#include "exit_codes.h"
#include "output_file.h"
#include "png_file.h"
#include "progress_bar.h"
#include "scan_command.h"
#include "scan_reply.h"
#include "transport_session.h"

namespace vkscan {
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
    case simscan::kReplyBadCommand: return "unknown command";
    case simscan::kReplyBadSize: return "size out of range";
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
    OutputFile png, raw;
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

} // namespace

int run_scan(const DeviceAddress &dev, const CommonOptions &opts, const ScanOptions &scan, CancelWatch &watch)
{
    const std::string name = device_text(dev);
    const std::string before_start = "scan of " + name + " cancelled before it started";
    // Every output is checked and opened first: a bad path costs no scan.
    Outputs outputs;
    if (int rc = open_outputs(scan, watch, &outputs); rc != kExitOk)
        return rc;
    if (watch.cancelled()) {
        report(before_start);
        return 128 + watch.signal();
    }
    TransportLibrary lib;
    if (int rc = open_transport(dev.kind, opts, watch, &lib); rc != kExitOk)
        return rc;
    const TransportApi &api = lib.api();

    const std::uint64_t job_start = vk::now_ms();
    std::vector<Devices> devices(1);
    enumerate(lib, devices.data());
    const bool listed = find_entry(devices[0], dev) != nullptr;
    if (watch.cancelled()) {
        report(before_start);
        return 128 + watch.signal();
    }
    if (!listed && dev.kind == DeviceKind::Usb) {
        report("no scanner at " + name);
        return kExitNoDevice;
    }
    const bool opened = api.Open_device(dev.id, port_or_interface(dev, opts)) != OPEN_FAIL;
    if (watch.cancelled()) {
        if (opened)
            api.Close_device(dev.id, port_or_interface(dev, opts));
        report(before_start);
        return 128 + watch.signal();
    }
    if (!opened) {
        report("cannot open " + name + (listed ? "" : " (not found by discovery either)"));
        return kExitNoDevice;
    }

    const std::uint64_t image_len = simscan::image_bytes(scan.width, scan.height);
    if (dev.kind == DeviceKind::Usb)
        api.USB_SetDataTotalSize(static_cast<long>(simscan::kReplySize + image_len));

    int rc = kExitOk;
    std::uint8_t block[simscan::kCommandSize];
    simscan::encode_scan_command({scan.width, scan.height, scan.rate}, block);
    std::vector<std::uint8_t> image;
    std::uint64_t got = 0;
    const std::uint64_t transfer_start = vk::now_ms();
    ImageReader reader(api, dev, opts, watch);
    if (api.Write(dev.id, block, sizeof block) != static_cast<int>(sizeof block)) {
        report("cannot send the scan command to " + name + endpoint_hint(dev, opts, false));
        rc = kExitFailed;
    } else {
        std::uint8_t head[simscan::kReplySize] = {};
        simscan::ScanReply reply;
        const std::uint64_t head_len = reader.read(head, sizeof head, sizeof head, false);
        if (watch.cancelled()) {
        } else if (head_len != sizeof head || !simscan::decode_reply(head, sizeof head, &reply)) {
            report("no scan reply from " + name + endpoint_hint(dev, opts, true));
            rc = kExitFailed;
        } else if (reply.status != simscan::kReplyOk) {
            report(name + " refused the scan: " + reply_status_text(reply.status));
            rc = kExitFailed;
        } else if (reply.width != scan.width || reply.height != scan.height) {
            report(name + " answered with another size");
            rc = kExitFailed;
        } else {
            image.resize(image_len);
            got = reader.read(image.data(), image_len, scan.request, isatty(STDERR_FILENO) == 1);
            if (got != image_len && !watch.cancelled()) {
                report("read from " + name + " failed after " + std::to_string(got) + " of " +
                       std::to_string(image_len) + " bytes" + endpoint_hint(dev, opts, true));
                rc = kExitFailed;
            }
        }
    }
    const std::uint64_t transfer_ms = vk::now_ms() - transfer_start;

    if (watch.cancelled()) {
        // Tell the scanner to stop streaming, so that the drain of the close
        // ends soon instead of reading the rest of the image.
        simscan::encode_stop_command(block);
        api.Write(dev.id, block, sizeof block);
    }
    api.Close_device(dev.id, port_or_interface(dev, opts));
    const std::uint64_t job_ms = vk::now_ms() - job_start;

    // The last look: a stop signal after it finds the job done. The watcher
    // stays, so that a second one still ends a write that blocks (a FIFO
    // whose reader does not read).
    if (watch.cancelled()) {
        report("scan of " + name + " cancelled after " + std::to_string(got) + " of " +
               std::to_string(image_len) + " bytes");
        return 128 + watch.signal();
    }
    if (rc != kExitOk)
        return rc;
    if (int out = write_outputs(scan, image, &outputs); out != kExitOk)
        return out;
    const double secs = static_cast<double>(transfer_ms ? transfer_ms : 1) / 1000.0;
    // With an image on standard output, nothing else goes there.
    FILE *summary = outputs.png.to_stdout() || outputs.raw.to_stdout() ? stderr : stdout;
    std::fprintf(summary, "%s: %ux%u image, %llu bytes in %.3f s (%s/s), job %.3f s%s%s\n", name.c_str(),
                 scan.width, scan.height, static_cast<unsigned long long>(image_len), secs,
                 byte_text(static_cast<double>(image_len) / secs).c_str(), static_cast<double>(job_ms) / 1000.0,
                 scan.png.empty() ? "" : " -> ", scan.png.c_str());
    return kExitOk;
}

} // namespace vkscan
