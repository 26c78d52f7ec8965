/*
 * Points the library's three log streams at one temporary file and answers questions about what
 * was written there. Each query reads the whole file again through text(), and most go on through
 * lines(), which splits it at newlines and takes the prefix apart. No result is cached, so a query
 * also sees messages logged since the previous one. The streams are global, so the latest object
 * made decides where the log goes.
 */
#include "tests/support/reliability/log_capture.h"

#include <unistd.h>

#include "Common/debugtool.h"

namespace vk::testing {
namespace {

// Splits "LEVL: File[ f ], at Line[ n     ] : text" into its parts; false
// when raw does not start with such a prefix.
bool parse_prefixed(const std::string &raw, LogLine *out)
{
    static const std::string file_open = ": File[ ", file_close = " ], at Line[ ", line_close = " ] : ";
    // The level takes exactly four characters, "ERR " with its blank included, so the fixed text
    // is looked for at offset 4 and the file name starts at 12.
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
    const std::size_t digits = number.find_first_not_of("0123456789");
    // The number may be padded on the right: "42   " passes, as its first non-digit is at 2 and
    // only blanks follow, while "4x" and " 42" are refused.
    if (digits == 0 || (digits != std::string::npos && number.find_first_not_of(' ', digits) != std::string::npos))
        return false;
    out->level = level;
    out->file = raw.substr(file_start, file_end - file_start);
    // The conversion stops at the padding.
    out->line = std::stoi(number);
    out->text = raw.substr(line_end + line_close.size());
    return true;
}

} // namespace

LogCapture::LogCapture() : file_(std::tmpfile())
{
    g_err_file = file_;
    g_warn_file = file_;
    g_info_file = file_;
}

LogCapture::~LogCapture()
{
    // The library must lose the pointers before the file is closed, or its next message would go
    // to a closed stream.
    g_err_file = nullptr;
    g_warn_file = nullptr;
    g_info_file = nullptr;
    if (file_ != nullptr)
        std::fclose(file_);
}

std::string LogCapture::text() const
{
    std::string all;
    if (file_ == nullptr)
        return all;
    // Messages may still sit in the stream's buffer, where a read of the descriptor would not find
    // them.
    std::fflush(file_);
    char chunk[4096];
    off_t at = 0;
    for (;;) {
        // pread leaves the file position alone, so the library's next message still lands at the
        // end.
        const ssize_t n = ::pread(::fileno(file_), chunk, sizeof chunk, at);
        if (n <= 0)
            break;
        all.append(chunk, static_cast<std::size_t>(n));
        at += n;
    }
    return all;
}

std::vector<LogLine> LogCapture::lines() const
{
    std::vector<LogLine> out;
    const std::string all = text();
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t end = all.find('\n', pos);
        // The newline stays with its line; a last line without one runs to the end of the text.
        end = end == std::string::npos ? all.size() : end + 1;
        LogLine line;
        line.raw = all.substr(pos, end - pos);
        pos = end;
        // A message that spans several lines gives one entry for each, and those after the first
        // normally have no prefix, so they keep an empty level.
        if (!parse_prefixed(line.raw, &line))
            line.text = line.raw;
        out.push_back(std::move(line));
    }
    return out;
}

std::vector<std::string> LogCapture::messages() const
{
    std::vector<std::string> out;
    for (const auto &l : lines())
        out.push_back(l.text);
    return out;
}

int LogCapture::count(const std::string &message) const
{
    int n = 0;
    for (const auto &l : lines())
        n += l.text == message ? 1 : 0;
    return n;
}

int LogCapture::count(const std::string &level, const std::string &message, const std::string &file) const
{
    int n = 0;
    for (const auto &l : lines())
        if (l.level == level && l.text == message && (file.empty() || l.file == file))
            ++n;
    return n;
}

int LogCapture::count_prefix(const std::string &prefix) const
{
    int n = 0;
    // A search backwards from position 0 can match only at the start.
    for (const auto &l : lines())
        if (l.text.rfind(prefix, 0) == 0)
            ++n;
    return n;
}

int LogCapture::occurrences(const std::string &needle) const
{
    if (needle.empty())
        return 0;
    const std::string all = text();
    int n = 0;
    // The search resumes behind each match, so overlapping ones count once: "aa" occurs once in
    // "aaa".
    for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size()))
        ++n;
    return n;
}

std::string LogCapture::line_of(const std::string &message) const
{
    for (const auto &l : lines())
        if (l.text == message)
            return l.raw;
    return {};
}

void LogCapture::clear()
{
    if (file_ == nullptr)
        return;
    // Buffered text must go out before the cut, or it would reappear in the emptied file. The
    // rewind then puts the next message at offset 0 and not behind a gap.
    std::fflush(file_);
    if (::ftruncate(::fileno(file_), 0) == 0)
        std::rewind(file_);
}

} // namespace vk::testing
