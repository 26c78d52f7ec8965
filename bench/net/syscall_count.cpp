// The definitions below replace the C library's for the whole process; the
// fortified inline wrappers would collide with them.
#undef _FORTIFY_SOURCE

#include "bench/net/syscall_count.h"

#include <cerrno>
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

thread_local bool t_counting = false;
thread_local std::uint64_t t_entries = 0;
thread_local std::uint64_t t_empty = 0;

template <typename Fn>
Fn next_definition(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

inline void counted()
{
    if (t_counting)
        ++t_entries;
}

inline ssize_t counted_receive(ssize_t result)
{
    if (t_counting && result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        ++t_empty;
    return result;
}

} // namespace

namespace bench {

void count_entries_start()
{
    t_entries = 0;
    t_empty = 0;
    t_counting = true;
}

std::uint64_t count_entries_stop()
{
    t_counting = false;
    return t_entries;
}

std::uint64_t empty_receives() { return t_empty; }

} // namespace bench

#define BENCH_FORWARD(ret, name, params, args)                                                                     \
    extern "C" ret name params                                                                                     \
    {                                                                                                              \
        static auto *const real = next_definition<ret(*) params>(#name);                                          \
        counted();                                                                                                 \
        return real args;                                                                                          \
    }

#define BENCH_FORWARD_RECEIVE(name, params, args)                                                                  \
    extern "C" ssize_t name params                                                                                 \
    {                                                                                                              \
        static auto *const real = next_definition<ssize_t(*) params>(#name);                                      \
        counted();                                                                                                 \
        return counted_receive(real args);                                                                         \
    }

BENCH_FORWARD_RECEIVE(recv, (int fd, void *buf, size_t len, int flags), (fd, buf, len, flags))
BENCH_FORWARD_RECEIVE(recvfrom, (int fd, void *buf, size_t len, int flags, sockaddr *from, socklen_t *size),
                      (fd, buf, len, flags, from, size))
BENCH_FORWARD_RECEIVE(recvmsg, (int fd, msghdr *msg, int flags), (fd, msg, flags))
BENCH_FORWARD(ssize_t, read, (int fd, void *buf, size_t len), (fd, buf, len))
BENCH_FORWARD(ssize_t, readv, (int fd, const iovec *iov, int count), (fd, iov, count))
BENCH_FORWARD(int, poll, (pollfd *fds, nfds_t n, int timeout), (fds, n, timeout))
BENCH_FORWARD(int, ppoll, (pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *mask),
              (fds, n, timeout, mask))
BENCH_FORWARD(int, select, (int n, fd_set *r, fd_set *w, fd_set *e, timeval *timeout), (n, r, w, e, timeout))
BENCH_FORWARD(int, pselect,
              (int n, fd_set *r, fd_set *w, fd_set *e, const timespec *timeout, const sigset_t *mask),
              (n, r, w, e, timeout, mask))
BENCH_FORWARD(int, epoll_wait, (int fd, epoll_event *events, int max, int timeout), (fd, events, max, timeout))
BENCH_FORWARD(int, epoll_pwait, (int fd, epoll_event *events, int max, int timeout, const sigset_t *mask),
              (fd, events, max, timeout, mask))
