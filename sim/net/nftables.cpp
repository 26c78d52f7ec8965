// nftables inside a network namespace, and the simulated scanner's table
// that drops SYNs to the scanner port.
#include "sim/net/nftables.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Common/internal/scanner_wire.h"
#include "Common/internal/unique_fd.h"
#include "sim/net/drop_syn_table.h"
#include "sim/net/topology.h"

namespace vk::netsim {
namespace {

const char *kNftTable = "vk_sim";

} // namespace

std::string drop_syn_table_script(const std::vector<std::uint32_t> &addresses)
{
    std::string rules = std::string("table ip ") + kNftTable + " {\n chain input {\n  type filter hook input priority 0; policy accept;\n";
    for (std::uint32_t addr : addresses)
        rules += "  ip daddr " + ipv4_text(addr) + " tcp dport " + std::to_string(kScannerPort) + " drop\n";
    rules += " }\n}\n";
    return rules;
}

std::string delete_drop_syn_table_script() { return std::string("delete table ip ") + kNftTable + "\n"; }

bool run_nft(int ns_fd, const std::string &script, std::string *why)
{
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        *why = "pipe failed";
        return false;
    }
    UniqueFd read_end(in[0]);
    UniqueFd write_end(in[1]);
    const pid_t pid = ::fork();
    if (pid < 0) {
        *why = "fork failed";
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (::setns(ns_fd, CLONE_NEWNET) != 0 || ::dup2(read_end.get(), 0) < 0)
            ::_exit(126);
        const char *argv[] = {"nft", "-f", "-", nullptr};
        ::execv("/usr/sbin/nft", const_cast<char *const *>(argv));
        ::execvp("nft", const_cast<char *const *>(argv));
        ::_exit(127);
    }
    read_end.reset();
    const bool written = ::write(write_end.get(), script.data(), script.size()) == static_cast<ssize_t>(script.size());
    write_end.reset();
    // nft answers in milliseconds; one that hangs is killed after 10 s.
    int status = 0;
    for (int waited_ms = 0;; waited_ms += 10) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            break;
        if (waited_ms == 10000)
            ::kill(pid, SIGKILL);
        ::usleep(10000);
    }
    if (!written || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = "nft failed (status " + std::to_string(status) + ")";
        return false;
    }
    return true;
}

} // namespace vk::netsim
