// Judges the 8 bytes that TryConnetToip received from a probed address.
#pragma once

namespace vk::vkscan {

// 1 when the bytes are the start of a scanner's status reply (the reply
// flag at its offset), 0 otherwise. Has the callback type of the probe.
int accept_probe_reply(const char *reply);

} // namespace vk::vkscan
