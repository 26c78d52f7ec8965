// Captures the library's log lines: points all three streams at one
// temporary file and parses what was written.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace vk::nettest {

struct LogLine {
    std::string level; // "INFO", "WARN" or "ERR "
    std::string file;  // e.g. "net/net_status.cpp"
    int line = 0;
    std::string text;  // the message with its line ending
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Every message so far, in order. Raw text that does not parse as a
    // prefixed message shows up with an empty level.
    std::vector<LogLine> lines() const;
    // Messages with exactly this level and text (file: any when empty).
    int count(const std::string &level, const std::string &text, const std::string &file = "") const;
    // Messages whose text starts with prefix.
    int count_prefix(const std::string &prefix) const;
    // The texts in order (for failure messages and sequence checks).
    std::vector<std::string> texts() const;
    std::string dump() const;

private:
    std::FILE *file_ = nullptr;
};

} // namespace vk::nettest
