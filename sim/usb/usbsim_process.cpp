// Test process set-up: private /tmp in a private mount namespace, then a
// re-exec with the umockdev preload library.
#include "sim/usb/usbsim.h"

#include "sim/preload/preload_env.h"
#include "sim/private_tmp/private_tmp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace vk::usbsim {
namespace {

constexpr const char *kReadyVariable = "VK_USBSIM_READY";
constexpr const char *kPreload = "libumockdev-preload.so.0";

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "usbsim: %s: %s\n", what, std::strerror(errno));
    std::fflush(stderr);
    std::_Exit(2);
}

} // namespace

void prepare_process(int argc, char **argv)
{
    const char *ready = std::getenv(kReadyVariable);
    if (ready != nullptr && std::strcmp(ready, "1") == 0)
        return;
    // Listing the tests (test discovery) needs neither; it must work
    // wherever the build tree lives and whatever the process may do.
    if (vk::testing::only_listing_tests(argc, argv))
        return;

    vk::testing::private_tmp_or_exit(argc, argv, "usbsim");
    for (const std::string &entry : vk::preload::preload_environment({kPreload}, vk::preload::Place::First)) {
        const std::size_t eq = entry.find('=');
        ::setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
    }
    ::setenv(kReadyVariable, "1", 1);
    ::execv("/proc/self/exe", argv);
    fail("re-executing with the umockdev preload");
}

} // namespace vk::usbsim
