// Exit statuses of vkscan (also listed in tools/vkscan/README.md).
#pragma once

namespace vk::vkscan {

enum ExitCode : int {
    kExitOk = 0,
    kExitFailed = 1,       // the scanner or the transport failed mid-job
    kExitUsage = 2,        // bad command line: unknown option, bad address text, bad size
    kExitLibrary = 3,      // the transport library cannot be loaded or lacks a symbol
    kExitNoDevice = 4,     // no such scanner: not found, not answering, cannot be opened
    kExitOutput = 5,       // the image file cannot be written
    kExitCancelled = 130,  // stopped by SIGINT (143 for SIGTERM: 128 + signal)
};

} // namespace vk::vkscan
