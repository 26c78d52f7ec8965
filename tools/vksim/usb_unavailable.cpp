// `vksim usb` in a build without the USB simulation harness.
#include "exit_codes.h"
#include "report.h"
#include "vksim_options.h"

namespace vksim {

int run_usb(const Options &o)
{
    return fail(kExitFailed, "this build has no USB simulation; not running " + o.command[0]);
}

} // namespace vksim
