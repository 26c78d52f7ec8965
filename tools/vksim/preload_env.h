// The environment entries vksim gives a COMMAND into which it preloads a
// library (the USB simulation, the recorder, the USB replay).
#pragma once

#include <string>
#include <vector>

namespace vksim {

// path made absolute against the current folder (COMMAND may change it).
std::string absolute_path(const std::string &path);

// In a build with AddressSanitizer, the ASAN_OPTIONS entry that lets the
// preloaded libraries come before the sanitizer runtime (that is fine);
// nothing otherwise.
void add_sanitizer_preload_option(std::vector<std::string> *env);

} // namespace vksim
