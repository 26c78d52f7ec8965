#include "replay_child.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

extern char **environ;

namespace vksim {
namespace {

constexpr std::uint64_t kGraceMs = 1500; // after a divergence, before SIGTERM
constexpr std::uint64_t kKillMs = 3000;  // after SIGTERM, before SIGKILL

std::uint64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

} // namespace

int run_replayed_command(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                         const std::function<bool()> &diverged, std::string *error)
{
    std::vector<std::string> env_store;
    for (char **e = environ; *e; ++e) {
        bool replaced = false;
        for (const auto &x : env)
            replaced = replaced || std::strncmp(*e, x.c_str(), x.find('=') + 1) == 0;
        if (!replaced)
            env_store.emplace_back(*e);
    }
    env_store.insert(env_store.end(), env.begin(), env.end());
    std::vector<char *> envp, args;
    for (auto &e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_store = argv;
    for (auto &a : argv_store)
        args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        *error = "cannot run " + argv[0] + ": " + std::strerror(rc);
        return -1;
    }

    // The signals are blocked in every thread (block_forwarded_signals).
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&set, sig);
    std::uint64_t diverged_at = 0, terminated_at = 0;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0 && errno != EINTR) {
            *error = std::string("cannot wait for the command: ") + std::strerror(errno);
            return -1;
        }
        const std::uint64_t t = now_ms();
        if (!diverged_at && diverged())
            diverged_at = t;
        if (diverged_at && !terminated_at && t - diverged_at >= kGraceMs) {
            kill(pid, SIGTERM);
            terminated_at = t;
        }
        if (terminated_at && t - terminated_at >= kKillMs)
            kill(pid, SIGKILL);
        const timespec slice = {0, 50 * 1000 * 1000};
        const int sig = sigtimedwait(&set, nullptr, &slice);
        if (sig > 0 && sig != SIGCHLD)
            kill(pid, sig);
    }
}

} // namespace vksim
