// The process's open descriptors by number, each with what it refers to
// (the /proc/self/fd link text), and a bounded wait for descriptors that
// another thread releases a moment after the code under test let go of
// them (the USB testbed's worker does so for a closed device).
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace vk::testing {

using DescriptorTable = std::map<int, std::string>;

DescriptorTable descriptor_table();

// Waits until every open descriptor is one of `allowed`: the same number
// referring to the same thing, as the per-test leak check judges them. A
// new descriptor that happens to reuse a number of `allowed` does not
// count as settled. True when so within `limit`.
bool wait_for_descriptors_within(const DescriptorTable &allowed, std::chrono::milliseconds limit);

} // namespace vk::testing
