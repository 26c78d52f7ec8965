// Where vkscan looks for a transport library when no --lib is given.
#pragma once

#include <string>
#include <vector>

#include "tools/vkscan/device_address.h"

namespace vk::vkscan {

// In order: when vkscan runs from the build tree it was built in, that
// tree's library; otherwise the library installed beside it (its own
// folder's ../lib, as the install lays them out); then the bare file name
// for the dynamic loader's own search. A vkscan installed elsewhere never
// takes a build tree's library, wherever it was built.
std::vector<std::string> library_candidates(DeviceKind kind, const std::string &exe_folder);

} // namespace vk::vkscan
