// The connection harness of the simulated network scanner: the TCP
// listeners, the accept loop, one thread per connection running its
// handler, and the Connection the handler drives.
#include "sim/net/sim_connection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim/net/sim_scanner.h"
#include "sim/net/topology.h"
#include "sim/net/scanner_thread.h"

namespace vk::netsim {

// ---- Connection ----------------------------------------------------------

bool Connection::stopping() const { return owner_->stopping(); }

bool Connection::peer_closed() const
{
    std::lock_guard<std::mutex> lock(owner_->mu_);
    return owner_->conns_[index_]->peer_closed;
}

std::vector<std::uint8_t> Connection::received() const
{
    std::lock_guard<std::mutex> lock(owner_->mu_);
    return owner_->conns_[index_]->received;
}

std::size_t Connection::received_size() const
{
    std::lock_guard<std::mutex> lock(owner_->mu_);
    return owner_->conns_[index_]->received.size();
}

void Connection::take_in()
{
    unsigned char buf[65536];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    std::lock_guard<std::mutex> lock(owner_->mu_);
    ConnectionRecord &rec = *owner_->conns_[index_];
    if (n > 0)
        rec.received.insert(rec.received.end(), buf, buf + n);
    else
        rec.peer_closed = true;
    owner_->cv_.notify_all();
}

std::size_t Connection::take(std::size_t max)
{
    std::vector<std::uint8_t> buf(max);
    const ssize_t n = !fd_ ? -1 : ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    std::lock_guard<std::mutex> lock(owner_->mu_);
    ConnectionRecord &rec = *owner_->conns_[index_];
    if (n > 0)
        rec.received.insert(rec.received.end(), buf.data(), buf.data() + n);
    else
        rec.peer_closed = true;
    owner_->cv_.notify_all();
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

short Connection::wait_once(short events, int timeout_ms)
{
    if (!fd_ || stopping())
        return 0;
    const bool read = reading_ && !peer_closed();
    pollfd fds[2] = {{fd_.get(), static_cast<short>(events | (read ? POLLIN : 0)), 0}, {owner_->stop_fd_.get(), POLLIN, 0}};
    const int rc = ::poll(fds, 2, timeout_ms);
    if (rc <= 0 || (fds[1].revents & POLLIN))
        return 0;
    if (read && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
        take_in();
    return fds[0].revents;
}

bool Connection::send(const void *data, std::size_t len)
{
    const auto *p = static_cast<const unsigned char *>(data);
    std::size_t done = 0;
    while (done < len) {
        if (!fd_ || stopping())
            return false;
        const short ev = wait_once(POLLOUT, kPollSliceMs);
        if (ev & (POLLERR | POLLNVAL))
            return false;
        if (!(ev & POLLOUT))
            continue;
        const ssize_t n = ::send(fd_.get(), p + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
        std::lock_guard<std::mutex> lock(owner_->mu_);
        owner_->conns_[index_]->sent += static_cast<std::size_t>(n);
    }
    return true;
}

void Connection::pause(int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Rounded up: a pause never ends before its time (pause(1) must not
        // return at once because less than a whole millisecond is left).
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0 || stopping())
            return;
        if (reading_ && !peer_closed() && fd_.valid()) {
            wait_once(0, static_cast<int>(left < kPollSliceMs ? left : kPollSliceMs));
        } else {
            pollfd stop{owner_->stop_fd_.get(), POLLIN, 0};
            ::poll(&stop, 1, static_cast<int>(left < kPollSliceMs ? left : kPollSliceMs));
        }
    }
}

bool Connection::wait_received(std::size_t total, int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end && !stopping()) {
        {
            std::lock_guard<std::mutex> lock(owner_->mu_);
            const ConnectionRecord &rec = *owner_->conns_[index_];
            if (rec.received.size() >= total)
                return true;
            if (rec.peer_closed)
                return false;
        }
        // Never past the deadline: a wait of 50 ms is one of 50 ms, not a
        // whole slice.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        wait_once(0, static_cast<int>(left < kPollSliceMs ? (left > 0 ? left : 1) : kPollSliceMs));
    }
    std::lock_guard<std::mutex> lock(owner_->mu_);
    return owner_->conns_[index_]->received.size() >= total;
}

void Connection::idle(int max_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms < 0 ? 0 : max_ms);
    while (!stopping() && fd_.valid() && !(reading_ && peer_closed())) {
        if (max_ms >= 0 && std::chrono::steady_clock::now() >= end)
            return;
        if (reading_)
            wait_once(0, kPollSliceMs);
        else
            pause(kPollSliceMs);
    }
}

void Connection::note_sending_ended()
{
    std::lock_guard<std::mutex> lock(owner_->mu_);
    owner_->conns_[index_]->sending_ended = true;
    owner_->cv_.notify_all();
}

void Connection::close_write()
{
    if (fd_.valid() && ::shutdown(fd_.get(), SHUT_WR) == 0)
        note_sending_ended();
}

void Connection::reset()
{
    if (!fd_)
        return;
    linger lg{1, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    fd_.reset();
    note_sending_ended();
}

// ---- listeners and connection threads ---------------------------------------

bool SimScanner::open_listeners()
{
    for (std::uint32_t addr : config_.tcp_addresses) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        const int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (config_.receive_buffer > 0)
            ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &config_.receive_buffer, sizeof config_.receive_buffer);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kScannerPort);
        sa.sin_addr.s_addr = addr;
        if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 16) != 0) {
            error_ = "TCP listener on " + ipv4_text(addr) + ": " + std::strerror(errno);
            return false;
        }
        listeners_.push_back(std::move(fd));
    }
    return true;
}

void SimScanner::accept_loop()
{
    enter_scanner_namespace();
    std::vector<pollfd> fds;
    for (const UniqueFd &fd : listeners_)
        fds.push_back({fd.get(), POLLIN, 0});
    fds.push_back({stop_fd_.get(), POLLIN, 0});
    while (!stopping()) {
        if (::poll(fds.data(), fds.size(), kPollSliceMs) <= 0)
            continue;
        if (fds.back().revents & POLLIN)
            break;
        for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            UniqueFd fd(::accept4(fds[i].fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!fd)
                continue;
            if (config_.no_delay) {
                const int one = 1;
                ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            }
            auto rec = std::make_unique<ConnectionRecord>();
            rec->local_ip = config_.tcp_addresses[i];
            rec->peer_ip = peer.sin_addr.s_addr;
            rec->peer_port = ntohs(peer.sin_port);
            std::lock_guard<std::mutex> lock(mu_);
            const std::size_t index = conns_.size();
            conns_.push_back(std::move(rec));
            conn_threads_.emplace_back([this, index, fd = std::move(fd), addr = config_.tcp_addresses[i]]() mutable {
                serve(index, std::move(fd), addr);
            });
            cv_.notify_all();
        }
    }
}

void SimScanner::serve(std::size_t index, UniqueFd fd, std::uint32_t local_ip)
{
    enter_scanner_namespace();
    Connection conn(this, index, std::move(fd), local_ip);
    if (config_.on_connection)
        config_.on_connection(conn);
    else
        conn.idle();
    conn.fd_.reset();
    std::lock_guard<std::mutex> lock(mu_);
    conns_[index]->finished = true;
    cv_.notify_all();
}

} // namespace vk::netsim
