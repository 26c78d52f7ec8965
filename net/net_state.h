// The network library's process state, all of it in one place (internal).
//
// Exported (declared in velkor_net.h and defined in net_state.cpp). A host
// may read and even assign it, so the library always goes through the name:
//   g_bCancel   set by CancelDevice (from any thread), tested and cleared
//               by Read
// Hidden, in LibraryState below:
//   the registry of open connections (net_registry.h): nodes are added by
//   Open_device and removed by Close_device, looked up by Read, Write and
//   the drain. Each node's receive-queue hint is written and read by Read
//   alone.
// Fixed when the library is built and only read: the drain's silence
// (g_close_timeout, net_open_close.cpp) and Write's time budget
// (g_write_timeout, net_transfer.cpp). Discovery, the status query and the
// probe keep nothing between calls: their UDP sockets live for one call.
// Everything lives as long as the process and starts from its load value.
#pragma once

#include <utility>

#include "Common/internal/opened_list.h"
#include "Common/internal/unique_fd.h"
#include "net/velkor_net.h"

namespace vk::net {

// One open connection, owned by its node while it is registered.
// Descriptor 0 is never registered: a lookup result of 0 means "not open".
struct Opened_Device {
    Opened_Device() noexcept = default;
    Opened_Device(UniqueFd &&sd, unsigned int address) noexcept : socket_descriptor(std::move(sd)), ip(address) {}

    UniqueFd socket_descriptor;
    unsigned int ip = 0;
    // The kernel counted bytes left in the receive queue after the last
    // receive (TCP_INQ): the next Read receives at once instead of asking
    // poll first. Only a hint: a wrong one costs one receive that finds
    // nothing.
    bool more_queued = false;
    Opened_Device *next = nullptr;
};

using OpenedConnections = OpenedList<Opened_Device, unsigned int, &Opened_Device::ip>;

struct LibraryState {
    OpenedConnections opened; // net_registry.h, for Open_device and Close_device
};

extern LibraryState g_state;

} // namespace vk::net
