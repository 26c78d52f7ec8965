#include "tests/tools/run_tool.h"

#include <fcntl.h>
#include <pty.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Common/internal/clock.h"
#include "tools/process/child_spawn.h"

namespace tooltest {

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

RunResult run(const std::vector<std::string> &argv, const RunOptions &opts)
{
    RunResult r;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        return r;

    vk::proc::ChildSetup setup;
    setup.stdout_fd = out_pipe[1];
    setup.stderr_fd = err_pipe[1];
    setup.stdin_null = true;
    setup.default_signals = true; // and, as always, no signal blocked
    setup.env = opts.env;

    const std::uint64_t start = vk::now_ms();
    pid_t pid = -1;
    const int spawn_rc = vk::proc::spawn_child(argv, setup, &pid);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawn_rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        r.err = std::string("spawn failed: ") + std::strerror(spawn_rc);
        return r;
    }

    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    std::uint64_t signal_at = 0, condition_at = 0;
    bool second_sent = false;
    while (open_fds > 0) {
        const std::uint64_t t = vk::now_ms();
        if (t - start > opts.timeout_ms) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (signal_at && opts.second_interrupt_ms && !second_sent && t - signal_at >= opts.second_interrupt_ms) {
            kill(pid, opts.interrupt_signal);
            second_sent = true;
        }
        if (opts.interrupt_when && !signal_at) {
            if (!condition_at && opts.interrupt_when(r.err))
                condition_at = t;
            if (condition_at && t - condition_at >= opts.interrupt_delay_ms) {
                kill(pid, opts.interrupt_signal);
                signal_at = t;
            }
        }
        if (poll(fds, 2, 20) < 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0)
            close(f.fd);
    r.exit_code = vk::proc::wait_exit_code(pid);
    const std::uint64_t end = vk::now_ms();
    r.elapsed_ms = end - start;
    r.after_signal_ms = signal_at ? end - signal_at : 0;
    return r;
}

RunResult run_on_terminal(const std::vector<std::string> &argv, const TerminalRun &opts)
{
    RunResult r;
    std::vector<std::string> argv_store = argv;
    std::vector<char *> args;
    for (auto &a : argv_store)
        args.push_back(a.data());
    args.push_back(nullptr);
    int master = -1;
    const std::uint64_t start = vk::now_ms();
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        r.err = std::string("forkpty failed: ") + std::strerror(errno);
        return r;
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            signal(sig, SIG_DFL);
        execv(args[0], args.data());
        _exit(127);
    }
    std::uint64_t condition_at = 0, typed_at = 0;
    for (;;) {
        const std::uint64_t t = vk::now_ms();
        if (t - start > opts.timeout_ms) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (opts.type_when && !typed_at) {
            if (!condition_at && opts.type_when(r.out))
                condition_at = t;
            if (condition_at && t - condition_at >= opts.type_delay_ms) {
                if (write(master, opts.type.data(), opts.type.size()) == static_cast<ssize_t>(opts.type.size()))
                    typed_at = t;
            }
        }
        pollfd pfd{master, POLLIN, 0};
        if (poll(&pfd, 1, 20) < 0)
            continue;
        if (!(pfd.revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0)
            r.out.append(buf, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break; // EIO: every process holding the terminal is gone
    }
    close(master);
    r.exit_code = vk::proc::wait_exit_code(pid);
    const std::uint64_t end = vk::now_ms();
    r.elapsed_ms = end - start;
    r.after_signal_ms = typed_at ? end - typed_at : 0;
    return r;
}

std::vector<std::string> terminal_lines(const std::string &out)
{
    std::vector<std::string> lines(1);
    std::size_t col = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        std::string &line = lines.back();
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            col = 0;
        } else if (c == '\033' && i + 1 < out.size() && out[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < out.size() && !(out[j] >= 0x40 && out[j] <= 0x7e))
                ++j;
            if (j < out.size() && out[j] == 'K' && col < line.size())
                line.erase(col);
            i = j;
        } else {
            if (col < line.size())
                line[col] = c;
            else
                line.push_back(c);
            ++col;
        }
    }
    return lines;
}

RunResult run_for(const std::vector<std::string> &argv, std::uint64_t timeout_ms)
{
    RunOptions opts;
    opts.timeout_ms = timeout_ms;
    return run(argv, opts);
}

} // namespace tooltest
