// Test process set-up: private /tmp in a private mount namespace, then a
// re-exec with the umockdev preload library.
#include "usbsim.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace vk::usbsim {
namespace {

// Marks the environment of the second run, so that the set-up happens once.
constexpr const char *kReadyVariable = "VK_USBSIM_READY";
constexpr const char *kPreload = "libumockdev-preload.so.0";

// Reports errno, so it must follow the failed call directly. It ends the process without running
// exit handlers.
[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "usbsim: %s: %s\n", what, std::strerror(errno));
    std::fflush(stderr);
    std::_Exit(2);
}

bool write_file(const char *path, const std::string &text)
{
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The kernel wants an id map in a single write, so a short write counts as failure and is not
    // continued.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// A new mount namespace; without the privilege for that, a user namespace
// that maps our own ids first.
void enter_mount_namespace()
{
    if (::unshare(CLONE_NEWNS) == 0)
        return;
    // Only a lack of privilege leads to the user namespace; other errors end the process.
    if (errno != EPERM)
        fail("unshare(CLONE_NEWNS)");
    // Taken before the switch, because inside the new namespace the ids read as unmapped until the
    // maps are written.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        fail("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    // An unprivileged process may write its gid map only after setgroups is denied.
    write_file("/proc/self/setgroups", "deny");
    // The line "1000 1000 1" maps id 1000 to itself, for a range of one id.
    if (!write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
        !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
        fail("writing the id maps");
}

void private_tmp()
{
    enter_mount_namespace();
    // Must come before the tmpfs mount, which could otherwise spread to the namespace this process
    // came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail("making / private");
    if (::mount("vk-usbsim-tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        fail("mounting a private /tmp");
}

// Puts item in front of the old value: "a" before "b" with ':' gives "a:b". An unset or empty
// variable gets the item alone, with no trailing separator.
void prepend_env(const char *name, const std::string &item, char separator)
{
    const char *old = std::getenv(name);
    std::string value = item;
    if (old != nullptr && *old != '\0')
        value += separator + std::string(old);
    ::setenv(name, value.c_str(), 1);
}

} // namespace

// Call it before any thread is started, since a user namespace can be entered only by a
// single-threaded process. The first run does not return: it is replaced by the second, which
// returns at once.
void prepare_process(int /*argc*/, char **argv)
{
    const char *ready = std::getenv(kReadyVariable);
    if (ready != nullptr && std::strcmp(ready, "1") == 0)
        return;

    // The mount namespace survives the exec, whereas LD_PRELOAD is read only when a program
    // starts; hence the second run.
    private_tmp();
    prepend_env("LD_PRELOAD", kPreload, ':');
#if defined(__SANITIZE_ADDRESS__)
    // The preload library comes before the sanitizer runtime; that is fine.
    {
        const char *old = std::getenv("ASAN_OPTIONS");
        // Options that the caller has set are kept in front.
        std::string value = old != nullptr ? std::string(old) + ":" : std::string();
        value += "verify_asan_link_order=0";
        ::setenv("ASAN_OPTIONS", value.c_str(), 1);
    }
#endif
    ::setenv(kReadyVariable, "1", 1);
    ::execv("/proc/self/exe", argv);
    // Reached only when execv failed.
    fail("re-executing with the umockdev preload");
}

} // namespace vk::usbsim
