/*
 * Collects what the library logs in one unnamed temporary file and turns it back into records.
 * dump() reads the whole file, lines() cuts that text at the newlines and lets parse_prefixed()
 * split each piece, and the counting methods work on the result. Nothing is cached, so each query
 * rereads the file and sees messages logged since the last one.
 */
#include "log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include "net/velkor_net.h"

namespace vk::nettest {

LogCapture::LogCapture()
{
    file_ = std::tmpfile();
    vk_dbg_start(file_, file_, file_);
}

LogCapture::~LogCapture()
{
    // The library's stream pointers are cleared before fclose(), so that none of them is left
    // pointing at a closed FILE.
    g_err_file = nullptr;
    g_warn_file = nullptr;
    g_info_file = nullptr;
    if (file_)
        std::fclose(file_);
}

std::string LogCapture::dump() const
{
    // Flushing first puts buffered messages into the file. Opening it again through /proc gives a
    // separate read offset, so reading from the start does not move the position where the library
    // writes next.
    std::fflush(file_);
    const std::string path = "/proc/self/fd/" + std::to_string(fileno(file_));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string all;
    char buf[4096];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0)
        all.append(buf, static_cast<std::size_t>(n));
    if (fd >= 0)
        ::close(fd);
    return all;
}

namespace {

// Splits "LEVL: File[ f ], at Line[ n     ] : text" into its parts; false
// when raw does not start with such a prefix.
bool parse_prefixed(const std::string &raw, LogLine *out)
{
    static const std::string file_open = ": File[ ", file_close = " ], at Line[ ", line_close = " ] : ";
    if (raw.size() < 4 + file_open.size() || raw.compare(4, file_open.size(), file_open) != 0)
        return false;
    const std::string level = raw.substr(0, 4);
    if (level != "INFO" && level != "WARN" && level != "ERR ")
        return false;
    const std::size_t file_start = 4 + file_open.size();
    const std::size_t file_end = raw.find(file_close, file_start);
    if (file_end == std::string::npos)
        return false;
    const std::size_t line_start = file_end + file_close.size();
    const std::size_t line_end = raw.find(line_close, line_start);
    if (line_end == std::string::npos)
        return false;
    const std::string number = raw.substr(line_start, line_end - line_start);
    // For "WARN: File[ a.cpp ], at Line[ 12    ] : x" the file name starts at index 12 and number
    // is "12   ", since line_close takes the last blank; digits is 2 and only blanks follow, so it
    // passes.
    const std::size_t digits = number.find_first_not_of("0123456789");
    if (digits == 0 || (digits != std::string::npos && number.find_first_not_of(' ', digits) != std::string::npos))
        return false;
    out->level = level;
    out->file = raw.substr(file_start, file_end - file_start);
    out->line = std::stoi(number);
    out->text = raw.substr(line_end + line_close.size());
    return true;
}

} // namespace

std::vector<LogLine> LogCapture::lines() const
{
    std::vector<LogLine> out;
    const std::string all = dump();
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t end = all.find('\n', pos);
        // The newline stays with its line; a last piece without one runs to the end of the text.
        end = end == std::string::npos ? all.size() : end + 1;
        const std::string raw = all.substr(pos, end - pos);
        pos = end;
        LogLine line;
        if (!parse_prefixed(raw, &line))
            line.text = raw;
        out.push_back(line);
    }
    return out;
}

int LogCapture::count(const std::string &level, const std::string &text, const std::string &file) const
{
    int n = 0;
    for (const auto &l : lines())
        if (l.level == level && l.text == text && (file.empty() || l.file == file))
            ++n;
    return n;
}

int LogCapture::count_prefix(const std::string &prefix) const
{
    int n = 0;
    for (const auto &l : lines())
        if (l.text.rfind(prefix, 0) == 0)
            ++n;
    return n;
}

std::vector<std::string> LogCapture::texts() const
{
    std::vector<std::string> out;
    for (const auto &l : lines())
        out.push_back(l.text);
    return out;
}

} // namespace vk::nettest
