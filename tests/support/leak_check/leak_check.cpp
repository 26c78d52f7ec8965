#include "leak_check.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace vk::testing {
namespace {

using FdTable = std::map<int, std::string>;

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
        char target[512];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        fds[static_cast<int>(fd)] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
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
        for (const auto &[fd, target] : now) {
            auto before = g_baseline.find(fd);
            if (before != g_baseline.end() && before->second == target)
                continue;
            std::fprintf(stderr, "LEAK: %s.%s left descriptor %d open (%s)\n", info.test_suite_name(),
                         info.name(), fd, target.c_str());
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
