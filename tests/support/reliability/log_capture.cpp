#include "log_capture.h"

#include <unistd.h>

#include "Common/debugtool.h"

namespace vk::testing {

LogCapture::LogCapture() : file_(std::tmpfile())
{
    g_err_file = file_;
    g_warn_file = file_;
    g_info_file = file_;
}

LogCapture::~LogCapture()
{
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
    std::fflush(file_);
    char chunk[4096];
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(::fileno(file_), chunk, sizeof chunk, at);
        if (n <= 0)
            break;
        all.append(chunk, static_cast<std::size_t>(n));
        at += n;
    }
    return all;
}

// Every message starts after the 36-character prefix "LVL : File[ f ], at
// Line[ n    ] : "; the text after "] : " up to the next prefix is the
// message as the library formatted it.
int LogCapture::count(const std::string &message) const
{
    const std::string all = text();
    const std::string mark = "] : ";
    int found = 0;
    for (std::size_t at = all.find(mark); at != std::string::npos; at = all.find(mark, at + 1)) {
        if (all.compare(at + mark.size(), message.size(), message) == 0)
            ++found;
    }
    return found;
}

bool LogCapture::has(const std::string &message) const { return count(message) > 0; }

void LogCapture::clear()
{
    if (file_ == nullptr)
        return;
    std::fflush(file_);
    if (::ftruncate(::fileno(file_), 0) == 0)
        std::rewind(file_);
}

} // namespace vk::testing
