// The simulated network scanner: sets up its sockets and nftables table in
// the scanner namespace, starts and stops its threads, and answers for what
// it has recorded. The connection harness is sim_connection.cpp, the UDP
// responder udp_responder.cpp.
#include "sim/net/sim_scanner.h"

#include <chrono>
#include <sys/eventfd.h>
#include <unistd.h>

#include "sim/net/drop_syn_table.h"
#include "sim/net/namespaces.h"

namespace vk::netsim {

SimScanner::SimScanner(ScannerConfig config) : config_(std::move(config))
{
    if (!is_isolated() || scanner_netns_fd() < 0) {
        error_ = "no private scanner namespace (isolate_process not run)";
        return;
    }
    stop_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_fd_) {
        error_ = "eventfd failed";
        return;
    }
    {
        NetnsScope scope(scanner_netns_fd());
        if (!scope.ok()) {
            error_ = "cannot enter the scanner namespace";
            return;
        }
        if (!open_listeners())
            return;
        if (config_.udp && !open_udp_responder())
            return;
    }
    if (!config_.drop_syn_addresses.empty()) {
        std::string why;
        if (!run_nft(scanner_netns_fd(), drop_syn_table_script(config_.drop_syn_addresses), &why)) {
            error_ = "nftables: " + why;
            return;
        }
        nft_table_ = true;
    }
    if (!listeners_.empty())
        accept_thread_ = std::thread([this] { accept_loop(); });
    if (udp_fd_)
        udp_thread_ = std::thread([this] { udp_loop(); });
}

SimScanner::~SimScanner()
{
    stop_ = true;
    if (stop_fd_) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stop_fd_.get(), &one, sizeof one);
    }
    if (accept_thread_.joinable())
        accept_thread_.join();
    if (udp_thread_.joinable())
        udp_thread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mu_);
        threads.swap(conn_threads_);
    }
    for (auto &t : threads)
        t.join();
    listeners_.clear();
    udp_fd_.reset();
    if (nft_table_) {
        std::string why;
        run_nft(scanner_netns_fd(), delete_drop_syn_table_script(), &why);
    }
    stop_fd_.reset();
}

std::vector<ConnectionRecord> SimScanner::connections() const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<ConnectionRecord> out;
    for (const auto &c : conns_)
        out.push_back(*c);
    return out;
}

std::vector<UdpDatagram> SimScanner::datagrams() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return datagrams_;
}

std::vector<std::uint8_t> SimScanner::received_by(std::uint32_t local_ip) const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::uint8_t> out;
    for (const auto &c : conns_)
        if (c->local_ip == local_ip)
            out.insert(out.end(), c->received.begin(), c->received.end());
    return out;
}

bool SimScanner::wait_until(const std::function<bool()> &pred, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
}

bool SimScanner::wait_connections(std::size_t count, int timeout_ms) const
{
    return wait_until([&] { return conns_.size() >= count; }, timeout_ms);
}

bool SimScanner::wait_received(std::size_t connection, std::size_t total, int timeout_ms) const
{
    return wait_until([&] { return connection < conns_.size() && conns_[connection]->received.size() >= total; },
                      timeout_ms);
}

bool SimScanner::wait_finished(std::size_t connection, int timeout_ms) const
{
    return wait_until([&] { return connection < conns_.size() && conns_[connection]->finished; }, timeout_ms);
}

bool SimScanner::wait_sending_ended(std::size_t connection, int timeout_ms) const
{
    return wait_until([&] { return connection < conns_.size() && conns_[connection]->sending_ended; }, timeout_ms);
}

bool SimScanner::wait_datagrams(std::size_t count, int timeout_ms) const
{
    return wait_until([&] { return datagrams_.size() >= count; }, timeout_ms);
}

} // namespace vk::netsim
