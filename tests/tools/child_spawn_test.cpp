// The child-process helper of vksim and the tool tests: what the child
// inherits (environment, signals) and how its end reads.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>

#include "tools/process/child_spawn.h"

using vk::proc::ChildSetup;

namespace {

int run(const std::vector<std::string> &argv, const ChildSetup &setup)
{
    pid_t pid = -1;
    const int rc = vk::proc::spawn_child(argv, setup, &pid);
    if (rc != 0)
        return -1000 - rc;
    return vk::proc::wait_exit_code(pid);
}

} // namespace

TEST(ChildSpawn, EnvironmentEntriesReplaceOnlyTheirOwnName)
{
    ASSERT_EQ(0, setenv("VKPROC_T", "old", 1));
    ASSERT_EQ(0, setenv("VKPROC_T_LONGER", "kept", 1));
    const std::vector<std::string> env = vk::proc::environment_with({"VKPROC_T=new", "VKPROC_T_ADDED=1"});
    auto count = [&env](const std::string &entry) { return std::count(env.begin(), env.end(), entry); };
    EXPECT_EQ(1, count("VKPROC_T=new"));
    EXPECT_EQ(0, count("VKPROC_T=old"));
    EXPECT_EQ(1, count("VKPROC_T_LONGER=kept")) << "a longer name that starts alike stays";
    ASSERT_FALSE(env.empty());
    EXPECT_EQ("VKPROC_T_ADDED=1", env.back());
    // And the child sees them.
    ChildSetup setup;
    setup.env = {"VKPROC_T=new"};
    EXPECT_EQ(0, run({"/bin/sh", "-c", "test \"$VKPROC_T\" = new && test \"$VKPROC_T_LONGER\" = kept"}, setup));
    unsetenv("VKPROC_T");
    unsetenv("VKPROC_T_LONGER");
}

// vksim blocks the signals it passes on, and the test runner is often
// started with SIGINT ignored (a background job): the child must start
// with none blocked, and with default dispositions when asked.
TEST(ChildSpawn, ChildStartsWithNoSignalBlockedAndDefaultsWhenAsked)
{
    sigset_t term, old_mask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &term, &old_mask));
    struct sigaction ignore {}, old_int {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(0, sigaction(SIGINT, &ignore, &old_int));

    const struct {
        const char *what;
        const char *script;
        bool default_signals;
        int exit_code;
    } cases[] = {
        {"blocked SIGTERM", "kill -TERM $$; exit 0", false, 128 + SIGTERM},
        {"ignored SIGINT, inherited", "kill -INT $$; exit 0", false, 0},
        {"ignored SIGINT, defaults asked", "kill -INT $$; exit 0", true, 128 + SIGINT},
        {"exit status", "exit 7", false, 7},
    };
    for (const auto &c : cases) {
        ChildSetup setup;
        setup.default_signals = c.default_signals;
        EXPECT_EQ(c.exit_code, run({"/bin/sh", "-c", c.script}, setup)) << c.what;
    }

    sigaction(SIGINT, &old_int, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

TEST(ChildSpawn, PathSearchOnlyWhenAsked)
{
    ChildSetup setup;
    EXPECT_EQ(-1000 - ENOENT, run({"sh", "-c", "exit 3"}, setup)) << "no PATH search by default";
    setup.search_path = true;
    EXPECT_EQ(3, run({"sh", "-c", "exit 3"}, setup));
    EXPECT_EQ(-1000 - EINVAL, run({}, setup));
}
