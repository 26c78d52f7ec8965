// Test process set-up: private /tmp in a private mount namespace, then a
// re-exec with the umockdev preload library.
#include "usbsim.h"

#include "private_tmp.h"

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

void prepend_env(const char *name, const std::string &item, char separator)
{
    const char *old = std::getenv(name);
    std::string value = item;
    if (old != nullptr && *old != '\0')
        value += separator + std::string(old);
    ::setenv(name, value.c_str(), 1);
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
    prepend_env("LD_PRELOAD", kPreload, ':');
#if defined(__SANITIZE_ADDRESS__)
    // The preload library comes before the sanitizer runtime; that is fine.
    {
        const char *old = std::getenv("ASAN_OPTIONS");
        std::string value = old != nullptr ? std::string(old) + ":" : std::string();
        value += "verify_asan_link_order=0";
        ::setenv("ASAN_OPTIONS", value.c_str(), 1);
    }
#endif
    ::setenv(kReadyVariable, "1", 1);
    ::execv("/proc/self/exe", argv);
    fail("re-executing with the umockdev preload");
}

} // namespace vk::usbsim
