// `vksim usb` in a build without the USB simulation harness.
#include <cstdio>

#include "vksim_options.h"

namespace vksim {

int run_usb(const Options &o)
{
    std::fprintf(stderr, "vksim: this build has no USB simulation; not running %s\n",
                 o.command[0].c_str());
    return 1;
}

} // namespace vksim
