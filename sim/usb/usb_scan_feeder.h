// The simulated USB scanner's side of the scan command set: commands come
// in through the unit's bulk-OUT handler, and a feeder thread queues the
// reply and image bytes for bulk IN at the job's rate, a little ahead of
// the host's reads. At the end of a job (or on STOP) a zero-length packet
// follows, so the host's drain before close ends at once. A scanner set to
// vanish is unplugged once the job's bytes up to that point are queued.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "sim/scan/scan_session.h"
#include "sim/usb/usbsim.h"

namespace vk::usbsim {

class UsbScanFeeder {
public:
    UsbScanFeeder(Unit &unit, vk::simscan::SessionConfig config);
    ~UsbScanFeeder() { stop(); }
    UsbScanFeeder(const UsbScanFeeder &) = delete;
    UsbScanFeeder &operator=(const UsbScanFeeder &) = delete;

    void stop();

private:
    void on_command(const Bytes &bytes);
    void run();

    Unit &unit_;
    std::mutex mu_;
    std::condition_variable cv_;
    vk::simscan::ScanSession session_;
    bool stopping_ = false;
    bool gone_ = false; // vanished: nothing more is queued
    std::thread thread_;
};

} // namespace vk::usbsim
