/*
 * Writes a tool's output so that a regular file appears under its name only once it is complete.
 * open() asks find_output_target() where the output goes, then leaves fd_ open and mode_ set;
 * descriptor() and stream() hand out duplicates of fd_, which share its file offset. commit()
 * flushes the stream and closes the output, in Replace mode after syncing it and giving it its
 * name. discard() drops what is still held: after a failed flush, sync, link or rename, at the
 * next open() and at destruction.
 */
#include "tools/output/output_file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vk::output {
namespace {

// How often a FIFO without a reader is tried again.
constexpr useconds_t kReaderPollUs = 20000;

std::string folder_of(const std::string &path)
{
    // "a.png" gives ".", "/a.png" gives "/", "out/a.png" gives "out".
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
    // umask() tells the old mask only by setting a new one, so it is put back at once. A mask of
    // 022 gives 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// A stream socket connected to the socket file at path.
vk::UniqueFd connect_socket(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating null needs room too, so a path exactly as long as sun_path is already
    // refused.
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return vk::UniqueFd();
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    vk::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() >= 0 && ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        const int why = errno;
        fd.reset();
        errno = why;
    }
    return fd;
}

} // namespace

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string &path, const std::function<bool()> &stopped, std::string *error,
                      OutputTarget::Refusal *refusal)
{
    discard();
    stdout_ = false;
    const OutputTarget target = find_output_target(path);
    if (refusal)
        *refusal = target.refusal;
    switch (target.kind) {
    case OutputTarget::Kind::Refused: *error = target.error; return false;
    case OutputTarget::Kind::Stdout:
        // A duplicate numbered 3 or higher, so that closing fd_ later leaves standard output
        // itself open.
        fd_.reset(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
        if (!fd_) {
            *error = std::strerror(errno);
            return false;
        }
        stdout_ = true;
        mode_ = Mode::Open;
        return true;
    case OutputTarget::Kind::InPlace: return open_in_place(target.path, target.truncate, stopped, error);
    case OutputTarget::Kind::Replace: return open_replacement(target.path, error);
    }
    return false;
}

bool OutputFile::open_in_place(const std::string &path, bool truncate, const std::function<bool()> &stopped,
                               std::string *error)
{
    struct stat st{};
    vk::UniqueFd fd;
    // A socket file cannot be opened with open(), only connected to. When stat() fails, st stays
    // zeroed and the FIFO test below is false, so the loop does not repeat.
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        fd = connect_socket(path);
    } else {
        // Without blocking, so that a FIFO waits for its reader here, where
        // a stop signal still ends the wait.
        const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (truncate ? O_TRUNC : 0);
        for (;;) {
            fd = vk::UniqueFd(::open(path.c_str(), flags));
            // ENXIO on a FIFO means that it has no reader yet; only then is stopped() asked and
            // the open tried again.
            if (fd.get() >= 0 || errno != ENXIO || !S_ISFIFO(st.st_mode) || stopped())
                break;
            ::usleep(kReaderPollUs);
        }
        // With O_NONBLOCK left on, a full FIFO would give writers EAGAIN. The flag belongs to the
        // open file, so duplicates from descriptor() block as well.
        if (fd.get() >= 0)
            ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    }
    if (fd.get() < 0) {
        *error = std::strerror(errno);
        return false;
    }
    fd_ = std::move(fd);
    mode_ = Mode::Open;
    return true;
}

bool OutputFile::open_replacement(const std::string &target, std::string *error)
{
    target_ = target;
    const std::string folder = folder_of(target);
    // Made in the target's folder, because linkat() and rename() cannot cross file systems.
    vk::UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, file_mode()));
    if (!fd && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // No unnamed files here: a hidden name beside the target.
        std::string name = folder + "/." + leaf_of(target) + ".XXXXXX";
        // mkostemp() writes the name it chose over the X's, so it needs a writable copy. It
        // creates the file with mode 0600, hence the fchmod().
        std::vector<char> buf(name.begin(), name.end());
        buf.push_back('\0');
        fd.reset(::mkostemp(buf.data(), O_CLOEXEC));
        if (fd) {
            temp_path_ = buf.data();
            ::fchmod(fd.get(), file_mode());
        }
    }
    if (!fd) {
        *error = std::strerror(errno);
        return false;
    }
    fd_ = std::move(fd);
    mode_ = Mode::Replace;
    return true;
}

vk::UniqueFd OutputFile::descriptor() const
{
    if (mode_ == Mode::Closed)
        return vk::UniqueFd();
    return vk::UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3));
}

FILE *OutputFile::stream()
{
    if (stream_ == nullptr && mode_ != Mode::Closed) {
        // The stream gets a duplicate, so that fclose() leaves fd_ open for finish_replacement().
        // When fdopen() fails, own closes the duplicate and a later call tries again.
        vk::UniqueFd own = descriptor();
        if (own)
            stream_ = ::fdopen(own.get(), "wb");
        if (stream_ != nullptr)
            (void)own.release(); // the stream owns it now
    }
    return stream_;
}

bool OutputFile::close_stream(std::string *error)
{
    if (stream_ == nullptr)
        return true;
    // ferror() also catches a write that failed earlier, when this flush has nothing left to
    // write.
    const bool flushed = std::fflush(stream_) == 0 && !std::ferror(stream_);
    const int why = errno ? errno : EIO;
    const bool closed = std::fclose(stream_) == 0;
    stream_ = nullptr;
    if (!flushed || !closed)
        *error = std::strerror(flushed ? errno : why);
    return flushed && closed;
}

bool OutputFile::commit(std::string *error)
{
    if (mode_ == Mode::Closed) {
        *error = std::strerror(EBADF);
        return false;
    }
    // Bytes still in the stream's buffer must reach the file before it is synced and named.
    if (!close_stream(error)) {
        discard();
        return false;
    }
    if (mode_ == Mode::Replace)
        return finish_replacement(error);
    return close_output(error);
}

bool OutputFile::close_output(std::string *error)
{
    const bool closed = fd_.reset() == 0;
    mode_ = Mode::Closed;
    if (!closed)
        *error = std::strerror(errno);
    return closed;
}

bool OutputFile::finish_replacement(std::string *error)
{
    const int fd = fd_.get();
    // Synced before it gets its name, so that the name does not come to stand for data that never
    // reached the disk.
    if (::fsync(fd) != 0) {
        *error = std::strerror(errno);
        discard();
        return false;
    }
    // Following the /proc link lets linkat() name a file that has no name. It does not replace an
    // existing file but fails with EEXIST, which leads to the hidden name below.
    if (temp_path_.empty()) {
        const std::string proc = "/proc/self/fd/" + std::to_string(fd);
        // Where no file has the name yet, the file takes it at once.
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return close_output(error);
        }
        if (errno != EEXIST) {
            *error = std::strerror(errno);
            discard();
            return false;
        }
        // Else a hidden name first, then renamed over the target.
        for (int attempt = 0; attempt < 100 && temp_path_.empty(); ++attempt) {
            // For out/scan.png and process 4711 the first try is out/.scan.png.4711.0, and a taken
            // name moves on to .1, up to .99.
            const std::string name = folder_of(target_) + "/." + leaf_of(target_) + "." +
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
    // rename() replaces the target in one step: whoever opens it gets the old file or the new one,
    // whole.
    if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
        *error = std::strerror(errno);
        discard();
        return false;
    }
    temp_path_.clear();
    return close_output(error);
}

void OutputFile::discard()
{
    if (stream_ != nullptr)
        std::fclose(stream_);
    stream_ = nullptr;
    // Before commit() a Replace file without temp_path_ has no name and vanishes with its last
    // descriptor, including those from descriptor(). stdout_ is kept for to_stdout().
    fd_.reset();
    mode_ = Mode::Closed;
    if (!temp_path_.empty()) {
        ::unlink(temp_path_.c_str());
        temp_path_.clear();
    }
}

} // namespace vk::output
