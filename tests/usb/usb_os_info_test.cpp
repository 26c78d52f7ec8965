// GetOSinformation on a stand-in for "/etc/issue", mounted in this test
// process's private mount namespace (the machine's file is never touched).
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "tests/usb/usb_test_support.h"

using vk::testing::usb::LogCapture;

namespace {

std::string ns_of(const char *path)
{
    char buf[64] = {};
    // readlink adds no terminator and returns the length; the link's text identifies the
    // namespace. A failure gives an empty string, which the constructor takes as a reason not to
    // mount.
    const ssize_t n = ::readlink(path, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Puts content (or no file at all) at "/etc/issue" while alive.
class IssueStandIn {
public:
    explicit IssueStandIn(const std::optional<std::string> &content)
    {
        // Only ever inside a mount namespace of our own.
        if (ns_of("/proc/self/ns/mnt").empty() || ns_of("/proc/self/ns/mnt") == ns_of("/proc/1/ns/mnt"))
            return;
        struct stat st;
        // A bind mount needs an existing target, and it can't make a file disappear. So when the
        // file is missing, or is meant to be, an empty tmpfs covers all of "/etc" instead, hiding
        // everything else in there for as long as the object lives.
        if (content && ::stat("/etc/issue", &st) == 0) {
            std::ofstream("/tmp/issue.standin", std::ios::binary) << *content;
            if (::mount("/tmp/issue.standin", "/etc/issue", nullptr, MS_BIND, nullptr) == 0)
                mounted_ = "/etc/issue";
        } else if (::mount("etc-standin", "/etc", "tmpfs", 0, "mode=0755") == 0) {
            mounted_ = "/etc";
            if (content)
                std::ofstream("/etc/issue", std::ios::binary) << *content;
        }
    }
    ~IssueStandIn()
    {
        // Only a mount that succeeded is undone. MNT_DETACH lets the unmount go through even if
        // something under it is still in use.
        if (!mounted_.empty())
            ::umount2(mounted_.c_str(), MNT_DETACH);
    }
    bool ready() const { return !mounted_.empty(); }

private:
    std::string mounted_;
};

std::string text_of(std::size_t n, char first)
{
    std::string s;
    // The letters repeat after 26: 30 characters from 'a' give "a" to "z" and then "abcd".
    for (std::size_t i = 0; i < n; ++i)
        s.push_back(static_cast<char>(first + static_cast<char>(i % 26)));
    return s;
}

struct IssueCase {
    const char *name;
    std::optional<std::string> file;
    int size;
    std::string expected_prefix; // bytes written to the buffer
    bool logged_ok;
};
void PrintTo(const IssueCase &c, std::ostream *os) { *os << c.name; }

class UsbOsInfo : public ::testing::TestWithParam<IssueCase> {};

} // namespace

TEST_P(UsbOsInfo, CopiesTheBanner)
{
    const IssueCase &c = GetParam();
    IssueStandIn standin(c.file);
    ASSERT_TRUE(standin.ready()) << "no private mount namespace";
    // The fill byte makes stray writes visible: everything behind the expected prefix must still
    // be 0xAA.
    std::string buffer(400, '\xAA');
    LogCapture log;
    GetOSinformation(buffer.data(), c.size);
    EXPECT_EQ(buffer.substr(0, c.expected_prefix.size()), c.expected_prefix);
    EXPECT_EQ(buffer.substr(c.expected_prefix.size()), std::string(400 - c.expected_prefix.size(), '\xAA'));
    if (c.logged_ok) {
        // The log shows the text up to the first zero byte; without one, find gives npos and the
        // whole prefix is used.
        const std::string shown = c.expected_prefix.substr(0, c.expected_prefix.find('\0'));
        EXPECT_EQ(log.text().substr(log.text().find("] : ") + 4), "The OS is " + shown + "\n");
    } else if (c.size > 0) {
        EXPECT_EQ(log.messages(), std::vector<std::string>{"----------/etc/issue Open fail!---------\n"});
    } else {
        EXPECT_EQ(log.text(), "");
    }
}

// With size 64, a 30-byte file is followed by 34 zeros. With size 100, all 100 bytes are text and
// no terminator is added. With size 300 only 256 bytes are written, so the last 44 stay untouched.
// Size 0 neither writes nor logs.
INSTANTIATE_TEST_SUITE_P(
    Files, UsbOsInfo,
    ::testing::Values(
        IssueCase{"ShortFile", text_of(30, 'a'), 64, text_of(30, 'a') + std::string(34, '\0'), true},
        IssueCase{"FileAtLeastSize", text_of(300, 'A'), 100, text_of(100, 'A'), true},
        IssueCase{"SizeAbove256", text_of(300, 'A'), 300, text_of(256, 'A'), true},
        IssueCase{"NoFile", std::nullopt, 64, "", false},
        IssueCase{"ZeroSize", text_of(30, 'a'), 0, "", false}),
    [](const auto &info) { return std::string(info.param.name); });
