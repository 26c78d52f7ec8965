#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vkscan {
namespace {

std::string folder_of(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string leaf_of(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t file_mode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

} // namespace

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string &path, std::string *error)
{
    discard();
    path_ = path;
    struct stat st{};
    if (path.empty() || path.back() == '/' || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
        *error = std::strerror(EISDIR);
        return false;
    }
    const std::string folder = folder_of(path);
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, file_mode());
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // No unnamed files here: a hidden name beside the target.
        std::string name = folder + "/." + leaf_of(path) + ".XXXXXX";
        std::vector<char> buf(name.begin(), name.end());
        buf.push_back('\0');
        fd = ::mkostemp(buf.data(), O_CLOEXEC);
        if (fd >= 0) {
            temp_path_ = buf.data();
            ::fchmod(fd, file_mode());
        }
    }
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    stream_ = ::fdopen(fd, "wb");
    if (stream_ == nullptr) {
        *error = std::strerror(errno);
        ::close(fd);
        discard();
        return false;
    }
    return true;
}

bool OutputFile::commit(std::string *error)
{
    if (stream_ == nullptr) {
        *error = std::strerror(EBADF);
        return false;
    }
    const int fd = ::fileno(stream_);
    if (std::fflush(stream_) != 0 || ::fsync(fd) != 0) {
        *error = std::strerror(errno);
        discard();
        return false;
    }
    if (temp_path_.empty()) {
        // Give the unnamed file a hidden name, then rename it over the target.
        const std::string proc = "/proc/self/fd/" + std::to_string(fd);
        for (int attempt = 0; attempt < 100 && temp_path_.empty(); ++attempt) {
            const std::string name = folder_of(path_) + "/." + leaf_of(path_) + "." +
                                     std::to_string(::getpid()) + "." + std::to_string(attempt);
            if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
                temp_path_ = name;
            else if (errno != EEXIST)
                break;
        }
        if (temp_path_.empty()) {
            *error = std::strerror(errno);
            discard();
            return false;
        }
    }
    if (::rename(temp_path_.c_str(), path_.c_str()) != 0) {
        *error = std::strerror(errno);
        discard();
        return false;
    }
    temp_path_.clear();
    const bool closed = std::fclose(stream_) == 0;
    stream_ = nullptr;
    if (!closed)
        *error = std::strerror(errno);
    return closed;
}

void OutputFile::discard()
{
    if (stream_ != nullptr) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    if (!temp_path_.empty()) {
        ::unlink(temp_path_.c_str());
        temp_path_.clear();
    }
}

} // namespace vkscan
