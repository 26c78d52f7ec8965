#include "log_capture.h"

#include <fcntl.h>
#include <regex>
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
    g_err_file = nullptr;
    g_warn_file = nullptr;
    g_info_file = nullptr;
    if (file_)
        std::fclose(file_);
}

std::string LogCapture::dump() const
{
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

std::vector<LogLine> LogCapture::lines() const
{
    static const std::regex prefix(R"(^(INFO|WARN|ERR ): File\[ (.*?) \], at Line\[ (\d+) *\] : )");
    std::vector<LogLine> out;
    const std::string all = dump();
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t end = all.find('\n', pos);
        end = end == std::string::npos ? all.size() : end + 1;
        const std::string raw = all.substr(pos, end - pos);
        pos = end;
        std::smatch m;
        LogLine line;
        if (std::regex_search(raw, m, prefix)) {
            line.level = m[1];
            line.file = m[2];
            line.line = std::stoi(m[3]);
            line.text = raw.substr(static_cast<std::size_t>(m.length(0)));
        } else {
            line.text = raw;
        }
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
