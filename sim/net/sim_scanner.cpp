#include "sim/net/netsim/sim_scanner.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <csignal>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Common/structure.h"
#include "sim/net/netsim/namespaces.h"
#include "sim/net/netsim/topology.h"

namespace vk::netsim {
namespace {

constexpr int kPollSliceMs = 100;
const char *kNftTable = "vk_sim";

void enter_scanner_namespace()
{
    if (::setns(scanner_netns_fd(), CLONE_NEWNET) != 0) {
        std::perror("netsim: simulator thread cannot enter the scanner namespace");
        std::abort();
    }
}

// A datagram's header: the peer's address, one buffer and room for the
// IP_PKTINFO control message.
msghdr one_buffer_message(sockaddr_in *peer, iovec *iov, unsigned char *control, std::size_t control_size)
{
    msghdr msg{};
    msg.msg_name = peer;
    msg.msg_namelen = sizeof *peer;
    msg.msg_iov = iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = control_size;
    return msg;
}

} // namespace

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

void Connection::take_in()
{
    unsigned char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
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
    const ssize_t n = fd_ < 0 ? -1 : ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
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
    if (fd_ < 0 || stopping())
        return 0;
    const bool read = reading_ && !peer_closed();
    pollfd fds[2] = {{fd_, static_cast<short>(events | (read ? POLLIN : 0)), 0}, {owner_->stop_fd_, POLLIN, 0}};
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
        if (fd_ < 0 || stopping())
            return false;
        const short ev = wait_once(POLLOUT, kPollSliceMs);
        if (ev & (POLLERR | POLLNVAL))
            return false;
        if (!(ev & POLLOUT))
            continue;
        const ssize_t n = ::send(fd_, p + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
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
        if (reading_ && !peer_closed() && fd_ >= 0) {
            wait_once(0, static_cast<int>(left < kPollSliceMs ? left : kPollSliceMs));
        } else {
            pollfd stop{owner_->stop_fd_, POLLIN, 0};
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
        wait_once(0, kPollSliceMs);
    }
    std::lock_guard<std::mutex> lock(owner_->mu_);
    return owner_->conns_[index_]->received.size() >= total;
}

void Connection::idle(int max_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms < 0 ? 0 : max_ms);
    while (!stopping() && fd_ >= 0 && !(reading_ && peer_closed())) {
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
    if (fd_ >= 0 && ::shutdown(fd_, SHUT_WR) == 0)
        note_sending_ended();
}

void Connection::reset()
{
    if (fd_ < 0)
        return;
    linger lg{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd_);
    fd_ = -1;
    note_sending_ended();
}

// ---- SimScanner ------------------------------------------------------------

SimScanner::SimScanner(ScannerConfig config) : config_(std::move(config))
{
    if (!is_isolated() || scanner_netns_fd() < 0) {
        error_ = "no private scanner namespace (isolate_process not run)";
        return;
    }
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) {
        error_ = "eventfd failed";
        return;
    }
    {
        NetnsScope scope(scanner_netns_fd());
        if (!scope.ok()) {
            error_ = "cannot enter the scanner namespace";
            return;
        }
        for (std::uint32_t addr : config_.tcp_addresses) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (config_.receive_buffer > 0)
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &config_.receive_buffer, sizeof config_.receive_buffer);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(kScannerPort);
            sa.sin_addr.s_addr = addr;
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
                error_ = "TCP listener on " + ipv4_text(addr) + ": " + std::strerror(errno);
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            listeners_.push_back(fd);
        }
        if (config_.udp) {
            udp_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            const int one = 1;
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(kScannerPort);
            sa.sin_addr.s_addr = htonl(INADDR_ANY);
            if (udp_fd_ < 0 || ::setsockopt(udp_fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0 ||
                ::setsockopt(udp_fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
                ::bind(udp_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
                error_ = std::string("UDP responder: ") + std::strerror(errno);
                return;
            }
        }
    }
    if (!config_.drop_syn_addresses.empty()) {
        std::string rules = std::string("table ip ") + kNftTable + " {\n chain input {\n  type filter hook input priority 0; policy accept;\n";
        for (std::uint32_t addr : config_.drop_syn_addresses)
            rules += "  ip daddr " + ipv4_text(addr) + " tcp dport " + std::to_string(kScannerPort) + " drop\n";
        rules += " }\n}\n";
        std::string why;
        if (!run_nft(scanner_netns_fd(), rules, &why)) {
            error_ = "nftables: " + why;
            return;
        }
        nft_table_ = true;
    }
    if (!listeners_.empty())
        accept_thread_ = std::thread([this] { accept_loop(); });
    if (udp_fd_ >= 0)
        udp_thread_ = std::thread([this] { udp_loop(); });
}

SimScanner::~SimScanner()
{
    stop_ = true;
    if (stop_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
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
    for (int fd : listeners_)
        ::close(fd);
    if (udp_fd_ >= 0)
        ::close(udp_fd_);
    if (nft_table_) {
        std::string why;
        run_nft(scanner_netns_fd(), std::string("delete table ip ") + kNftTable + "\n", &why);
    }
    if (stop_fd_ >= 0)
        ::close(stop_fd_);
}

void SimScanner::accept_loop()
{
    enter_scanner_namespace();
    std::vector<pollfd> fds;
    for (int fd : listeners_)
        fds.push_back({fd, POLLIN, 0});
    fds.push_back({stop_fd_, POLLIN, 0});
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
            const int fd = ::accept4(fds[i].fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            auto rec = std::make_unique<ConnectionRecord>();
            rec->local_ip = config_.tcp_addresses[i];
            rec->peer_ip = peer.sin_addr.s_addr;
            rec->peer_port = ntohs(peer.sin_port);
            std::lock_guard<std::mutex> lock(mu_);
            const std::size_t index = conns_.size();
            conns_.push_back(std::move(rec));
            conn_threads_.emplace_back([this, index, fd, addr = config_.tcp_addresses[i]] { serve(index, fd, addr); });
            cv_.notify_all();
        }
    }
}

void SimScanner::serve(std::size_t index, int fd, std::uint32_t local_ip)
{
    enter_scanner_namespace();
    Connection conn(this, index, fd, local_ip);
    if (config_.on_connection)
        config_.on_connection(conn);
    else
        conn.idle();
    if (conn.fd_ >= 0)
        ::close(conn.fd_);
    std::lock_guard<std::mutex> lock(mu_);
    conns_[index]->finished = true;
    cv_.notify_all();
}

void SimScanner::udp_loop()
{
    enter_scanner_namespace();
    while (!stopping()) {
        pollfd fds[2] = {{udp_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, kPollSliceMs) <= 0)
            continue;
        if (fds[1].revents & POLLIN)
            break;
        unsigned char buf[65536];
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
        sockaddr_in src{};
        iovec iov{buf, sizeof buf};
        msghdr msg = one_buffer_message(&src, &iov, control, sizeof control);
        const ssize_t n = ::recvmsg(udp_fd_, &msg, MSG_DONTWAIT);
        if (n < 0)
            continue;
        UdpDatagram dg;
        dg.src_ip = src.sin_addr.s_addr;
        dg.src_port = ntohs(src.sin_port);
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                dg.dst_ip = info.ipi_addr.s_addr;
                dg.local_ip = info.ipi_spec_dst.s_addr;
            }
        }
        dg.bytes.assign(buf, buf + n);
        {
            std::lock_guard<std::mutex> lock(mu_);
            datagrams_.push_back(dg);
            cv_.notify_all();
        }
        if (!config_.on_datagram)
            continue;
        const bool unicast = dg.dst_ip == dg.local_ip;
        for (const UdpReply &reply : config_.on_datagram(dg)) {
            if (reply.delay_ms > 0) {
                pollfd stop{stop_fd_, POLLIN, 0};
                if (::poll(&stop, 1, reply.delay_ms) > 0)
                    return;
            }
            in_pktinfo info{};
            info.ipi_spec_dst.s_addr = reply.from_ip ? reply.from_ip : (unicast ? dg.dst_ip : dg.local_ip);
            alignas(cmsghdr) unsigned char out_control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
            iovec out_iov{const_cast<std::uint8_t *>(reply.bytes.data()), reply.bytes.size()};
            msghdr out = one_buffer_message(&src, &out_iov, out_control, sizeof out_control);
            cmsghdr *c = CMSG_FIRSTHDR(&out);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            ::sendmsg(udp_fd_, &out, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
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

// ---- ready-made behaviour ----------------------------------------------------

TcpHandler send_chunks(std::vector<std::string> chunks, int pause_ms, Then then)
{
    return [chunks = std::move(chunks), pause_ms, then](Connection &c) {
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            if (i > 0)
                c.pause(pause_ms);
            if (!c.send(chunks[i]))
                return;
        }
        switch (then) {
        case Then::Idle:
            c.idle();
            break;
        case Then::CloseWrite:
            c.close_write();
            c.idle();
            break;
        case Then::Close:
            break;
        case Then::Reset:
            c.reset();
            break;
        }
    };
}

UdpHandler reply_with(std::vector<std::uint8_t> bytes, std::uint32_t from_ip)
{
    return [bytes = std::move(bytes), from_ip](const UdpDatagram &) {
        return std::vector<UdpReply>{UdpReply{bytes, from_ip, 0}};
    };
}

std::vector<std::uint8_t> status_reply(std::uint8_t high_error, std::uint8_t flag, const char *model)
{
    const ResponseDeviceInfo r = make_status_reply(high_error, model, 0, flag);
    const auto *p = reinterpret_cast<const std::uint8_t *>(&r);
    return std::vector<std::uint8_t>(p, p + sizeof r);
}

bool run_nft(int ns_fd, const std::string &script, std::string *why)
{
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        *why = "pipe failed";
        return false;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        *why = "fork failed";
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (::setns(ns_fd, CLONE_NEWNET) != 0 || ::dup2(in[0], 0) < 0)
            ::_exit(126);
        const char *argv[] = {"nft", "-f", "-", nullptr};
        ::execv("/usr/sbin/nft", const_cast<char *const *>(argv));
        ::execvp("nft", const_cast<char *const *>(argv));
        ::_exit(127);
    }
    ::close(in[0]);
    const bool written = ::write(in[1], script.data(), script.size()) == static_cast<ssize_t>(script.size());
    ::close(in[1]);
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
