// The environment of a process that gets libraries preloaded: vksim's
// COMMAND (the USB simulation, the recorder, the USB replay) and the USB
// tests' own process, which re-executes itself with umockdev's library.
#pragma once

#include <string>
#include <vector>

namespace vk::preload {

// Where new libraries go in LD_PRELOAD: the first one listed wins a symbol
// that several define.
enum class Place {
    First, // before what this process has preloaded already
    Last,  // after it (a simulation already preloaded keeps its place)
};

// The NAME=VALUE entries that preload libs (in order) into a process
// started from this one: LD_PRELOAD with this process's own entries kept,
// and in a build with AddressSanitizer the ASAN_OPTIONS that lets the
// preloaded libraries come before the sanitizer runtime (that is fine).
std::vector<std::string> preload_environment(const std::vector<std::string> &libs, Place place);

// path made absolute against the current folder (the process that reads
// it from its environment may change its folder).
std::string absolute_path(const std::string &path);

} // namespace vk::preload
