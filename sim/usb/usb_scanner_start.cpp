#include "sim/usb/usb_scanner_start.h"

#include <cstring>
#include <string>

#include "Common/internal/scanner_wire.h"
#include "sim/usb/usb_scan_feeder.h"
#include "sim/usb/usbsim.h"

namespace vk::usbsim {
namespace {

UsbScanFeeder *g_feeder = nullptr;

} // namespace

void start_usb_scanner(const char *model, std::uint8_t high_error, vk::simscan::SessionConfig session)
{
    UnitConfig config;
    config.device_id = std::string("MFG:QM;CMD:ESC;MDL:") + model + ";CLS:SCANNER;";
    Unit &unit = Simulator::get().add(config);

    unit.set_status_reply(vk::make_status_reply(high_error, model));

    g_feeder = new UsbScanFeeder(unit, std::move(session));
}

void stop_usb_scanner()
{
    if (g_feeder)
        g_feeder->stop();
}

} // namespace vk::usbsim
