#include "record/replay/usb_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "Common/internal/unique_fd.h"

namespace vk::replay {
namespace {

// Beside the report: made once a program of the replay has opened a device.
std::string played_marker(const std::string &report) { return report + ".played"; }
// Beside the report: made when a cut session was played to its last
// exchange and its units vanished there.
std::string cut_marker(const std::string &report) { return report + ".cut"; }

void touch(const std::string &path)
{
    const UniqueFd made(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
}

bool exists_at(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

bool UsbReport::write(const std::string &text) const
{
    const UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd)
        return false; // another process of the replay reported first
    const ssize_t ignored = ::write(fd.get(), text.data(), text.size());
    (void)ignored;
    return true;
}

void UsbReport::mark_played() const { touch(played_marker(path_)); }
void UsbReport::mark_cut() const { touch(cut_marker(path_)); }

std::string UsbReport::text() const
{
    std::ifstream r(path_, std::ios::binary);
    std::stringstream t;
    t << r.rdbuf();
    return t.str();
}

bool UsbReport::exists() const { return exists_at(path_); }
bool UsbReport::played() const { return exists_at(played_marker(path_)); }
bool UsbReport::cut() const { return exists_at(cut_marker(path_)); }

} // namespace vk::replay
