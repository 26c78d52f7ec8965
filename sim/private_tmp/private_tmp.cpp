#include "sim/private_tmp/private_tmp.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Common/internal/unique_fd.h"

namespace vk::testing {
namespace {

std::string cause(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

bool write_file(const char *path, const std::string &text)
{
    const UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
    if (!fd)
        return false;
    return ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// A mount namespace of our own; without the privilege for that, a user
// namespace that maps our own ids first (so files keep their owner).
std::string enter_mount_namespace()
{
    if (::unshare(CLONE_NEWNS) == 0)
        return "";
    if (errno != EPERM)
        return cause("unshare(CLONE_NEWNS)");
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return cause("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    write_file("/proc/self/setgroups", "deny");
    if (!write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
        !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
        return cause("writing the id maps of the user namespace");
    return "";
}

bool under_tmp(const std::string &path)
{
    return path.rfind("/tmp/", 0) == 0;
}

bool inside(const std::string &path, const std::string &folder)
{
    return path == folder || path.rfind(folder + "/", 0) == 0;
}

// The folders of keep that lie under /tmp, resolved, outermost only.
std::vector<std::string> folders_to_bind(const std::vector<std::string> &keep)
{
    std::vector<std::string> resolved;
    for (const std::string &k : keep) {
        char real[PATH_MAX];
        if (::realpath(k.c_str(), real) != nullptr && under_tmp(real))
            resolved.emplace_back(real);
    }
    std::vector<std::string> out;
    for (const std::string &r : resolved) {
        bool covered = false;
        for (const std::string &other : resolved)
            covered = covered || (other != r && inside(r, other));
        for (const std::string &o : out)
            covered = covered || o == r;
        if (!covered)
            out.push_back(r);
    }
    return out;
}

std::string make_folders(const std::string &path)
{
    for (std::size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return cause("creating " + part + " in the private /tmp");
        if (slash == std::string::npos)
            return "";
    }
}

} // namespace

std::vector<std::string> build_trees() { return {VK_SOURCE_TREE, VK_BUILD_TREE}; }

std::string make_private_tmp(const std::vector<std::string> &keep)
{
    if (std::string why = enter_mount_namespace(); !why.empty())
        return why;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return cause("making the mounts private");

    const std::vector<std::string> folders = folders_to_bind(keep);
    // Held until the folders are bound back; closed on every return.
    std::vector<UniqueFd> fds;
    for (const std::string &f : folders) {
        UniqueFd fd(::open(f.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!fd)
            return cause("opening " + f);
        fds.push_back(std::move(fd));
    }
    if (::mount("vk-private-tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return cause("mounting a tmpfs on /tmp");
    for (std::size_t i = 0; i < folders.size(); ++i) {
        std::string why = make_folders(folders[i]);
        const std::string source = "/proc/self/fd/" + std::to_string(fds[i].get());
        if (why.empty() && ::mount(source.c_str(), folders[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            why = cause("binding " + folders[i] + " back into the private /tmp");
        if (!why.empty())
            return why;
    }
    return "";
}

bool only_listing_tests(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0)
            return true;
    return false;
}

void private_tmp_or_exit(int argc, char **argv, const char *who)
{
    if (only_listing_tests(argc, argv))
        return;
    const std::string why = make_private_tmp(build_trees());
    if (why.empty())
        return;
    std::fprintf(stderr, "%s: cannot set up the test process's private /tmp: %s\n", who, why.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

} // namespace vk::testing
