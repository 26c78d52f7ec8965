// A reader of a FIFO for the tests of tool outputs: it reads on a thread of
// its own until every writer has closed the FIFO, for a bounded time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace tooltest {

// Reads a FIFO on a thread of its own until its writers close it, for a
// bounded time; opened without blocking, so a writer that never comes
// cannot hang the test.
class FifoReader {
public:
    explicit FifoReader(const std::string &path) : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC))
    {
        if (fd_ >= 0)
            thread_ = std::thread([this] { read_all(); });
    }
    ~FifoReader()
    {
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool opened() const { return fd_ >= 0; }
    const std::string &bytes()
    {
        if (thread_.joinable())
            thread_.join();
        return bytes_;
    }

private:
    void read_all()
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        bool had_writer = false;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buf[65536];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) {
                had_writer = true;
                bytes_.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 && (p.revents & POLLHUP) && had_writer) {
                return; // every writer closed it
            } else if (n == 0) {
                ::usleep(10000); // no writer yet
            }
        }
    }

    int fd_;
    std::thread thread_;
    std::string bytes_;
    // had_writer: a FIFO without a writer reads as ended before the first
    // writer came, so the end counts only after some bytes.
};

} // namespace tooltest
