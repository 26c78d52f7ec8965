// Every command that writes a file, against every kind of target: a new
// file, an existing one, a link and a chain of links to it, a FIFO with a
// reader, a character device node, a folder, "-" and a file system that is
// full. Each case checks what reached the target and that nothing else in
// the case's folder changed (no temporary file left, no link or node
// replaced, an old file whole after a failure). Everything lives on a
// tmpfs mounted in the test process's private mount namespace, so that
// device nodes made there can be opened: no real device is a target.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "sim/scan/test_chart.h"
#include "tests/tools/fifo_reader.h"
#include "tests/tools/png_read.h"
#include "tests/tools/run_tool.h"
#include "tests/tools/scratch_dir.h"
#include "tests/tools/tool_paths.h"

using namespace tooltest;
namespace fs = std::filesystem;

namespace {

const std::string kExampleSession = std::string(SESSION_EXAMPLES) + "/net-scan-64x48.vks";
constexpr std::uint64_t kLimitMs = 60000;

enum class Command { ScanPng, ScanRaw, Record, Import, Export };
enum class Target { NewFile, OldFile, Link, Chain, Fifo, CharDevice, Folder, Stdout, FullDisk };

const char *command_name(Command c)
{
    switch (c) {
    case Command::ScanPng: return "ScanPng";
    case Command::ScanRaw: return "ScanRaw";
    case Command::Record: return "Record";
    case Command::Import: return "Import";
    case Command::Export: return "Export";
    }
    return "";
}

const char *target_name(Target t)
{
    switch (t) {
    case Target::NewFile: return "NewFile";
    case Target::OldFile: return "OldFile";
    case Target::Link: return "Link";
    case Target::Chain: return "Chain";
    case Target::Fifo: return "Fifo";
    case Target::CharDevice: return "CharDevice";
    case Target::Folder: return "Folder";
    case Target::Stdout: return "Stdout";
    case Target::FullDisk: return "FullDisk";
    }
    return "";
}

std::string errno_text(const std::string &what) { return what + ": " + std::strerror(errno); }

// What a folder holds, entry by entry: type, and the content, link target
// or device numbers that tell one state from another.
std::map<std::string, std::string> snapshot(const std::string &root)
{
    std::map<std::string, std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root);
        struct stat st{};
        if (::lstat(e.path().c_str(), &st) != 0)
            continue;
        std::string what;
        if (S_ISLNK(st.st_mode))
            what = "link " + fs::read_symlink(e.path()).string();
        else if (S_ISREG(st.st_mode))
            what = "file " + std::to_string(st.st_ino) + " " + read_file(e.path());
        else if (S_ISDIR(st.st_mode))
            what = "folder";
        else if (S_ISFIFO(st.st_mode))
            what = "fifo";
        else if (S_ISCHR(st.st_mode))
            what = "char " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        else
            what = "other";
        out[rel] = what;
    }
    return out;
}

struct Case {
    Command command;
    Target target;
};

class OutputTable : public WithScratchDir<testing::TestWithParam<Case>> {
protected:
    OutputTable() : WithScratchDir("vk_output_table") {}

    void SetUp() override
    {
        WithScratchDir::SetUp();
        // The private /tmp is mounted nodev; this one is not, for the node.
        ASSERT_EQ(0, ::mount("vk-output-table", dir_.c_str(), "tmpfs", MS_NOSUID, "mode=0755"))
            << errno_text("mounting a tmpfs on the scratch folder (needs root in this namespace)");
        mounted_.push_back(dir_);
        fs::create_directory(file("ref"));
        fs::create_directory(file("case"));
        // What import and export are given, and what they write into a new
        // file: the reference the targets are held to.
        ASSERT_EQ(0, run_for({kVksim, "export", kExampleSession, "-o", file("ref/in.pcapng")}, kLimitMs).exit_code);
        ASSERT_EQ(0, run_for({kVksim, "import", file("ref/in.pcapng"), "-o", file("ref/in.vks")}, kLimitMs).exit_code);
        // Outputs that are no concern of a case go into a null device.
        ASSERT_EQ(0, ::mknod(file("ref/null").c_str(), S_IFCHR | 0666, makedev(1, 3))) << errno_text("mknod");
    }
    void TearDown() override
    {
        for (auto m = mounted_.rbegin(); m != mounted_.rend(); ++m)
            ::umount2(m->c_str(), MNT_DETACH);
        WithScratchDir::TearDown();
    }

    std::string at(const std::string &name) const { return file("case/" + name); }

    // Makes the target of the case and returns the name given to the
    // command, and in *written the file that gets the bytes (empty: none
    // can be read back there).
    std::string make_target(Target t, std::string *written)
    {
        const std::string old = "old contents\n";
        *written = at("old.out");
        switch (t) {
        case Target::NewFile: *written = at("new.out"); return at("new.out");
        case Target::OldFile: std::ofstream(at("old.out")) << old; return at("old.out");
        case Target::Link:
            std::ofstream(at("old.out")) << old;
            fs::create_symlink("old.out", at("link.out"));
            return at("link.out");
        case Target::Chain:
            std::ofstream(at("old.out")) << old;
            fs::create_symlink("old.out", at("link.out"));
            fs::create_symlink(at("link.out"), at("chain.out"));
            return at("chain.out");
        case Target::Fifo:
            written->clear();
            EXPECT_EQ(0, ::mkfifo(at("fifo").c_str(), 0600)) << errno_text("mkfifo");
            return at("fifo");
        case Target::CharDevice:
            written->clear();
            EXPECT_EQ(0, ::mknod(at("null").c_str(), S_IFCHR | 0666, makedev(1, 3))) << errno_text("mknod");
            return at("null");
        case Target::Folder:
            written->clear();
            fs::create_directory(at("folder"));
            return at("folder");
        case Target::Stdout: written->clear(); return "-";
        case Target::FullDisk: {
            fs::create_directory(at("full"));
            EXPECT_EQ(0, ::mount("vk-output-full", at("full").c_str(), "tmpfs", MS_NOSUID, "size=64k,mode=0755"))
                << errno_text("mounting a small tmpfs");
            mounted_.push_back(at("full"));
            std::ofstream(at("full/old.out")) << old;
            // Filled to the last block.
            const int fd = ::open(at("full/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            EXPECT_GE(fd, 0) << errno_text("filler");
            const std::string block(4096, 'x');
            for (int i = 0; i < 64 && ::write(fd, block.data(), block.size()) > 0; ++i) {
            }
            for (int i = 0; i < 4096 && ::write(fd, block.data(), 1) == 1; ++i) {
            }
            ::close(fd);
            *written = at("full/old.out");
            return at("full/old.out");
        }
        }
        return "";
    }

    std::vector<std::string> argv_for(Command c, const std::string &target) const
    {
        const std::vector<std::string> scan{kVkscan, "scan", "net:10.77.0.2", "--size", "8x8"};
        auto under_net = [](std::vector<std::string> tail) {
            std::vector<std::string> argv{kVksim, "net", "--quiet", "--"};
            argv.insert(argv.end(), tail.begin(), tail.end());
            return argv;
        };
        auto with = [](std::vector<std::string> a, const std::vector<std::string> &more) {
            a.insert(a.end(), more.begin(), more.end());
            return a;
        };
        switch (c) {
        case Command::ScanPng: return under_net(with(scan, {"-o", target}));
        case Command::ScanRaw: return under_net(with(scan, {"-o", file("ref/null"), "--raw", target}));
        case Command::Record:
            // A session larger than the page the replaced file gives back
            // on the full disk.
            return under_net(with({kVksim, "record", "--quiet", "--out", target, "--"},
                                  {kVkscan, "scan", "net:10.77.0.2", "--size", "64x48", "-o", file("ref/null")}));
        case Command::Import: return {kVksim, "import", file("ref/in.pcapng"), "-o", target};
        case Command::Export: return {kVksim, "export", kExampleSession, "-o", target};
        }
        return {};
    }

    // Whether bytes are what the command writes; *why says how not.
    bool right_bytes(Command c, const std::string &bytes, std::string *why)
    {
        std::vector<std::uint8_t> chart(8 * 8 * 3);
        vk::simscan::fill_chart(8, 8, 0, chart.data(), chart.size());
        switch (c) {
        case Command::ScanPng: {
            std::ofstream(file("ref/got.png"), std::ios::binary) << bytes;
            Image png;
            const bool ok = read_png_rgb(file("ref/got.png"), &png) && png.rgb == chart;
            *why = "not the chart's PNG (" + std::to_string(bytes.size()) + " bytes)";
            return ok;
        }
        case Command::ScanRaw:
            *why = "not the chart's bytes (" + std::to_string(bytes.size()) + " bytes)";
            return std::vector<std::uint8_t>(bytes.begin(), bytes.end()) == chart;
        case Command::Record:
            *why = "not a whole session of the scan: " + bytes.substr(0, 80);
            return bytes.rfind("vksession 2\n", 0) == 0 && bytes.find("\ntcp-in 1 ") != std::string::npos &&
                   bytes.find("\nend ") != std::string::npos && bytes.back() == '\n';
        case Command::Import:
            *why = "not the session the import writes into a new file";
            return bytes == read_file(file("ref/in.vks"));
        case Command::Export:
            *why = "not the capture the export writes into a new file";
            return bytes == read_file(file("ref/in.pcapng"));
        }
        return false;
    }

    std::vector<std::string> mounted_;
};

// The line a refused or failed output gets from each command.
std::string refusal(Command c, const std::string &target, const std::string &reason)
{
    switch (c) {
    case Command::ScanPng:
    case Command::ScanRaw: return "vkscan: cannot write " + target + ": " + reason + "\n";
    case Command::Record:
        return "vksim record: cannot record into " + target + ": " +
               (reason == "Is a directory" ? std::string("it is a folder") : reason) + "; not running " + kVkscan +
               "\n";
    case Command::Import: return "vksim import: cannot write " + target + ": " + reason + "\n";
    case Command::Export: return "vksim export: cannot write " + target + ": " + reason + "\n";
    }
    return "";
}

int failure_status(Command c) { return c == Command::ScanPng || c == Command::ScanRaw ? 5 : 1; }

} // namespace

TEST_P(OutputTable, WritesWhereTheTargetSaysAndNothingElse)
{
    const Case c = GetParam();
    std::string written;
    const std::string target = make_target(c.target, &written);
    auto before = snapshot(file("case"));
    std::unique_ptr<FifoReader> reader;
    if (c.target == Target::Fifo) {
        reader = std::make_unique<FifoReader>(target);
        ASSERT_TRUE(reader->opened()) << errno_text("opening the FIFO");
    }
    const RunResult r = run_for(argv_for(c.command, target), kLimitMs);
    ASSERT_FALSE(r.timed_out) << r.err;
    auto after = snapshot(file("case"));
    // The entry that may change: the file that got the bytes.
    const auto changes = [&](const std::string &path) {
        const std::string rel = fs::relative(path, file("case"));
        before.erase(rel);
        EXPECT_EQ(1u, after.erase(rel)) << path << " is not there";
    };
    std::string why;
    switch (c.target) {
    case Target::Folder:
        EXPECT_EQ(failure_status(c.command), r.exit_code) << r.err;
        // Refused before the work: the line comes first.
        EXPECT_EQ(0u, r.err.find(refusal(c.command, target, "Is a directory"))) << r.err;
        EXPECT_EQ("", r.out);
        break;
    case Target::FullDisk:
        if (c.command == Command::Record) {
            // The recorder streams: its new file took the name when the
            // command started, and the session stops where the disk is full.
            EXPECT_EQ(0, r.exit_code) << r.err;
            EXPECT_NE(std::string::npos, r.err.find("vkrecord: cannot write the session into " + target +
                                                    ": No space left on device; it stops there\n"))
                << r.err;
            changes(written);
        } else {
            // The old file stays whole.
            EXPECT_EQ(failure_status(c.command), r.exit_code) << r.err;
            EXPECT_NE(std::string::npos, r.err.find(refusal(c.command, target, "No space left on device")))
                << r.err;
        }
        break;
    case Target::Stdout:
        ASSERT_EQ(0, r.exit_code) << r.err;
        EXPECT_TRUE(right_bytes(c.command, r.out, &why)) << why << "\n" << r.err;
        // The command's own lines go to standard error.
        if (c.command == Command::ScanPng || c.command == Command::ScanRaw) {
            EXPECT_NE(std::string::npos, r.err.find("net:10.77.0.2: 8x8 image, 192 bytes in ")) << r.err;
        } else if (c.command == Command::Import) {
            EXPECT_NE(std::string::npos, r.err.find(" exchanges written into -\n")) << r.err;
        } else if (c.command == Command::Export) {
            EXPECT_NE(std::string::npos, r.err.find(" packets (Ethernet) written into -\n")) << r.err;
        }
        break;
    case Target::Fifo:
        ASSERT_EQ(0, r.exit_code) << r.err;
        EXPECT_TRUE(right_bytes(c.command, reader->bytes(), &why)) << why;
        break;
    case Target::CharDevice: ASSERT_EQ(0, r.exit_code) << r.err; break;
    default:
        ASSERT_EQ(0, r.exit_code) << r.err;
        EXPECT_TRUE(right_bytes(c.command, read_file(written), &why)) << why;
        changes(written);
        break;
    }
    EXPECT_EQ(before, after) << "something changed beside the target";
}

std::vector<Case> every_case()
{
    std::vector<Case> out;
    for (Command c : {Command::ScanPng, Command::ScanRaw, Command::Record, Command::Import, Command::Export})
        for (Target t : {Target::NewFile, Target::OldFile, Target::Link, Target::Chain, Target::Fifo,
                         Target::CharDevice, Target::Folder, Target::Stdout, Target::FullDisk})
            out.push_back({c, t});
    return out;
}

INSTANTIATE_TEST_SUITE_P(EveryCommandAndTarget, OutputTable, testing::ValuesIn(every_case()),
                         [](const testing::TestParamInfo<Case> &info) {
                             return std::string(command_name(info.param.command)) + "_" +
                                    target_name(info.param.target);
                         });
