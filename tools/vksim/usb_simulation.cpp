// `vksim usb`: runs COMMAND with the umockdev preload library and the
// simulated scanner's preload library, which makes the scanner appear to
// libusb inside COMMAND's own process (umockdev serves a process's own
// device nodes only). COMMAND also gets a private network namespace with
// only "lo", so that whatever network calls it makes (a `vkscan list`
// also runs network discovery) stay off the machine's own network.
#include <string>
#include <vector>

#include "tools/vksim/child_process.h"
#include "tools/vksim/exit_codes.h"
#include "sim/net/namespaces.h"
#include "sim/preload/preload_env.h"
#include "tools/vksim/report.h"
#include "tools/vksim/usb_libraries.h"
#include "tools/vksim/vksim_options.h"

namespace vk::vksim {

int run_usb(const Options &o)
{
    std::string why;
    if (!vk::netsim::isolate_process(&why))
        return fail(kExitFailed, "cannot make private network namespaces: " + why + "; not running " + o.command[0]);
    const std::string model = o.sim.models.empty() ? "QM F410TKJv" : o.sim.models.front();
    std::vector<std::string> env =
        vk::preload::preload_environment({"libumockdev-preload.so.0", usb_scanner_preload()}, vk::preload::Place::First);
    env.push_back("VKSIM_USB_MODEL=" + model);
    env.push_back("VKSIM_USB_RATE=" + std::to_string(o.sim.rate));
    env.push_back("VKSIM_USB_HIGH_ERROR=" + std::to_string(o.sim.high_error));
    if (o.sim.feeder.present)
        env.push_back("VKSIM_USB_PAGES=" + std::to_string(o.sim.feeder.pages));
    if (o.sim.feeder.jam_page)
        env.push_back("VKSIM_USB_JAM=" + std::to_string(o.sim.feeder.jam_page));
    if (o.sim.vanish_after != vk::simscan::kNeverVanish)
        env.push_back("VKSIM_USB_VANISH_AFTER=" + std::to_string(o.sim.vanish_after));
    if (o.sim.image.noise)
        env.push_back("VKSIM_USB_NOISE=" + std::to_string(o.sim.image.seed));
    if (!o.quiet)
        report("simulated USB scanner " + model + " at usb:2 (bus 1)");
    std::string error;
    const int rc = run_command(o.command, env, &error);
    return rc < 0 ? fail(kExitFailed, error) : rc;
}

} // namespace vk::vksim
