// Interposed socket calls: the network library's exchanges with scanners,
// which all go to or come from the scanner port (TCP data, UDP status, discovery
// and probe). A TCP socket is followed from its connect to that port, a UDP
// socket from its bind to or first datagram for that port; every other
// socket is passed through untouched.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "record/recorder/next_symbol.h"
#include "record/recorder/recorder.h"

// The fortified receive calls, declared by the C library's headers only
// when fortification is on; a library built that way calls these.
extern "C" ssize_t __recv_chk(int fd, void *buf, size_t len, size_t buflen, int flags);
extern "C" ssize_t __recvfrom_chk(int fd, void *buf, size_t len, size_t buflen, int flags, sockaddr *from,
                                  socklen_t *fromlen);

using vk::session::Bytes;
using vk::session::Kind;

namespace {

// What is known of one socket that is being recorded. The functions below work on a copy taken
// with followed() and store it back with update(), so the table's lock is not held while an
// exchange goes to the recorder. A change made to a copy is lost unless update() follows.
struct Followed {
    bool tcp = false;
    // TCP connections and UDP sockets are numbered from separate counters, so channel 1 can exist
    // once as a connection and once as a socket; the exchange's kind tells them apart.
    int channel = 0;
    // IPv4 address in network byte order, filled in by connect() only; a UDP exchange takes its
    // peer from each datagram instead.
    std::uint32_t peer = 0;
    bool pending = false; // connect in progress, outcome not yet seen
    bool ended = false;   // end of stream or reset seen
    std::uint64_t last_ms = 0; // up to where the scanner's silences are noted
};

// Guards the table and both counters below.
std::mutex g_fds_mu;
// Allocated and never deleted, so that a socket call made late in the process's exit, after static
// objects are destroyed, still finds a table.
std::unordered_map<int, Followed> *g_fds = new std::unordered_map<int, Followed>;
int g_next_connection = 1, g_next_socket = 1;

bool scanner_port(const sockaddr *a, socklen_t len)
{
    // The length is checked before the family and port are read, since the caller's address may be
    // shorter than a sockaddr_in. IPv6 addresses never match.
    if (!a || len < static_cast<socklen_t>(sizeof(sockaddr_in)) || a->sa_family != AF_INET)
        return false;
    return ntohs(reinterpret_cast<const sockaddr_in *>(a)->sin_port) == vk::session::kScannerPort;
}

bool followed(int fd, Followed *out)
{
    std::lock_guard lock(g_fds_mu);
    const auto it = g_fds->find(fd);
    if (it == g_fds->end())
        return false;
    *out = it->second;
    return true;
}

void update(int fd, const Followed &f)
{
    std::lock_guard lock(g_fds_mu);
    (*g_fds)[fd] = f;
}

void forget(int fd)
{
    std::lock_guard lock(g_fds_mu);
    g_fds->erase(fd);
}

std::string errno_name(int e)
{
    if (e == 0)
        return "ok";
    // Gives the symbolic name, such as "ECONNREFUSED"; a number unknown to the C library gives
    // null and becomes, for example, "errno9999".
    const char *n = strerrorname_np(e);
    return n ? n : "errno" + std::to_string(e);
}

// The prefix length of the interface that has address a; 24 when none has.
int prefix_of(std::uint32_t a)
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return 24;
    int prefix = 24;
    for (ifaddrs *i = list; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_netmask && i->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr == a)
            prefix = __builtin_popcount(reinterpret_cast<sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr);
    freeifaddrs(list);
    return prefix;
}

// The first host address seen goes to the header; the interface list is
// read for that one only, not at every connection and bind.
std::atomic<bool> g_host_noted{false};

void note_host(std::uint32_t a)
{
    // Zero stands both for a bind to all interfaces and for a failed local_address(); neither
    // names a host address.
    if (a == 0 || a == htonl(INADDR_ANY) || g_host_noted.load(std::memory_order_relaxed))
        return;
    const int prefix = prefix_of(a);
    // The interface list has been read by now, outside the recorder's lock. Two threads can both
    // get this far, so the address is tested again under the lock and the first one stays. The
    // flag is set in here so that it remains false when the session could not be taken.
    vk::recorder::with_session([&](vk::recorder::Session &s) {
        if (!s.host_address) {
            s.host_address = a;
            s.host_prefix = prefix;
            g_host_noted = true;
        }
    });
}

// Keeps one entry per address. A scanner first met through a TCP connect is entered without a
// reply, and the first discovery reply that comes later is filled in; further replies do not
// replace it. Runs inside a with_session() callback, because it changes the session.
void note_scanner(vk::recorder::Session &s, std::uint32_t a, const Bytes *reply)
{
    for (auto &n : s.scanners)
        if (n.address == a) {
            if (reply && n.discovery_reply.empty())
                n.discovery_reply = *reply;
            return;
        }
    vk::session::NetScanner n;
    n.address = a;
    if (reply)
        n.discovery_reply = *reply;
    s.scanners.push_back(n);
}

std::uint32_t local_address(int fd)
{
    VKRECORD_REAL(getsockname);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // For a connected socket this is the address the kernel chose for the route to the scanner.
    // The real function is called, and a failure gives 0, which note_host() ignores.
    if (real_getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0)
        return 0;
    return local.sin_addr.s_addr;
}

// Adds one TCP event to the session, with the scanner's silence before it when scanner_side is
// set. It moves f.last_ms in the caller's copy, so a caller that goes on following the socket must
// call update() afterwards.
void record(Followed &f, Kind kind, const void *data, std::size_t len, bool scanner_side)
{
    const std::uint64_t t = vk::recorder::now_ms();
    // The scanner's silence since the host last acted or a pause was noted:
    // gaps too short to note add up until they are not, so a slow stream
    // stays slow on replay.
    std::uint64_t pause = 0;
    if (scanner_side && t - f.last_ms >= vk::session::kPauseThresholdMs)
        pause = t - f.last_ms;
    vk::recorder::with_session([&](vk::recorder::Session &s) {
        vk::session::Exchange e;
        e.kind = kind;
        e.channel = f.channel;
        e.pause_ms = pause;
        if (data)
            e.bytes.assign(static_cast<const std::uint8_t *>(data), static_cast<const std::uint8_t *>(data) + len);
        vk::session::put_tcp_lines(std::move(e),
                                   [&](vk::session::Exchange line) { s.exchanges.push_back(std::move(line)); });
    });
    // Suppose the threshold were 50 ms and data came every 30 ms after a send at 0. At 30 the gap
    // is too short and last_ms stays 0; at 60 the gap is 60, so a pause of 60 is noted and last_ms
    // becomes 60. Moving it at 30 as well would lose the delay entirely.
    if (!scanner_side || pause)
        f.last_ms = t;
}

// A pending connect has turned out: write its outcome down.
void connect_outcome(int fd, Followed &f, const std::string &result)
{
    // Cleared in the caller's copy, so that the outcome is written once when the caller stores it.
    // The scanner's silence is counted from this moment on.
    f.pending = false;
    f.last_ms = vk::recorder::now_ms();
    vk::recorder::with_session([&](vk::recorder::Session &s) {
        vk::session::Exchange e;
        e.kind = Kind::TcpConnect;
        e.channel = f.channel;
        e.peer = f.peer;
        e.peer_port = vk::session::kScannerPort;
        e.result = vk::session::Result::parse(result);
        s.exchanges.push_back(std::move(e));
        note_scanner(s, f.peer, nullptr);
    });
    // Only a connection that was made has a local address worth noting. This stays outside the
    // callback above because note_host() calls with_session() itself, and the recorder's mutex
    // cannot be locked twice by one thread.
    if (result == "ok")
        note_host(local_address(fd));
}

void stream_received(int fd, Followed f, ssize_t rc, int err, const void *buf)
{
    if (f.pending)
        connect_outcome(fd, f, "ok");
    if (rc > 0) {
        record(f, Kind::TcpIn, buf, static_cast<std::size_t>(rc), true);
    } else if (!f.ended && rc == 0) {
        // Every further read at the end of a stream returns 0 again; the flag lets only the first
        // one become an exchange.
        f.ended = true;
        record(f, Kind::TcpEof, nullptr, 0, true);
    } else if (!f.ended && rc < 0 && (err == ECONNRESET || err == EPIPE)) {
        f.ended = true;
        record(f, Kind::TcpReset, nullptr, 0, true);
    } else {
        return;
    }
    update(fd, f);
}

// A datagram to or from peer on f's socket.
vk::session::Exchange datagram(Kind kind, const Followed &f, const sockaddr_in &peer, const void *buf,
                               std::size_t len)
{
    vk::session::Exchange e;
    e.kind = kind;
    e.channel = f.channel;
    e.peer = peer.sin_addr.s_addr;
    // The port is turned into host byte order, while the address above stays in network order as
    // elsewhere in the session.
    e.peer_port = ntohs(peer.sin_port);
    e.bytes.assign(static_cast<const std::uint8_t *>(buf), static_cast<const std::uint8_t *>(buf) + len);
    return e;
}

// The first n bytes of a message's parts as one run.
Bytes gathered(const msghdr &message, std::size_t n)
{
    Bytes got;
    // The kernel fills the parts in order, and the last one used may be only partly filled. With n
    // = 10 and parts of 4 and 8 bytes, 4 are taken from the first and 6 from the second.
    for (std::size_t i = 0; i < message.msg_iovlen && got.size() < n; ++i) {
        const auto *part = static_cast<const std::uint8_t *>(message.msg_iov[i].iov_base);
        got.insert(got.end(), part, part + std::min(message.msg_iov[i].iov_len, n - got.size()));
    }
    return got;
}

// What recv, __recv_chk and recvmsg do once the bytes are in buf (or, for
// recvmsg, scattered over message's parts).
ssize_t after_recv(int fd, ssize_t rc, const void *buf, const msghdr *message = nullptr)
{
    Followed f;
    if (vk::recorder::recording() && followed(fd, &f) && f.tcp) {
        // The recorder's own work can change errno, which the program reads after a failed
        // receive, so it is saved here and put back before returning.
        const int err = errno;
        // The gathered bytes are a temporary that lives until stream_received() has returned,
        // which is long enough because the exchange gets its own copy.
        if (message && rc > 0)
            stream_received(fd, f, rc, err, gathered(*message, static_cast<std::size_t>(rc)).data());
        else
            stream_received(fd, f, rc, err, buf);
        errno = err;
    }
    return rc;
}

void datagram_received(Followed f, ssize_t rc, const void *buf, const sockaddr *from)
{
    // Also drops a datagram whose sender was not filled in: a zeroed address has family 0, not
    // AF_INET.
    if (rc < 0 || !from || from->sa_family != AF_INET)
        return;
    const std::uint64_t t = vk::recorder::now_ms();
    vk::recorder::with_session([&](vk::recorder::Session &s) {
        vk::session::Exchange e =
            datagram(Kind::UdpIn, f, *reinterpret_cast<const sockaddr_in *>(from), buf, static_cast<std::size_t>(rc));
        // The wait is measured from the last sendto() on this socket. A socket that was bound but
        // has not sent yet has last_ms 0, and its datagrams carry no pause.
        if (f.last_ms && t - f.last_ms >= vk::session::kPauseThresholdMs)
            e.pause_ms = t - f.last_ms;
        // A reply flag: this is a scanner.
        if (rc > static_cast<ssize_t>(vk::kFlagOffset) && e.bytes[vk::kFlagOffset] == vk::kReplyFlag)
            note_scanner(s, e.peer, &e.bytes);
        // Must stay last: the move takes away the bytes that the reply check and note_scanner()
        // read.
        s.exchanges.push_back(std::move(e));
    });
}

} // namespace

extern "C" {

int connect(int fd, const sockaddr *addr, socklen_t len)
{
    VKRECORD_REAL(connect);
    VKRECORD_REAL(getsockopt);
    if (!vk::recorder::recording() || !scanner_port(addr, len))
        return real_connect(fd, addr, len);
    int type = 0;
    socklen_t type_len = sizeof type;
    // The port alone does not decide, since a UDP socket can be connected to it too; only stream
    // sockets are followed from here.
    if (real_getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_STREAM)
        return real_connect(fd, addr, len);
    const int rc = real_connect(fd, addr, len);
    const int err = errno;
    Followed f;
    f.tcp = true;
    f.peer = reinterpret_cast<const sockaddr_in *>(addr)->sin_addr.s_addr;
    {
        std::lock_guard lock(g_fds_mu);
        // Each attempt takes a number, including one that fails at once, so every recorded outcome
        // has a channel of its own.
        f.channel = g_next_connection++;
    }
    if (rc == 0 || err == EINPROGRESS) {
        // A non-blocking connect stays pending until getsockopt(), a transfer or close() settles
        // it. One that succeeded at once is settled right here, before update() stores the copy.
        f.pending = true;
        if (rc == 0)
            connect_outcome(fd, f, "ok");
        update(fd, f);
    } else {
        connect_outcome(fd, f, errno_name(err));
    }
    errno = err;
    return rc;
}

int getsockopt(int fd, int level, int name, void *value, socklen_t *len)
{
    VKRECORD_REAL(getsockopt);
    const int rc = real_getsockopt(fd, level, name, value, len);
    Followed f;
    // Programs learn how a non-blocking connect ended by reading SO_ERROR. That read clears the
    // error in the kernel, so the recorder uses the value already delivered to the caller rather
    // than asking again; 0 becomes "ok".
    if (rc == 0 && level == SOL_SOCKET && name == SO_ERROR && vk::recorder::recording() && followed(fd, &f) &&
        f.pending && value && len && *len >= sizeof(int)) {
        const int err = errno;
        connect_outcome(fd, f, errno_name(*static_cast<int *>(value)));
        update(fd, f);
        errno = err;
    }
    return rc;
}

int bind(int fd, const sockaddr *addr, socklen_t len)
{
    VKRECORD_REAL(bind);
    const int rc = real_bind(fd, addr, len);
    if (rc == 0 && vk::recorder::recording() && scanner_port(addr, len)) {
        const int err = errno;
        Followed f;
        {
            std::lock_guard lock(g_fds_mu);
            f.channel = g_next_socket++;
        }
        update(fd, f);
        note_host(reinterpret_cast<const sockaddr_in *>(addr)->sin_addr.s_addr);
        errno = err;
    }
    return rc;
}

ssize_t send(int fd, const void *buf, size_t len, int flags)
{
    VKRECORD_REAL(send);
    const ssize_t rc = real_send(fd, buf, len, flags);
    Followed f;
    if (rc > 0 && vk::recorder::recording() && followed(fd, &f) && f.tcp) {
        const int err = errno;
        if (f.pending)
            connect_outcome(fd, f, "ok");
        // Records the rc bytes the kernel accepted, not len. If 600 of 1000 are taken, the program
        // sends the other 400 in a later call, which is recorded then.
        record(f, Kind::TcpOut, buf, static_cast<std::size_t>(rc), false);
        update(fd, f);
        errno = err;
    }
    return rc;
}

ssize_t recv(int fd, void *buf, size_t len, int flags)
{
    VKRECORD_REAL(recv);
    const ssize_t rc = real_recv(fd, buf, len, flags);
    return after_recv(fd, rc, buf);
}

ssize_t __recv_chk(int fd, void *buf, size_t len, size_t buflen, int flags)
{
    VKRECORD_REAL(__recv_chk);
    // buflen is passed on, so the C library's check of the buffer size works as it does without
    // the recorder.
    const ssize_t rc = real___recv_chk(fd, buf, len, buflen, flags);
    return after_recv(fd, rc, buf);
}

ssize_t recvmsg(int fd, msghdr *message, int flags)
{
    VKRECORD_REAL(recvmsg);
    const ssize_t rc = real_recvmsg(fd, message, flags);
    return after_recv(fd, rc, nullptr, message);
}

ssize_t sendto(int fd, const void *buf, size_t len, int flags, const sockaddr *to, socklen_t tolen)
{
    VKRECORD_REAL(sendto);
    const ssize_t rc = real_sendto(fd, buf, len, flags, to, tolen);
    if (rc < 0 || !vk::recorder::recording())
        return rc;
    const int err = errno;
    Followed f;
    const bool known = followed(fd, &f);
    // Without a destination, sendto() on a connected TCP socket is the same as send() and is
    // recorded the same way.
    if (known && f.tcp && !to) {
        if (f.pending)
            connect_outcome(fd, f, "ok");
        record(f, Kind::TcpOut, buf, static_cast<std::size_t>(rc), false);
        update(fd, f);
    } else if (scanner_port(to, tolen) && (!known || !f.tcp)) {
        // A socket already followed, by its bind or an earlier datagram, keeps its channel; only a
        // new one takes a number.
        if (!known) {
            std::lock_guard lock(g_fds_mu);
            f.channel = g_next_socket++;
        }
        f.last_ms = vk::recorder::now_ms();
        vk::recorder::with_session([&](vk::recorder::Session &s) {
            s.exchanges.push_back(datagram(Kind::UdpOut, f, *reinterpret_cast<const sockaddr_in *>(to), buf,
                                           static_cast<std::size_t>(rc)));
        });
        update(fd, f);
    }
    errno = err;
    return rc;
}

namespace {
ssize_t after_recvfrom(int fd, ssize_t rc, void *buf, const sockaddr *from, const sockaddr_in &own)
{
    Followed f;
    if (!vk::recorder::recording() || !followed(fd, &f))
        return rc;
    const int err = errno;
    // On a TCP socket the sender's address plays no part. For UDP it is the caller's buffer when
    // one was given, otherwise the one the recorder supplied.
    if (f.tcp)
        stream_received(fd, f, rc, err, buf);
    else
        datagram_received(f, rc, buf, from ? from : reinterpret_cast<const sockaddr *>(&own));
    errno = err;
    return rc;
}
} // namespace

ssize_t recvfrom(int fd, void *buf, size_t len, int flags, sockaddr *from, socklen_t *fromlen)
{
    VKRECORD_REAL(recvfrom);
    if (from || !vk::recorder::recording())
        return after_recvfrom(fd, real_recvfrom(fd, buf, len, flags, from, fromlen), buf, from, {});
    // The caller does not want the sender; the recorder does.
    sockaddr_in own{};
    socklen_t own_len = sizeof own;
    // The sender goes into the recorder's own buffer; the caller passed null and sees no
    // difference.
    const ssize_t rc = real_recvfrom(fd, buf, len, flags, reinterpret_cast<sockaddr *>(&own), &own_len);
    return after_recvfrom(fd, rc, buf, nullptr, own);
}

ssize_t __recvfrom_chk(int fd, void *buf, size_t len, size_t buflen, int flags, sockaddr *from, socklen_t *fromlen)
{
    VKRECORD_REAL(__recvfrom_chk);
    if (from || !vk::recorder::recording())
        return after_recvfrom(fd, real___recvfrom_chk(fd, buf, len, buflen, flags, from, fromlen), buf, from, {});
    sockaddr_in own{};
    socklen_t own_len = sizeof own;
    const ssize_t rc = real___recvfrom_chk(fd, buf, len, buflen, flags, reinterpret_cast<sockaddr *>(&own), &own_len);
    return after_recvfrom(fd, rc, buf, nullptr, own);
}

int close(int fd)
{
    VKRECORD_REAL(close);
    Followed f;
    if (!vk::recorder::recording() || !followed(fd, &f))
        return real_close(fd);
    // Must come before the real close: once the descriptor is free, another thread can be given
    // the same number, and forgetting it afterwards could remove that new socket's entry.
    forget(fd);
    const int rc = real_close(fd);
    const int err = errno;
    // A connect whose outcome was never seen was abandoned by the program, so it is recorded as a
    // timeout and without a close event. Closing a UDP socket records nothing.
    if (f.tcp && f.pending)
        connect_outcome(fd, f, "timeout");
    else if (f.tcp)
        record(f, Kind::TcpClose, nullptr, 0, false);
    errno = err;
    return rc;
}

} // extern "C"
