// libvksim_usb_preload.so: loaded by `vksim usb` into COMMAND (after the
// umockdev preload library) so that the simulated USB scanner exists in the
// same process as libusb, before main() and so before any libusb context.
// It does nothing unless VKSIM_USB_MODEL is set.
//
// Environment (set by vksim): VKSIM_USB_MODEL (model text of the device ID),
// VKSIM_USB_RATE (bytes per second, 0: no limit), VKSIM_USB_HIGH_ERROR
// (HighErrorCode of the status reply).
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "usb_scan_feeder.h"
#include "usbsim.h"

namespace {

vksim::UsbScanFeeder *g_feeder = nullptr;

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
    // The testbed's and the feeder's threads start here, before the
    // program's main() can block its stop signals: block them now so those
    // threads never take a SIGINT meant for the program.
    sigset_t stop, old;
    sigemptyset(&stop);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stop, sig);
    pthread_sigmask(SIG_BLOCK, &stop, &old);

    vk::usbsim::UnitConfig config;
    config.device_id = std::string("MFG:QM;CMD:ESC;MDL:") + model + ";CLS:SCANNER;";
    vk::usbsim::Unit &unit = vk::usbsim::Simulator::get().add(config);

    ResponseDeviceInfo reply;
    std::memset(&reply, 0, sizeof reply);
    std::memcpy(&reply.NetworkID, "NETC", 4);
    reply.ResponseFlag = 0x20;
    reply.HighErrorCode = static_cast<std::uint8_t>(env_number("VKSIM_USB_HIGH_ERROR"));
    std::strncpy(reply.szModelName, model, sizeof reply.szModelName - 1);
    reply.ModelNameLen = static_cast<std::uint8_t>(std::strlen(reply.szModelName));
    unit.set_status_reply(reply);

    g_feeder = new vksim::UsbScanFeeder(unit, static_cast<std::uint32_t>(env_number("VKSIM_USB_RATE")));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

__attribute__((destructor)) void stop_simulated_scanner()
{
    if (g_feeder)
        g_feeder->stop();
}

} // namespace
