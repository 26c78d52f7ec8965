// libvksim_usb_replay_preload.so: loaded by `vksim replay` into COMMAND
// (after the umockdev preload library) so that the recorded USB scanners
// exist in the same process as libusb, before main() and so before any
// libusb context. It does nothing unless VKSIM_REPLAY_SESSION is set. The
// replay itself lives in libvksim_usb_replayer.so, a dependency, so that the
// harness's static objects are initialised before the constructor below.
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "record/replay/usb_report.h"
#include "sim/usb/recorded_unit.h"
#include "tools/process/signal_set.h"
#include "tools/vksim/report.h"

namespace {

__attribute__((constructor)) void start_recorded_scanners()
{
    const char *session = std::getenv(vk::replay::kReplaySessionEnv);
    const char *report = std::getenv(vk::replay::kReplayReportEnv);
    if (!session || !report)
        return;
    const char *loose = std::getenv(vk::replay::kReplayLooseEnv);
    // The testbed's thread must not take the signals meant for the program.
    const vk::proc::BlockedSignals blocked({SIGINT, SIGTERM, SIGHUP});
    std::string error;
    const char *name = std::getenv(vk::replay::kReplayNameEnv);
    // Nothing may leave this constructor: the program is not ours.
    try {
        if (!vk::usbsim::start_usb_replay(session, name ? name : session, loose && std::string(loose) == "1", report,
                                          &error))
            vk::vksim::report(error, "replay");
    } catch (const std::exception &e) {
        vk::vksim::report(std::string("the recorded scanners cannot start: ") + e.what(), "replay");
    }
}

__attribute__((destructor)) void finish_recorded_scanners()
{
    vk::usbsim::finish_usb_replay();
}

} // namespace
