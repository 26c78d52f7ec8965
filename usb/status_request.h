// The 12-byte status request record (internal; a plain function).
#pragma once

#include "Common/structure.h"

// "NETC", flag 0x10, three zero bytes and the low 32 bits of tick.
RequestDeviceInfo build_status_request(unsigned long tick);
