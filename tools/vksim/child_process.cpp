#include "child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char **environ;

namespace vksim {
namespace {

sigset_t waited_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&set, sig);
    return set;
}

} // namespace

void block_forwarded_signals()
{
    const sigset_t set = waited_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int run_command(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                std::string *error)
{
    std::vector<std::string> env_store;
    // The entries given replace those of the same name.
    auto named = [&env](const char *entry) {
        for (const auto &e : env) {
            const auto eq = e.find('=');
            if (std::strncmp(entry, e.c_str(), eq + 1) == 0)
                return true;
        }
        return false;
    };
    for (char **e = environ; *e; ++e)
        if (!named(*e))
            env_store.emplace_back(*e);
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

    const sigset_t set = waited_signals();
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0 && errno != EINTR) {
            *error = std::string("cannot wait for the command: ") + std::strerror(errno);
            return -1;
        }
        // A signal the kernel sent (SI_KERNEL: the terminal's Ctrl-C or
        // hang-up) went to the whole foreground process group, COMMAND
        // included: passing it on would deliver it twice.
        siginfo_t info{};
        const int sig = sigwaitinfo(&set, &info);
        if (sig > 0 && sig != SIGCHLD && info.si_code != SI_KERNEL)
            kill(pid, sig);
    }
}

} // namespace vksim
