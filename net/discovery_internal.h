// Declarations that discovery, the probe and the address-family lookup need
// while the library's public header is not in this tree yet (internal).
#pragma once

#include "Common/macro.h"
#include "Common/structure.h"

extern "C" {

VK_VISIBILITY_PUSH

typedef int (*Match_Fun)(const char *);

int Find_available_devices(Devices *pDevices);
int SearchIPv4Address(Devices *pDevices);
int TryConnetToip(unsigned int ip, Match_Fun match_fun);
int getIpType(const char *aIp);

VK_VISIBILITY_POP

} // extern "C"
