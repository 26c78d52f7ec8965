// The file `vksim record --out` names, made ready before COMMAND runs: a
// regular file is emptied (or made), a character device, FIFO or socket is
// left as it is and written in place, a link is followed. A folder, a block
// device or a path that cannot be written is refused.
#pragma once

#include <sys/types.h>

#include <string>

namespace vk::vksim {

// Why a file of this type cannot take a session; empty when it can.
std::string session_target_refusal(mode_t type);

// False with *reason (strerror text or session_target_refusal's) when path
// cannot take the session.
bool prepare_session_target(const std::string &path, std::string *reason);

} // namespace vk::vksim
