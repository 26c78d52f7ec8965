// The leak check judges descriptors by the file they refer to, and only
// those opened during a test. A log file open before the test (as ctest's
// is) and deleted meanwhile by another process is no leak; the same
// number standing for another file afterwards is one. The tests run in
// order; the binary passes when the check fired after the second only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/leak_check/leak_check.h"

namespace {

std::string g_log_path;
int g_log_fd = -1;
bool g_failed_after[2] = {};
int g_tests_ended = 0;

// Appended before the leak check: gtest calls OnTestEnd in reverse order,
// so this sees the check's verdict on the test that just ended.
class Verdicts : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &) override
    {
        if (g_tests_ended < 2)
            g_failed_after[g_tests_ended] = vk::testing::leak_check_failed();
        ++g_tests_ended;
    }
};

} // namespace

TEST(LeakCheckIdentity, A_InheritedLogFileDeletedDuringTheTest)
{
    ASSERT_EQ(0, ::unlink(g_log_path.c_str()));
}

TEST(LeakCheckIdentity, B_SameNumberNowAnotherFile)
{
    const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(g_log_fd, ::dup2(other, g_log_fd));
    ::close(other);
}

int main(int argc, char **argv)
{
    char tmpl[] = "/tmp/leak_check_log.XXXXXX";
    g_log_fd = ::mkstemp(tmpl);
    if (g_log_fd < 0)
        return 2;
    g_log_path = tmpl;
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new Verdicts);
    vk::testing::install_leak_check();
    const int rc = RUN_ALL_TESTS();
    ::unlink(g_log_path.c_str());
    if (rc != 0 || g_tests_ended != 2)
        return 1;
    if (g_failed_after[0]) {
        std::fprintf(stderr, "a deleted inherited file was taken for a leak\n");
        return 1;
    }
    if (!g_failed_after[1]) {
        std::fprintf(stderr, "a reused descriptor number went unnoticed\n");
        return 1;
    }
    return 0;
}
