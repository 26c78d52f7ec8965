// The wait for descriptors to go judges them as the leak check does: by the
// open file a number refers to, not by its link text. Each case opens a
// scratch file, takes the table, changes what the process holds and waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/leak_check/descriptor_table.h"

namespace {

using std::chrono::milliseconds;

struct Scratch {
    std::string path;
    int fd = -1;
    int extra = -1; // a descriptor a case opens after the table was taken
    std::thread closer;
};

struct Case {
    const char *name;
    std::function<void(Scratch &)> change;
    bool settles;
};

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

const Case kCases[] = {
    // The link text turns "(deleted)"; it is still the same open file.
    {"FileOpenBeforeAndDeletedMeanwhile", [](Scratch &s) { ASSERT_EQ(0, ::unlink(s.path.c_str())); }, true},
    // The same number now stands for another file: a new descriptor.
    {"SameNumberNowAnotherFile",
     [](Scratch &s) {
         const int other = open_null();
         ASSERT_GE(other, 0);
         ASSERT_EQ(s.fd, ::dup2(other, s.fd));
         ::close(other);
     },
     false},
    {"NewDescriptorLeftOpen",
     [](Scratch &s) {
         s.extra = open_null();
         ASSERT_GE(s.extra, 0);
     },
     false},
    // Another thread lets go of it a moment later: the wait sees it go.
    {"NewDescriptorClosedByAnotherThreadLater",
     [](Scratch &s) {
         const int fd = open_null();
         ASSERT_GE(fd, 0);
         s.closer = std::thread([fd] {
             std::this_thread::sleep_for(milliseconds(50));
             ::close(fd);
         });
     },
     true},
};

TEST(DescriptorTable, WaitJudgesByTheOpenFile)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        char tmpl[] = "/tmp/descriptor_table.XXXXXX";
        Scratch s;
        s.fd = ::mkstemp(tmpl);
        ASSERT_GE(s.fd, 0);
        s.path = tmpl;
        const vk::testing::DescriptorTable before = vk::testing::descriptor_table();
        ASSERT_EQ(before.count(s.fd), 1u);

        c.change(s);
        // Settling takes 50 ms at most; a case that never settles is given
        // a short limit only.
        const milliseconds limit = c.settles ? milliseconds(5000) : milliseconds(100);
        EXPECT_EQ(vk::testing::wait_for_descriptors_within(before, limit), c.settles);

        if (s.closer.joinable())
            s.closer.join();
        if (s.extra >= 0)
            ::close(s.extra);
        ::close(s.fd);
        ::unlink(s.path.c_str());
    }
}

} // namespace
