// libvksim_usb_preload.so: loaded by `vksim usb` into COMMAND (after the
// umockdev preload library) so that the simulated USB scanner exists in the
// same process as libusb, before main() and so before any libusb context.
// It does nothing unless VKSIM_USB_MODEL is set.
//
// The scanner itself lives in libvksim_usb_scanner.so, a dependency of this
// library: the loader runs all of that library's static initialisers (the
// harness's included) before the constructor below.
//
// Environment (set by vksim): VKSIM_USB_MODEL (model text of the device ID),
// VKSIM_USB_RATE (bytes per second, 0: no limit), VKSIM_USB_HIGH_ERROR
// (HighErrorCode of the status reply), VKSIM_USB_PAGES (pages in the
// document feeder; unset: no feeder), VKSIM_USB_JAM (the feeder page that
// jams), VKSIM_USB_VANISH_AFTER (image bytes of a job after which the
// scanner is unplugged; unset: never), VKSIM_USB_NOISE (the seed of the
// noise image; unset: the chart).
#include <signal.h>

#include <cstdlib>
#include <memory>

#include "sim/usb/usb_scanner_start.h"
#include "tools/process/signal_set.h"

namespace {

unsigned long env_number(const char *name)
{
    const char *v = std::getenv(name);
    return v ? std::strtoul(v, nullptr, 0) : 0;
}

__attribute__((constructor)) void start_simulated_scanner()
{
    const char *model = std::getenv("VKSIM_USB_MODEL");
    if (!model)
        return;
    vk::simscan::SessionConfig config;
    config.default_rate = static_cast<std::uint32_t>(env_number("VKSIM_USB_RATE"));
    vk::simscan::FeederConfig feeder;
    feeder.present = std::getenv("VKSIM_USB_PAGES") != nullptr;
    feeder.pages = static_cast<std::uint32_t>(env_number("VKSIM_USB_PAGES"));
    feeder.jam_page = static_cast<std::uint32_t>(env_number("VKSIM_USB_JAM"));
    config.scanner = std::make_shared<vk::simscan::ScannerState>(feeder);
    if (const char *v = std::getenv("VKSIM_USB_VANISH_AFTER"))
        config.vanish_after = std::strtoull(v, nullptr, 0);
    if (const char *noise = std::getenv("VKSIM_USB_NOISE"))
        config.image = {true, std::strtoull(noise, nullptr, 10)};
    // The testbed's and the feeder's threads start here, possibly before
    // the program's main() blocks its stop signals: block them now so those
    // threads never take a SIGINT meant for the program.
    const vk::proc::BlockedSignals blocked({SIGINT, SIGTERM, SIGHUP});
    vk::usbsim::start_usb_scanner(model, static_cast<std::uint8_t>(env_number("VKSIM_USB_HIGH_ERROR")),
                             std::move(config));
}

__attribute__((destructor)) void stop_simulated_scanner()
{
    vk::usbsim::stop_usb_scanner();
}

} // namespace
