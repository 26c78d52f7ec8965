// `vksim import` and `vksim export` (import_command.cpp, export_command.cpp).
#pragma once

#include "tools/vksim/vksim_options.h"

namespace vk::vksim {

// vksim import CAPTURE [-o SESSION] [--host A.B.C.D] [--device BUS.ADDR] ...
int run_import(const Options &o);
// vksim export SESSION -o FILE.pcapng
int run_export(const Options &o);

} // namespace vk::vksim
