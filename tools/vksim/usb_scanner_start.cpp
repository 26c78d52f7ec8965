#include "tools/vksim/usb_scanner_start.h"

#include <signal.h>

#include <cstring>
#include <string>

#include "Common/internal/scanner_wire.h"
#include "tools/process/signal_set.h"
#include "tools/vksim/usb_scan_feeder.h"
#include "sim/usb/usbsim.h"

namespace vk::vksim {
namespace {

UsbScanFeeder *g_feeder = nullptr;

} // namespace

void start_usb_scanner(const char *model, std::uint8_t high_error, vk::simscan::SessionConfig session)
{
    // The testbed's and the feeder's threads start here, possibly before
    // the program's main() blocks its stop signals: block them now so those
    // threads never take a SIGINT meant for the program.
    const vk::proc::BlockedSignals blocked({SIGINT, SIGTERM, SIGHUP});

    vk::usbsim::UnitConfig config;
    config.device_id = std::string("MFG:QM;CMD:ESC;MDL:") + model + ";CLS:SCANNER;";
    vk::usbsim::Unit &unit = vk::usbsim::Simulator::get().add(config);

    unit.set_status_reply(vk::make_status_reply(high_error, model));

    g_feeder = new UsbScanFeeder(unit, std::move(session));
}

void stop_usb_scanner()
{
    if (g_feeder)
        g_feeder->stop();
}

} // namespace vk::vksim
