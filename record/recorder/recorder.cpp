#include "record/recorder/recorder.h"

#include <fcntl.h>
#include <signal.h>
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
#include <iterator>
#include <mutex>

#include "Common/internal/unique_fd.h"
#include "record/recorder/died_line.h"
#include "record/recorder/handed_output.h"
#include "record/recorder/header_changes.h"
#include "record/recorder/session_writer.h"

namespace vk::recorder {
namespace {

std::atomic<bool> g_recording{false};
std::atomic<bool> g_gave_up{false};   // give_up() has said why
std::atomic<bool> g_finishing{false}; // the last text is being written at exit
std::mutex g_mu;
// What the recorder knows of the host, scanners and devices (the exchanges
// go to the writer as they come), and what the header lines written so far
// say; kept to the end of the process.
Session *g_session = nullptr;
Session *g_written = nullptr;
SessionWriter *g_writer = nullptr;
std::uint64_t g_exchanges = 0;
std::string *g_path = nullptr;
HandedFd g_handed, g_claim; // the output vksim opened and its claim (fd -1: none)
pid_t g_owner = 0;      // the process that claimed the output
bool g_finished = false;
std::uint64_t g_start_ns = 0;

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE};
struct sigaction g_old_actions[std::size(kCrashSignals)];
std::atomic<bool> g_died{false};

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

bool compressed_output(const std::string &path)
{
    const char *flag = std::getenv("VKRECORD_COMPRESS");
    if (flag && *flag)
        return std::strcmp(flag, "0") != 0;
    return session::compressed_name(path);
}

// The last line of a program that dies of a fault or an abort: written from
// here with plain system calls (what the writer thread was handed goes out
// first, when it can), then the signal goes on as it would have.
void on_crash(int sig, siginfo_t *info, void *)
{
    std::size_t slot = 0;
    while (slot < std::size(kCrashSignals) && kCrashSignals[slot] != sig)
        ++slot;
    if (g_writer && g_owner == getpid() && !g_died.exchange(true)) {
        g_recording = false;
        g_writer->crash_drain();
        unsigned char line[64];
        const std::size_t n = g_writer->ends_inside_frame() ? died_last_block(sig, line, sizeof line)
                                                            : died_record(sig, g_writer->compressing(), line, sizeof line);
        g_writer->write_last(line, n);
    }
    if (slot < std::size(kCrashSignals))
        sigaction(sig, &g_old_actions[slot], nullptr);
    // A fault comes again when the instruction is retried, with its own
    // details for the previous handler (or the core dump); a signal that
    // was sent (abort, kill) is sent again.
    if (!info || info->si_code <= 0)
        raise(sig);
}

void catch_crashes()
{
    for (std::size_t i = 0; i < std::size(kCrashSignals); ++i) {
        struct sigaction sa {};
        sa.sa_sigaction = on_crash;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(kCrashSignals[i], &sa, &g_old_actions[i]);
    }
}

// Under g_mu: the descriptor vksim handed over when this process takes the
// session's claim; invalid (the reason said) when it does not.
vk::UniqueFd claim_handed()
{
    if (!take_claim(g_claim)) {
        struct stat st {};
        if (::fstat(g_handed.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
            say(*g_path + " already holds the session of an earlier process of this command; process " +
                std::to_string(getpid()) + " is not recorded (one program is recorded per session)");
        else
            say("another process records into " + *g_path + "; process " + std::to_string(getpid()) +
                " is not recorded");
        return vk::UniqueFd();
    }
    vk::UniqueFd file = own_output(g_handed);
    if (!file)
        say("cannot record into " + *g_path + ": " + std::strerror(errno) + "; the program runs unrecorded");
    return file;
}

// Under g_mu: the output file opened by this process (the recorder preloaded
// by hand, without vksim). A device or FIFO is written in place and a link
// is followed to its target: the file is never replaced, only emptied when
// it is a regular one. Invalid (the reason said) when it cannot be taken.
vk::UniqueFd claim_path()
{
    vk::UniqueFd file(::open(g_path->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!file) {
        say("cannot record into " + *g_path + ": " + std::strerror(errno) + "; the program runs unrecorded");
        return file;
    }
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        say("another process records into " + *g_path + "; process " + std::to_string(getpid()) +
            " is not recorded");
        return vk::UniqueFd();
    }
    struct stat st {};
    if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(file.get(), 0) != 0) {
        say("cannot empty " + *g_path + ": " + std::strerror(errno) + "; the program runs unrecorded");
        return vk::UniqueFd();
    }
    return file;
}

// Under g_mu: takes the output file for this process.
bool claim()
{
    if (g_writer)
        return true;
    vk::UniqueFd file = g_handed.fd >= 0 ? claim_handed() : claim_path();
    if (!file) {
        g_recording = false;
        return false;
    }
    auto *writer = new SessionWriter(std::move(file), *g_path, compressed_output(*g_path));
    std::string error;
    if (!writer->start(&error)) {
        delete writer;
        g_recording = false;
        say(error + "; the program runs unrecorded");
        return false;
    }
    g_owner = getpid();
    // Kept to the end of the process: the crash handler may use it.
    g_writer = writer;
    g_writer->add_text("vksession " + std::to_string(vk::session::kVersion) + "\n# recorded from: " +
                       command_line() + "\n");
    catch_crashes();
    return true;
}

__attribute__((constructor)) void start_recording()
{
    const char *out = std::getenv("VKRECORD_OUT");
    if (!out || !*out)
        return;
    g_path = new std::string(out);
    g_session = new Session;
    g_written = new Session;
    g_start_ns = mono_ns();
    // Under vksim record the output was decided and opened before the
    // command started: nothing to check here.
    if (parse_handed(std::getenv("VKRECORD_FD"), &g_handed)) {
        if (!parse_handed(std::getenv("VKRECORD_CLAIM"), &g_claim))
            g_claim = HandedFd{};
        g_recording = true;
        return;
    }
    g_handed = HandedFd{};
    // Whether the file can be written at all is told now, before the program
    // runs; the file is only taken by the process that talks to a scanner.
    // A FIFO is not opened here: that would wait for its reader.
    struct stat st {};
    if (::stat(out, &st) == 0 && S_ISFIFO(st.st_mode)) {
        if (::access(out, W_OK) != 0) {
            say(std::string("cannot record into ") + out + ": " + std::strerror(errno) +
                "; the program runs unrecorded");
            return;
        }
    } else {
        const vk::UniqueFd probe(::open(out, O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644));
        if (!probe) {
            say(std::string("cannot record into ") + out + ": " + std::strerror(errno) +
                "; the program runs unrecorded");
            return;
        }
    }
    g_recording = true;
}

__attribute__((destructor)) void finish_recording()
{
    std::lock_guard lock(g_mu);
    if (!g_writer || g_owner != getpid() || g_finished)
        return;
    g_finished = true;
    g_finishing = true;
    g_recording = false;
    g_writer->finish("end " + std::to_string(g_exchanges) + "\n");
}

} // namespace

bool recording() { return g_recording.load(std::memory_order_relaxed); }

std::uint64_t now_ms() { return (mono_ns() - g_start_ns) / 1000000; }

void with_session(const std::function<void(Session &)> &fn)
{
    if (!recording())
        return;
    std::lock_guard lock(g_mu);
    // A child forked by the recorded process records nothing: the writer
    // thread stayed with its parent.
    if (g_writer && g_owner != getpid()) {
        g_recording = false;
        return;
    }
    if (g_finished || !recording() || !claim())
        return;
    fn(*g_session);
    const std::string header = header_changes(*g_session, g_written);
    if (!header.empty())
        g_writer->add_text(header);
    for (Exchange &e : g_session->exchanges) {
        ++g_exchanges;
        g_writer->add_exchange(std::move(e));
    }
    g_session->exchanges.clear();
}

void give_up(const std::string &why)
{
    // Also while the session's last text is written at exit, when nothing
    // is recorded any more.
    const bool was_recording = g_recording.exchange(false);
    if ((was_recording || g_finishing) && !g_gave_up.exchange(true))
        say(why);
}

} // namespace vk::recorder
