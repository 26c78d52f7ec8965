#include "recorder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

namespace vkrecord {
namespace {

std::atomic<bool> g_recording{false};
std::mutex g_mu;
Session *g_session = nullptr; // kept to the end of the process
std::string *g_path = nullptr;
int g_fd = -1;          // the claimed output file
pid_t g_owner = 0;      // the process that claimed it
bool g_finished = false;
std::uint64_t g_start_ns = 0;

std::uint64_t mono_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

void say(const std::string &text)
{
    const std::string line = "vkrecord: " + text + "\n";
    // Straight to the descriptor: the program's stderr buffering stays as it was.
    const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

// The program's command line for the header comment, without the
// program's folder.
std::string command_line()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string out;
    std::size_t pos = 0;
    bool first = true;
    while (pos < all.size()) {
        std::size_t end = all.find('\0', pos);
        if (end == std::string::npos)
            end = all.size();
        std::string arg = all.substr(pos, end - pos);
        if (first && arg.rfind('/') != std::string::npos)
            arg = arg.substr(arg.rfind('/') + 1);
        out += (first ? "" : " ") + arg;
        first = false;
        pos = end + 1;
    }
    return out;
}

// Under g_mu: takes the output file for this process.
bool claim()
{
    if (g_fd >= 0)
        return true;
    const int fd = ::open(g_path->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        g_recording = false;
        say("cannot record into " + *g_path + ": " + std::strerror(errno) + "; the program runs unrecorded");
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        g_recording = false;
        say("another process records into " + *g_path + "; process " + std::to_string(getpid()) +
            " is not recorded");
        return false;
    }
    // Under `vksim record` the file was emptied before the command started:
    // one with a session in it was written by an earlier program of the
    // same command, and stays as it is.
    struct stat st {};
    if (std::getenv("VKRECORD_EMPTIED") && ::fstat(fd, &st) == 0 && st.st_size > 0) {
        ::close(fd);
        g_recording = false;
        say(*g_path + " already holds the session of an earlier process of this command; process " +
            std::to_string(getpid()) + " is not recorded (one program is recorded per session)");
        return false;
    }
    g_fd = fd;
    g_owner = getpid();
    g_session->comments.push_back("recorded from: " + command_line());
    return true;
}

__attribute__((constructor)) void start_recording()
{
    const char *out = std::getenv("VKRECORD_OUT");
    if (!out || !*out)
        return;
    g_path = new std::string(out);
    g_session = new Session;
    g_start_ns = mono_ns();
    // Whether the file can be written at all is told now, before the program
    // runs; the file is only taken by the process that talks to a scanner.
    const int fd = ::open(out, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        say(std::string("cannot record into ") + out + ": " + std::strerror(errno) +
            "; the program runs unrecorded");
        return;
    }
    ::close(fd);
    g_recording = true;
}

__attribute__((destructor)) void finish_recording()
{
    std::lock_guard lock(g_mu);
    if (g_fd < 0 || g_owner != getpid() || g_finished)
        return;
    g_finished = true;
    g_recording = false;
    const std::string text = vk::session::format_session(*g_session);
    bool ok = ::ftruncate(g_fd, 0) == 0;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = ::pwrite(g_fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    if (!ok)
        say("cannot write " + *g_path + ": " + std::strerror(errno) + "; the session is lost");
    ::close(g_fd);
    g_fd = -1;
}

} // namespace

bool recording() { return g_recording.load(std::memory_order_relaxed); }

std::uint64_t now_ms() { return (mono_ns() - g_start_ns) / 1000000; }

void with_session(const std::function<void(Session &)> &fn)
{
    if (!recording())
        return;
    std::lock_guard lock(g_mu);
    if (g_finished || !recording() || !claim())
        return;
    fn(*g_session);
}

void give_up(const std::string &why)
{
    if (g_recording.exchange(false))
        say(why);
}

} // namespace vkrecord
