// Simulated USB scanners for tests, tools and benchmarks.
//
// The real libusb-1.0 talks to these units through umockdev's ioctl
// emulation: each unit is a device node /dev/bus/usb/BBB/DDD with sysfs
// attributes and descriptors in a umockdev testbed, and every usbfs ioctl
// libusb issues on it (claim, release, submit, reap, discard) is answered
// here. One simulator (one testbed) serves the whole process.
//
// Rules of use:
//  - call vk::usbsim::prepare_process() first thing in main() (the gtest
//    main in vk_usbsim_main does): it gives the process a private /tmp and
//    re-executes it with the umockdev preload library;
//  - add every unit before anything in the process creates a libusb
//    context: a context made earlier never sees the units;
//  - scripting and observation calls are thread-safe; the ioctls are served
//    on the testbed's own worker thread, where bulk-OUT handlers also run.
//
// Example:
//   auto &scanner = vk::usbsim::Simulator::get().add({.bus = 1, .address = 4});
//   scanner.on_bulk_out([](vk::usbsim::Unit &u, const vk::usbsim::Bytes &cmd) {
//       u.queue_in(answer_to(cmd));            // reply by bulk IN
//   });
//   scanner.queue_in(image, std::chrono::milliseconds(50)); // after a pause
//   ... libusb (or the transport library) talks to 001/004 ...
//   scanner.bulk_out(); scanner.control_requests(vk::kStatusSendType, vk::kStatusSendRequest);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/structure.h"

namespace vk::usbsim {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// What a unit looks like on the bus. Defaults: a scanner with the build's
// identifiers, bulk endpoints 0x81 (IN) and 0x02 (OUT) of 512 bytes.
struct UnitConfig {
    std::uint8_t bus = 1;
    std::uint8_t address = 2;
    std::uint16_t vendor = VK_USBSIM_VENDOR_ID;
    std::uint16_t product = VK_USBSIM_PRODUCT_ID;
    // Serial-number string; none: the device descriptor has no serial index.
    std::optional<std::string> serial = std::string("SN0001");
    // IEEE 1284 device-ID text, answered as 2-byte big-endian length + text;
    // none: the class request stalls.
    std::optional<std::string> device_id = std::string("MFG:QM;CMD:ESC;MDL:QM F410TKJv;CLS:SCANNER;");
    std::uint16_t packet_size = 512;
    std::uint8_t in_endpoint = 0x81;
    std::uint8_t out_endpoint = 0x02;
};

// One control request as the device saw it. data: the bytes the host sent
// (OUT) or the bytes the device answered (IN); empty when it stalled.
struct ControlRequest {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;
    Bytes data;
};

// How the unit answers the status send (vk::kStatusSendRequest, OUT).
enum class StatusSend { Accept, Stall, NoAnswer };
// How it answers the status fetch (vk::kStatusFetchRequest, IN): with the reply
// record carrying the time stamp of the last send (Echo), another time
// stamp (Stale), a stall, or not at all (the request runs into its
// time-out).
enum class StatusFetch { Echo, Stale, Stall, NoAnswer };

class Unit {
public:
    struct State;
    explicit Unit(std::unique_ptr<State> state);
    ~Unit();
    Unit(const Unit &) = delete;
    Unit &operator=(const Unit &) = delete;

    const UnitConfig &config() const;

    // --- bulk IN script, served in order ---------------------------------
    // Bytes the device sends. Each bulk-IN transfer takes up to its own
    // length from the head item; the rest stays at the head. An empty item
    // is a zero-length packet. delay: how long after the item reaches the
    // head of the queue it becomes available (meanwhile reads wait and can
    // time out: silence).
    void queue_in(Bytes data, milliseconds delay = milliseconds(0));
    // The next bulk-IN transfer receives these bytes but does not complete:
    // it runs into its time-out and hands them back as it is discarded
    // (LIBUSB_ERROR_TIMEOUT with a count), a packet cut short.
    void queue_partial(Bytes data, milliseconds delay = milliseconds(0));
    // The next bulk-IN transfer fails with a stall (LIBUSB_ERROR_PIPE).
    void queue_stall(milliseconds delay = milliseconds(0));
    // The unit vanishes: the pending transfer and every later request fail
    // as for an unplugged device (LIBUSB_ERROR_NO_DEVICE).
    void queue_vanish(milliseconds delay = milliseconds(0));
    // Bytes queued and not yet taken by a bulk-IN transfer.
    std::size_t in_bytes_pending() const;

    // --- bulk OUT --------------------------------------------------------
    // Called (on the testbed thread, without the unit's lock) with the bytes
    // of every bulk-OUT transfer, after they were recorded. A handler may
    // queue bulk-IN data on the unit, e.g. to answer a command.
    void on_bulk_out(std::function<void(Unit &, const Bytes &)> handler);
    // All bulk-OUT bytes received, in order.
    Bytes bulk_out() const;
    // Each bulk-OUT transfer takes at most this many bytes and completes
    // successfully with that count (0: a unit that takes nothing); -1: all.
    void limit_bulk_out(long bytes_per_transfer);
    // After `transfers` more bulk-OUT transfers as usual, the next one takes
    // at most `bytes` and then fails with a stall (LIBUSB_ERROR_PIPE),
    // reporting them as transferred.
    void fail_bulk_out(int transfers, long bytes);

    // --- status over vendor control requests -------------------------------
    // The 80-byte reply record; dwTimestamp is replaced as the fetch mode says.
    void set_status_reply(const ResponseDeviceInfo &reply);
    // stale_first: number of fetches answered Stale before the mode applies.
    void set_status_behaviour(StatusSend send, StatusFetch fetch, int stale_first = 0);

    // Changes the serial string served from now on (a swapped unit).
    void set_serial(std::optional<std::string> serial);

    // --- observation -------------------------------------------------------
    std::vector<ControlRequest> control_requests() const;
    // Control requests with the given bmRequestType and bRequest.
    std::vector<ControlRequest> control_requests(std::uint8_t bmRequestType, std::uint8_t bRequest) const;
    std::size_t bulk_in_submitted() const; // bulk-IN transfers the host started
    std::vector<unsigned> claimed_interfaces() const; // currently claimed
    int claims() const;                    // successful claims so far
    int releases() const;                  // releases so far
    int open_handles() const;              // device-node clients still alive
    int opens() const;                     // device-node clients seen so far
    // Waits (bounded) until no client of the node is alive; true when so.
    bool wait_closed(milliseconds limit = milliseconds(2000)) const;

private:
    std::unique_ptr<State> state_;
};

class Simulator {
public:
    // The process's simulator; the testbed is created on first use.
    static Simulator &get();
    // Adds a unit (device node, sysfs record, ioctl handler). Must run
    // before any libusb context exists in the process. The reference stays
    // valid for the life of the process.
    Unit &add(const UnitConfig &config);
    // Adds a device of other identifiers (never a scanner): vendor/product.
    Unit &add_foreign(std::uint8_t bus, std::uint8_t address, std::uint16_t vendor, std::uint16_t product);

private:
    Simulator();
    struct Impl;
    Impl *impl_;
};

// Test process set-up, to be called first in main() while the process is
// single-threaded: enters a private mount namespace with a private tmpfs on
// /tmp (so /tmp/saneraw and umockdev's folders vanish with the process and
// parallel tests never share them; the source and build trees stay
// reachable, see private_tmp.h), then re-executes the program with
// LD_PRELOAD=libumockdev-preload.so.0 (with verify_asan_link_order=0 under
// AddressSanitizer). Returns in the re-executed process; exits with status
// 1 and the cause when the private /tmp cannot be made. Does nothing when
// gtest is only asked to list the tests.
void prepare_process(int argc, char **argv);

} // namespace vk::usbsim
