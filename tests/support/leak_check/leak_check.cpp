#include "leak_check.h"

#include <dirent.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace vk::testing {
namespace {

// What a descriptor refers to: the open file's device and inode (a file,
// socket, pipe or anonymous inode alike), plus its path text for messages.
// The path text alone is no identity: a log file that another process
// replaces turns "(deleted)" while it is still the same open file.
struct FdIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string target;

    bool same_file(const FdIdentity &o) const { return dev == o.dev && ino == o.ino; }
};

using FdTable = std::map<int, FdIdentity>;

FdTable open_fds()
{
    FdTable fds;
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    const int own = ::dirfd(dir);
    while (const dirent *entry = ::readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own)
            continue;
        FdIdentity id;
        struct stat st{};
        if (::fstat(static_cast<int>(fd), &st) == 0) {
            id.dev = st.st_dev;
            id.ino = st.st_ino;
        }
        char target[512];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        id.target = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
        fds[static_cast<int>(fd)] = id;
    }
    ::closedir(dir);
    return fds;
}

bool g_failed = false;
FdTable g_baseline;

class FdLeakListener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override { g_baseline = open_fds(); }

    void OnTestEnd(const ::testing::TestInfo &info) override
    {
        const FdTable now = open_fds();
        // Only descriptors opened during the test: a number that was open
        // before on the same file is the same descriptor.
        for (const auto &[fd, id] : now) {
            auto before = g_baseline.find(fd);
            if (before != g_baseline.end() && before->second.same_file(id))
                continue;
            std::fprintf(stderr, "LEAK: %s.%s left descriptor %d open (%s)\n", info.test_suite_name(),
                         info.name(), fd, id.target.c_str());
            g_failed = true;
        }
    }
};

} // namespace

void install_leak_check()
{
    ::testing::UnitTest::GetInstance()->listeners().Append(new FdLeakListener);
}

void leak_check_adopt_open_fds() { g_baseline = open_fds(); }

bool leak_check_failed() { return g_failed; }

int run_all_tests_with_leak_check()
{
    install_leak_check();
    const int rc = RUN_ALL_TESTS();
    if (rc == 0 && g_failed) {
        std::fprintf(stderr, "descriptor leak check failed\n");
        return 1;
    }
    return rc;
}

} // namespace vk::testing
