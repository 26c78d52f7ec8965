// The session being recorded in this process, and where it goes.
//
// VKRECORD_OUT names the session file. The recorder checks at load that it
// can write there (and says on standard error why it records nothing when
// it cannot); the process that makes the first exchange takes the file
// (an exclusive lock, so a second recording process records nothing), and
// the session is written while that process runs: each exchange goes to
// the recorder's writer thread as it is made, and the end line follows
// when the process exits. Under `vksim record`
// (VKRECORD_EMPTIED: the file was emptied before the command started) a
// later process of the same command leaves a session already written alone. Nothing here changes
// what the program's calls return: every failure of the recorder only ends
// the recording.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "record/session/session.h"

namespace vk::recorder {

using vk::session::Exchange;
using vk::session::Session;

// False when nothing is being recorded (no VKRECORD_OUT, the file cannot be
// written, or another process records). Cheap: read before every call.
bool recording();

// Milliseconds since the recording started.
std::uint64_t now_ms();

// Runs fn with the session under the recorder's lock, taking the output
// file first when this is the first exchange; does nothing when not
// recording. The exchanges fn adds, and the header lines they change, go to
// the writer when fn returns. fn must not call interposed functions.
void with_session(const std::function<void(Session &)> &fn);

// Says why the recording stopped, once, on standard error.
void give_up(const std::string &why);

} // namespace vk::recorder
