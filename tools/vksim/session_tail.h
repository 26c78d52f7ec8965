// What `vksim record` says about the session it wrote: the file's last
// line tells how the recording ended, read without holding the session
// (a compressed one is decompressed as a stream).
#pragma once

#include <cstdint>
#include <string>

namespace vk::vksim {

// The last bytes (up to 256) of the session text in path, plain or zstd;
// false with *error when it cannot be read.
bool session_tail(const std::string &path, std::string *tail, std::string *error);

// The line after the recording about the session whose text ends in tail,
// in out, of that many bytes: "8 exchanges recorded into OUT (N bytes)",
// where the program died, or that it was cut short; "nothing was recorded
// into OUT" for an empty tail.
std::string session_ending(const std::string &tail, const std::string &out, std::uint64_t bytes);

} // namespace vk::vksim
