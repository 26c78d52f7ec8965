// Where vkscan looks for a transport library when no --lib is given.
#pragma once

#include <string>
#include <vector>

#include "device_address.h"

namespace vkscan {

// In order: the copy in the build tree this vkscan was built from (when it
// exists), the installed copy under the configured library folder (when it
// exists), then the bare file name for the dynamic loader's own search.
std::vector<std::string> library_candidates(DeviceKind kind);

} // namespace vkscan
