// Where a tool runs from, for finding what was installed (or built) beside it.
#pragma once

#include <string>

namespace vk::cli {

// path with every symbolic link resolved; "" when it does not exist.
std::string real_path(const std::string &path);

// The folder of the running program, links resolved ("" if unknown).
std::string program_folder();

} // namespace vk::cli
