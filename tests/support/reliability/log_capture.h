// Captures what a transport library logs, for tests that check a failure
// was reported with its message. The library's three log streams point at
// one temporary file for the lifetime of the object and are cleared again
// afterwards (the file is closed, so no descriptor outlives the test).
#pragma once

#include <cstdio>
#include <string>

namespace vk::testing {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    bool ok() const { return file_ != nullptr; }
    // Everything logged so far, prefixes included.
    std::string text() const;
    // True when a message with exactly this text (after its prefix) was logged.
    bool has(const std::string &message) const;
    // How many messages carry exactly this text.
    int count(const std::string &message) const;
    // Drops what was captured so far.
    void clear();

private:
    std::FILE *file_ = nullptr;
};

} // namespace vk::testing
