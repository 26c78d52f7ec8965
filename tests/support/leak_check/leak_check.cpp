/*
 * Compares the descriptor table at the start and end of each test through a gtest listener.
 * g_baseline carries the first table to the second call, and a running test may replace it in
 * between. g_failed is never reset, so one leak marks the rest of the run.
 */
#include "tests/support/leak_check/leak_check.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/leak_check/descriptor_table.h"

namespace vk::testing {
namespace {

bool g_failed = false;
DescriptorTable g_baseline;

class FdLeakListener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override { g_baseline = descriptor_table(); }

    void OnTestEnd(const ::testing::TestInfo &info) override
    {
        // Only descriptors opened during the test: a number that was open
        // before on the same file is the same descriptor.
        for (const auto &[fd, open] : opened_since(g_baseline, descriptor_table())) {
            std::fprintf(stderr, "LEAK: %s.%s left descriptor %d open (%s)\n", info.test_suite_name(),
                         info.name(), fd, open.target.c_str());
            g_failed = true;
        }
    }
};

} // namespace

void install_leak_check()
{
    ::testing::UnitTest::GetInstance()->listeners().Append(new FdLeakListener);
}

// Everything the test has opened up to this call stops counting as a leak, so call it before the
// part to be checked.
DescriptorTable leak_check_adopt_open_fds()
{
    g_baseline = descriptor_table();
    return g_baseline;
}

bool leak_check_failed() { return g_failed; }

int run_all_tests_with_leak_check()
{
    install_leak_check();
    const int rc = RUN_ALL_TESTS();
    // A failing result from gtest is passed on unchanged; only a passing run is turned into 1.
    if (rc == 0 && g_failed) {
        std::fprintf(stderr, "descriptor leak check failed\n");
        return 1;
    }
    return rc;
}

} // namespace vk::testing
