#include "tools/vksim/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "tools/process/child_spawn.h"
#include "tools/process/signal_set.h"

namespace vk::vksim {
namespace {

sigset_t waited_signals()
{
    return vk::proc::signal_set({SIGINT, SIGTERM, SIGHUP, SIGCHLD});
}

} // namespace

void block_forwarded_signals()
{
    const sigset_t set = waited_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int run_command(const std::vector<std::string> &argv, const std::vector<std::string> &env, std::string *error,
                const RunControl &control)
{
    const auto &every_slice = control.every_slice;
    vk::proc::ChildSetup setup;
    setup.search_path = true;
    setup.own_group = control.own_group;
    setup.env = env;
    setup.inherit_fds = control.inherit_fds;
    setup.stdout_fd = control.stdout_fd;
    pid_t pid = -1;
    const int rc = vk::proc::spawn_child(argv, setup, &pid);
    if (rc != 0) {
        *error = "cannot run " + (argv.empty() ? std::string() : argv[0]) + ": " + std::strerror(rc);
        return -1;
    }
    if (control.on_start)
        control.on_start(pid);

    const sigset_t set = waited_signals();
    const timespec slice = {0, 50 * 1000 * 1000};
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return vk::proc::exit_code(status);
        if (done < 0 && errno != EINTR) {
            *error = std::string("cannot wait for the command: ") + std::strerror(errno);
            return -1;
        }
        if (every_slice)
            every_slice(pid);
        // A signal the kernel sent (SI_KERNEL: the terminal's Ctrl-C or
        // hang-up) went to the whole foreground process group, COMMAND
        // included unless it has a group of its own: passing it on would
        // deliver it twice.
        siginfo_t info{};
        const int sig = every_slice ? sigtimedwait(&set, &info, &slice) : sigwaitinfo(&set, &info);
        if (sig <= 0 || sig == SIGCHLD)
            continue;
        if (control.on_signal)
            control.on_signal(sig);
        if (control.own_group)
            kill(-pid, sig);
        else if (info.si_code != SI_KERNEL)
            kill(pid, sig);
    }
}

void end_process_group(pid_t group)
{
    if (group <= 0 || kill(-group, SIGTERM) != 0)
        return;
    const timespec tick = {0, 20 * 1000 * 1000};
    for (int i = 0; i < 50; ++i) {
        // Members that vksim adopted (it is their subreaper) are reaped here.
        while (waitpid(-group, nullptr, WNOHANG) > 0) {
        }
        if (kill(-group, 0) != 0)
            return;
        nanosleep(&tick, nullptr);
    }
    kill(-group, SIGKILL);
    while (waitpid(-group, nullptr, WNOHANG) > 0) {
    }
}

} // namespace vk::vksim
