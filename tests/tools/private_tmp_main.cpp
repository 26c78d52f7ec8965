// gtest main for the end-to-end tool tests: the process (and the tools it
// starts) get a private /tmp first, so that what the libraries and the USB
// simulation write there ("/tmp/saneraw", umockdev's folders, the tests'
// own scratch folders) vanishes with the test.
#include <sched.h>
#include <sys/mount.h>

#include <cstdio>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    // Only while the process is single-threaded.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        std::perror("tool tests: no private /tmp, running with the machine's");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
