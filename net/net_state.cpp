// The storage of the network library's process state (see net_state.h).
#include "net/net_state.h"

std::atomic<bool> g_bCancel{false};

namespace vk::net {

constinit LibraryState g_state;

} // namespace vk::net
