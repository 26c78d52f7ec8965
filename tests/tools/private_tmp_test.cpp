// The private /tmp of the test processes: folders kept from under the real
// /tmp stay reachable (and writable) at their paths, everything else there
// is hidden; listing the tests needs no private world, and a world that
// cannot be made fails the test run with the cause.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sim/private_tmp/private_tmp.h"
#include "tests/tools/run_tool.h"
#include "tests/tools/scratch_dir.h"

namespace fs = std::filesystem;
using namespace tooltest;

namespace {

// In the machine's /tmp: this binary runs without a private one.
class PrivateTmp : public WithScratchDir<> {
protected:
    PrivateTmp() : WithScratchDir("vk_private_tmp_test") {}

    void SetUp() override
    {
        WithScratchDir::SetUp();
        if (HasFatalFailure())
            return;
        fs::create_directories(dir_ + "/clone/build/lib");
        std::ofstream(dir_ + "/clone/build/lib/libx.so.1") << "x";
        std::ofstream(dir_ + "/clone/CMakeLists.txt") << "c";
        std::ofstream(dir_ + "/elsewhere") << "y";
    }

    // Runs body in a child that made its private /tmp keeping keep; the
    // child's exit status is body's result (0 good, else a failed step).
    int in_private_tmp(const std::vector<std::string> &keep, int (*body)(const std::string &dir))
    {
        const pid_t pid = fork();
        if (pid == 0) {
            const std::string why = vk::testing::make_private_tmp(keep);
            if (!why.empty()) {
                std::fprintf(stderr, "%s\n", why.c_str());
                _exit(100);
            }
            _exit(body(dir_));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
    }
};

} // namespace

TEST_F(PrivateTmp, KeptTreeStaysReachableAndTheRestIsHidden)
{
    // The tree twice (itself and a folder inside it), a folder outside /tmp
    // and a missing one: each is bound at most once, the others ignored.
    const std::vector<std::string> keep = {dir_ + "/clone", dir_ + "/clone/build", "/usr",
                                           dir_ + "/missing"};
    const int rc = in_private_tmp(keep, [](const std::string &dir) {
        if (access((dir + "/clone/build/lib/libx.so.1").c_str(), R_OK) != 0)
            return 1;
        if (access((dir + "/elsewhere").c_str(), F_OK) == 0)
            return 2;
        // The outer kept folder is bound whole, not only the one inside it.
        if (access((dir + "/clone/CMakeLists.txt").c_str(), R_OK) != 0)
            return 4;
        std::ofstream(dir + "/clone/build/written") << "z";
        std::ofstream("/tmp/private_only") << "p";
        return access("/usr/bin", F_OK) == 0 ? 0 : 3;
    });
    EXPECT_EQ(0, rc) << "1: kept file unreachable, 2: /tmp not private, 3: /usr gone, "
                        "4: the clone's own file (outside build/) unreachable";
    EXPECT_TRUE(fs::exists(dir_ + "/clone/build/written")) << "the kept tree is the real one";
    EXPECT_FALSE(fs::exists("/tmp/private_only")) << "the private /tmp leaked";
    fs::remove("/tmp/private_only");
}

TEST(PrivateWorld, ListingNeedsNoWorldAndAFailedWorldNamesTheCause)
{
    // In a user namespace without an id map the process may make no
    // namespace at all: set-up fails, listing must not.
    for (const std::string probe : {PROBE_USB, PROBE_TOOLS}) {
        const RunResult list = run_for({"/usr/bin/unshare", "-U", "--", probe, "--gtest_list_tests"}, 10000);
        EXPECT_EQ(0, list.exit_code) << probe << list.err;
        EXPECT_NE(std::string::npos, list.out.find("Probe.\n  Runs\n")) << probe << list.out;

        const RunResult run = run_for({"/usr/bin/unshare", "-U", "--", probe}, 10000);
        EXPECT_EQ(1, run.exit_code) << probe;
        EXPECT_NE(std::string::npos, run.err.find("cannot set up the test process's private /tmp: "
                                                  "unshare(CLONE_NEWUSER | CLONE_NEWNS): "))
            << probe << run.err;

        const RunResult normal = run_for({probe}, 10000);
        EXPECT_EQ(0, normal.exit_code) << probe << normal.out << normal.err;
    }
}
