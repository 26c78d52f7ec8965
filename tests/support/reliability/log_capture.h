// Captures what a transport library logs, for tests that check what was
// reported. The library's three log streams point at one temporary file for
// the lifetime of the object and are cleared again afterwards (the file is
// closed, so no descriptor outlives the test). Every message starts with
// the prefix "LVL : File[ f ], at Line[ n    ] : "; the parts of each are
// available, the message texts with their line endings as the library
// wrote them.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace vk::testing {

struct LogLine {
    std::string level; // "INFO", "WARN" or "ERR "; empty for raw text
    std::string file;  // e.g. "net/net_status.cpp"
    int line = 0;
    std::string text; // the message with its line ending
    std::string raw;  // the whole line, prefix included
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    bool ok() const { return file_ != nullptr; }
    // Everything logged so far, prefixes included.
    std::string text() const;
    // Every message so far, in order. Raw text that does not parse as a
    // prefixed message shows up with an empty level.
    std::vector<LogLine> lines() const;
    // The message texts in order (for sequence checks and failure output).
    std::vector<std::string> messages() const;
    // Messages with exactly this text.
    int count(const std::string &message) const;
    bool has(const std::string &message) const { return count(message) > 0; }
    // Messages with exactly this level and text (file: any when empty).
    int count(const std::string &level, const std::string &message, const std::string &file = "") const;
    // Messages whose text starts with prefix.
    int count_prefix(const std::string &prefix) const;
    // How often `needle` occurs anywhere in the text, prefixes included.
    int occurrences(const std::string &needle) const;
    // The whole line (with prefix) of the first message with this text.
    std::string line_of(const std::string &message) const;
    // Drops what was captured so far.
    void clear();

private:
    std::FILE *file_ = nullptr;
};

} // namespace vk::testing
