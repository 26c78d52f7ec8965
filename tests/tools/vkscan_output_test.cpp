// Where vkscan's outputs (-o, --raw) go: a device node, a FIFO or a socket
// is written in place, a symbolic link is followed to its final target,
// "-" is standard output, a block device or a folder is refused before
// anything is sent. Everything happens in a scratch folder of this test's
// own: a tmpfs mounted in the test process's private mount namespace, so
// that device nodes made there can be opened. No real device is a target.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/tools/fifo_reader.h"
#include "tests/tools/png_read.h"
#include "tests/tools/run_tool.h"
#include "tests/tools/scratch_dir.h"
#include "sim/scan/test_chart.h"
#include "tests/tools/tool_paths.h"

using namespace tooltest;
namespace fs = std::filesystem;

namespace {

// The image of every scan here: 8x8 pixels of the chart.
std::vector<std::uint8_t> chart_8x8()
{
    std::vector<std::uint8_t> bytes(8 * 8 * 3);
    vk::simscan::fill_chart(8, 8, 0, bytes.data(), bytes.size());
    return bytes;
}

std::string errno_text(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// Decodes PNG bytes through a file of the scratch folder.
bool png_pixels(const std::string &bytes, const std::string &scratch_file, Image *image)
{
    std::ofstream(scratch_file, std::ios::binary) << bytes;
    const bool ok = read_png_rgb(scratch_file, image);
    fs::remove(scratch_file);
    return ok;
}

class OutputTargets : public WithScratchDir<> {
protected:
    OutputTargets() : WithScratchDir("vkscan_out") {}

    void SetUp() override
    {
        WithScratchDir::SetUp();
        // The private /tmp is mounted nodev; this one is not, for the nodes.
        ASSERT_EQ(0, ::mount("vk-output-test", dir_.c_str(), "tmpfs", MS_NOSUID, "mode=0755"))
            << errno_text("mounting a tmpfs on the scratch folder (needs root in this namespace)");
        mounted_.push_back(dir_);
        ASSERT_EQ(0, ::mknod(file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)))
            << errno_text("mknod of a character device (needs root)");
    }
    void TearDown() override
    {
        for (auto m = mounted_.rbegin(); m != mounted_.rend(); ++m)
            ::umount2(m->c_str(), MNT_DETACH);
        WithScratchDir::TearDown();
    }

    // A folder on a file system of its own: a rename into it from the
    // scratch folder fails, so only a file made beside its target lands.
    void mount_other(const std::string &name)
    {
        fs::create_directory(file(name));
        ASSERT_EQ(0, ::mount("vk-output-other", file(name).c_str(), "tmpfs", MS_NOSUID, "mode=0755"))
            << errno_text("mounting a second tmpfs");
        mounted_.push_back(file(name));
    }

    RunResult scan(const std::vector<std::string> &outputs, const std::vector<std::string> &sim = {})
    {
        std::vector<std::string> args{"scan", "net:10.77.0.2", "--size", "8x8"};
        args.insert(args.end(), outputs.begin(), outputs.end());
        return run_for(under_net_sim(sim, args), 30000);
    }

    // The names in a folder of the scratch tree, a temporary one would show.
    std::vector<std::string> names(const std::string &folder = "") const
    {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(folder.empty() ? dir_ : file(folder)))
            out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::vector<std::string> mounted_;
};

bool is_char_device_1_3(const std::string &path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 &&
           minor(st.st_rdev) == 3;
}

} // namespace

TEST_F(OutputTargets, DeviceNodeIsWrittenInPlace)
{
    const RunResult r = scan({"-o", file("null"), "--raw", file("null")});
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find(" -> " + file("null") + "\n")) << r.out;
    EXPECT_TRUE(is_char_device_1_3(file("null"))) << "the device node was replaced";
    EXPECT_EQ(std::vector<std::string>{"null"}, names());
}

TEST_F(OutputTargets, FifoIsWrittenInPlaceForItsReader)
{
    ASSERT_EQ(0, ::mkfifo(file("pipe").c_str(), 0600)) << errno_text("mkfifo");
    FifoReader reader(file("pipe"));
    ASSERT_TRUE(reader.opened()) << errno_text("opening the FIFO");
    const RunResult r = scan({"-o", file("pipe")});
    ASSERT_EQ(0, r.exit_code) << r.err;
    Image png;
    ASSERT_TRUE(png_pixels(reader.bytes(), file("got.png"), &png)) << reader.bytes().size() << " bytes read";
    EXPECT_TRUE(png.rgb == chart_8x8());
    struct stat st{};
    ASSERT_EQ(0, ::lstat(file("pipe").c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
    EXPECT_EQ((std::vector<std::string>{"null", "pipe"}), names());
}

TEST_F(OutputTargets, SocketIsWrittenInPlaceForItsListener)
{
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0) << errno_text("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(file("sock").size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, file("sock").c_str());
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<const sockaddr *>(&addr), sizeof addr)) << errno_text("bind");
    ASSERT_EQ(0, ::listen(listener, 1)) << errno_text("listen");
    std::string got;
    std::thread reader([&] {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1)
            return;
        const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        char buf[4096];
        for (ssize_t n; conn >= 0 && (n = ::read(conn, buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<std::size_t>(n));
        if (conn >= 0)
            ::close(conn);
    });
    const RunResult r = scan({"-o", file("sock")});
    if (r.exit_code != 0)
        ::shutdown(listener, SHUT_RDWR); // the reader need not wait
    reader.join();
    ::close(listener);
    ASSERT_EQ(0, r.exit_code) << r.err;
    Image png;
    ASSERT_TRUE(png_pixels(got, file("got.png"), &png)) << got.size() << " bytes read";
    EXPECT_TRUE(png.rgb == chart_8x8());
    struct stat st{};
    ASSERT_EQ(0, ::lstat(file("sock").c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << "the socket was replaced";
}

// Like a shell's redirection, vkscan waits for a FIFO's reader; it waits
// before the scan, where a stop signal ends the wait.
TEST_F(OutputTargets, FifoWithoutReaderWaitsUntilStopped)
{
    ASSERT_EQ(0, ::mkfifo(file("pipe").c_str(), 0600)) << errno_text("mkfifo");
    RunOptions opts;
    opts.timeout_ms = 30000;
    opts.interrupt_when = [](const std::string &err) {
        return err.find("vksim: 1 simulated scanner") != std::string::npos;
    };
    opts.interrupt_delay_ms = 500;
    const RunResult r =
        run({kVksim, "net", "--traffic", "--", kVkscan, "scan", "net:10.77.0.2", "-o", file("pipe")}, opts);
    EXPECT_EQ(130, r.exit_code) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("vkscan: scan of net:10.77.0.2 cancelled before it started\n"
                                            "vksim: traffic: TCP connections 0, bytes received 0, bytes sent 0; "))
        << r.err;
    EXPECT_LT(r.after_signal_ms, 2000u);
    struct stat st{};
    ASSERT_EQ(0, ::lstat(file("pipe").c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A link stays a link and points at the new image; the image is made
// beside the link's final target, which may lie on another file system.
TEST_F(OutputTargets, LinksAreFollowedToTheirFinalTarget)
{
    mount_other("other");
    std::ofstream(file("target.txt")) << "old text";
    std::ofstream(file("other/far.png")) << "old image";
    fs::create_symlink("target.txt", file("link.png"));
    fs::create_symlink(file("other/far.png"), file("far-link.png"));
    fs::create_symlink("far-link.png", file("chain.png"));        // a link to a link
    fs::create_symlink("other/new.png", file("dangling.png"));    // its target is made
    const struct {
        std::string link, target, folder;
    } cases[] = {
        {"link.png", "target.txt", ""},
        {"chain.png", "other/far.png", "other"},
        {"dangling.png", "other/new.png", "other"},
    };
    for (const auto &c : cases) {
        const std::string link_to = fs::read_symlink(file(c.link));
        const RunResult r = scan({"-o", file(c.link)});
        ASSERT_EQ(0, r.exit_code) << c.link << ": " << r.err;
        ASSERT_TRUE(fs::is_symlink(file(c.link))) << c.link << " was replaced";
        EXPECT_EQ(link_to, fs::read_symlink(file(c.link))) << c.link;
        Image png;
        ASSERT_TRUE(read_png_rgb(file(c.target), &png)) << c.target << " holds no image";
        EXPECT_TRUE(png.rgb == chart_8x8()) << c.target;
    }
    EXPECT_EQ((std::vector<std::string>{"chain.png", "dangling.png", "far-link.png", "link.png", "null", "other",
                                        "target.txt"}),
              names())
        << "a temporary file was left behind";
    EXPECT_EQ((std::vector<std::string>{"far.png", "new.png"}), names("other"));
}

// "-" and the file standard output is: the image alone on standard output.
TEST_F(OutputTargets, StandardOutputCarriesOnlyTheImage)
{
    const struct {
        std::vector<std::string> outputs;
        bool raw; // the raw bytes, not the PNG
    } cases[] = {
        {{"-o", "-"}, false},
        {{"-o", "/proc/self/fd/1"}, false},
        {{"-o", file("null"), "--raw", "-"}, true},
    };
    const std::vector<std::uint8_t> want = chart_8x8();
    for (const auto &c : cases) {
        const RunResult r = scan(c.outputs);
        const std::string &name = c.outputs[1];
        ASSERT_EQ(0, r.exit_code) << name << ": " << r.err;
        EXPECT_NE(std::string::npos, r.err.find("net:10.77.0.2: 8x8 image, 192 bytes in ")) << name << ": " << r.err;
        if (c.raw) {
            EXPECT_TRUE(std::vector<std::uint8_t>(r.out.begin(), r.out.end()) == want) << name;
            continue;
        }
        Image png;
        ASSERT_TRUE(png_pixels(r.out, file("got.png"), &png)) << name << ": no PNG alone on standard output";
        EXPECT_TRUE(png.rgb == want) << name;
    }
    EXPECT_EQ(std::vector<std::string>{"null"}, names());
}

// Refused before the library is loaded: nothing sent, nothing changed.
TEST_F(OutputTargets, BlockDeviceAndFolderAreRefusedBeforeTheScan)
{
    // A block device of a number no driver serves here; it is never opened.
    ASSERT_EQ(0, ::mknod(file("disk").c_str(), S_IFBLK | 0600, makedev(60, 0))) << errno_text("mknod");
    fs::create_directory(file("folder"));
    const std::string quiet_traffic = "vksim: traffic: TCP connections 0, bytes received 0, bytes sent 0; ";
    const struct {
        std::vector<std::string> outputs;
        std::string message;
    } cases[] = {
        {{"-o", file("disk")}, "cannot write " + file("disk") + ": Is a block device"},
        {{"-o", file("null"), "--raw", file("disk")}, "cannot write " + file("disk") + ": Is a block device"},
        {{"-o", file("folder")}, "cannot write " + file("folder") + ": Is a directory"},
    };
    for (const auto &c : cases) {
        const RunResult r = scan(c.outputs, {"--traffic"});
        EXPECT_EQ(5, r.exit_code) << c.message;
        EXPECT_EQ(0u, r.err.find("vkscan: " + c.message + "\n" + quiet_traffic)) << r.err;
        EXPECT_EQ("", r.out);
    }
    struct stat st{};
    ASSERT_EQ(0, ::lstat(file("disk").c_str(), &st));
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_TRUE(fs::is_empty(file("folder")));
    EXPECT_EQ((std::vector<std::string>{"disk", "folder", "null"}), names());
}
