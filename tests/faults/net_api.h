// The network library's interface as the fault tests see it.
#pragma once

#if __has_include("net/velkor_net.h")
#include "net/velkor_net.h"
#else
#include "net/discovery_internal.h"
#endif

// The connection, transfer and status parts of the library are there.
#if __has_include("net/velkor_net.h")
#define VK_FAULTS_HAVE_NET_CORE 1
#endif
