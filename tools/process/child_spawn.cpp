/*
 * Starts a child with posix_spawn and turns its end into a shell-like exit code. spawn_child()
 * copies the arguments, takes the environment from environment_with(), translates ChildSetup into
 * file actions and attributes, and sets the pid. That pid can go to wait_exit_code(), which reaps
 * the child and passes its status to exit_code().
 */
#include "tools/process/child_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char **environ;

namespace vk::proc {
namespace {

// The pointers lead into items, which must outlive the result and stay unchanged; the null at the
// end marks where the list stops.
std::vector<char *> pointers(std::vector<std::string> &items)
{
    std::vector<char *> out;
    for (auto &s : items)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

std::vector<std::string> environment_with(const std::vector<std::string> &extra)
{
    auto replaced = [&extra](const char *entry) {
        // Compared up to and including the '=': five characters for PATH=/bin, so an entry
        // PATHEXT=x is kept.
        for (const auto &e : extra)
            if (std::strncmp(entry, e.c_str(), e.find('=') + 1) == 0)
                return true;
        return false;
    };
    std::vector<std::string> out;
    for (char **e = environ; *e; ++e)
        if (!replaced(*e))
            out.emplace_back(*e);
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

int spawn_child(const std::vector<std::string> &argv, const ChildSetup &setup, pid_t *pid)
{
    if (argv.empty())
        return EINVAL;
    std::vector<std::string> argv_store = argv;
    std::vector<std::string> env_store = environment_with(setup.env);
    std::vector<char *> args = pointers(argv_store), envp = pointers(env_store);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child runs these actions in the order added, so a stderr_fd of 1 goes where standard
    // output was just sent.
    if (setup.stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, setup.stdout_fd, 1);
    if (setup.stderr_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, setup.stderr_fd, 2);
    for (int fd : setup.inherit_fds)
        posix_spawn_file_actions_adddup2(&actions, fd, fd); // the same number: close-on-exec cleared
    if (setup.stdin_null)
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // A signal mask survives exec, so a child started from a thread that blocks SIGTERM would
    // otherwise block it too.
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGMASK;
    if (setup.default_signals) {
        posix_spawnattr_setsigdefault(&attr, &all);
        flags |= POSIX_SPAWN_SETSIGDEF;
    }
    if (setup.own_group) {
        // Group 0 stands for a new group numbered by the child's own pid.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    const int rc = setup.search_path ? posix_spawnp(pid, args[0], &actions, &attr, args.data(), envp.data())
                                     : posix_spawn(pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
}

int exit_code(int wait_status)
{
    // Exit status 3 gives 3; a child ended by SIGKILL (9) gives 128 + 9 = 137.
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

int wait_exit_code(pid_t pid)
{
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, 0) == pid)
            return exit_code(status);
        if (errno != EINTR)
            return -1;
    }
}

} // namespace vk::proc
