// A bare TCP listener on port 53550 of one scanner address, made in the
// scanner namespace: the kernel completes connects into its backlog while
// nothing in this process runs (no thread, no allocation), and the test
// takes the scanner's end with accept_one() when it wants it.
#pragma once

#include <cstdint>
#include <string>

namespace vk::testing {

class KernelListener {
public:
    explicit KernelListener(std::uint32_t address);
    ~KernelListener();
    KernelListener(const KernelListener &) = delete;
    KernelListener &operator=(const KernelListener &) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string &error() const { return error_; }
    // The scanner's end of the next completed connect, -1 after timeout_ms.
    // The caller closes it.
    int accept_one(int timeout_ms);

private:
    int fd_ = -1;
    std::string error_;
};

} // namespace vk::testing
