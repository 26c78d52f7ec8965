#include "usb_scanner_start.h"

#include <signal.h>

#include <cstring>
#include <string>

#include "signal_set.h"
#include "usb_scan_feeder.h"
#include "usbsim.h"

namespace vksim {
namespace {

UsbScanFeeder *g_feeder = nullptr;

} // namespace

void start_usb_scanner(const char *model, std::uint8_t high_error, simscan::SessionConfig session)
{
    // The testbed's and the feeder's threads start here, possibly before
    // the program's main() blocks its stop signals: block them now so those
    // threads never take a SIGINT meant for the program.
    const vkproc::BlockedSignals blocked({SIGINT, SIGTERM, SIGHUP});

    vk::usbsim::UnitConfig config;
    config.device_id = std::string("MFG:QM;CMD:ESC;MDL:") + model + ";CLS:SCANNER;";
    vk::usbsim::Unit &unit = vk::usbsim::Simulator::get().add(config);

    ResponseDeviceInfo reply;
    std::memset(&reply, 0, sizeof reply);
    std::memcpy(&reply.NetworkID, "NETC", 4);
    reply.ResponseFlag = 0x20;
    reply.HighErrorCode = high_error;
    std::strncpy(reply.szModelName, model, sizeof reply.szModelName - 1);
    reply.ModelNameLen = static_cast<std::uint8_t>(std::strlen(reply.szModelName));
    unit.set_status_reply(reply);

    g_feeder = new UsbScanFeeder(unit, std::move(session));
}

void stop_usb_scanner()
{
    if (g_feeder)
        g_feeder->stop();
}

} // namespace vksim
