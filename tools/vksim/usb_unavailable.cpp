// `vksim usb` in a build without the USB simulation harness.
#include "tools/vksim/exit_codes.h"
#include "tools/vksim/report.h"
#include "tools/vksim/vksim_options.h"

namespace vk::vksim {

int run_usb(const Options &o)
{
    return fail(kExitFailed, "this build has no USB simulation; not running " + o.command[0]);
}

} // namespace vk::vksim
