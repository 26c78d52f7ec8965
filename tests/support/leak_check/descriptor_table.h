// The process's open descriptors by number, each with the open file it
// refers to, and a bounded wait for descriptors that another thread
// releases a moment after the code under test let go of them (the USB
// testbed's worker does so for a closed device).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>

namespace vk::testing {

// What a descriptor refers to: the open file's device and inode (a file,
// socket, pipe or anonymous inode alike), plus its /proc/self/fd link text
// for messages. The link text alone is no identity: a log file that another
// process replaces turns "(deleted)" while it is still the same open file.
struct OpenDescriptor {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string target;

    bool same_file(const OpenDescriptor &other) const { return dev == other.dev && ino == other.ino; }
};

using DescriptorTable = std::map<int, OpenDescriptor>;

DescriptorTable descriptor_table();

// The descriptors of `now` that were not open in `before`: a number open
// before on the same file is the same descriptor; one that now refers to
// another file is new.
DescriptorTable opened_since(const DescriptorTable &before, const DescriptorTable &now);

// Waits until no descriptor is open that `allowed` lacks (opened_since, as
// the per-test leak check judges them). True when so within `limit`.
bool wait_for_descriptors_within(const DescriptorTable &allowed, std::chrono::milliseconds limit);

} // namespace vk::testing
