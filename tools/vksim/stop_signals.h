// The stop signals (SIGINT, SIGTERM, SIGHUP) that vksim blocks in main to
// pass them on to COMMAND, seen by the modes that run no COMMAND or have
// not started it yet.
#pragma once

namespace vk::vksim {

// The stop signal waiting for vksim, 0 when none is.
int pending_stop();

// Lets the stop signals end vksim as they would any program (import and
// export, whose unfinished output vanishes with it).
void unblock_stops();

} // namespace vk::vksim
