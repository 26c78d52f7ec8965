// The network library's interface as the fault tests see it.
#pragma once

#include "net/velkor_net.h"
