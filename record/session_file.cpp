#include "record/session_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "record/hex.h"
#include "record/session_reader.h"

namespace vk::session {
namespace {

constexpr std::size_t kBlock = 256 * 1024;

bool write_all(int fd, const char *data, std::size_t size)
{
    // write() may take fewer bytes than asked, so the loop goes on from where it stopped. A return
    // of 0 counts as a failure, which keeps the loop from spinning. errno is left for the caller's
    // message.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// An unlinked file for the decompressed text; -1 with *why.
int scratch_file(std::string *why)
{
    const char *dir = std::getenv("TMPDIR");
    const std::string folder = dir && *dir ? dir : "/tmp";
    // O_TMPFILE gives a file with no name, but not every file system supports it. The fallback
    // makes a named file and unlinks it at once; mkostemp() writes the real name over the X's, and
    // that is the name unlink() needs.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string name = folder + "/vksession.XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            ::unlink(name.c_str());
    }
    if (fd < 0)
        *why = "cannot make a temporary file in " + folder + " for the decompressed text: " + std::strerror(errno);
    return fd;
}

} // namespace

SessionFile::~SessionFile()
{
    if (text_fd_ >= 0)
        ::close(text_fd_);
}

bool SessionFile::open(const std::string &path, std::size_t keep_bytes, ParseError *error, bool later_payloads)
{
    auto fail = [&](int line, std::string reason) {
        error->line = line;
        error->reason = std::move(reason);
        return false;
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(0, std::string("cannot read it: ") + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail(0, "cannot read it: it is a folder");
    }
    text_fd_ = fd;
    SessionParser parser(keep_bytes);
    std::string block(kBlock, '\0'), text;
    bool first = true;
    std::unique_ptr<Decompressor> unpack;
    int spill = -1;
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            if (spill >= 0)
                ::close(spill);
            return fail(0, std::string("cannot read it: ") + std::strerror(err));
        }
        const std::string_view got(block.data(), static_cast<std::size_t>(n));
        if (first && n > 0) {
            first = false;
            compression_ = detect_compression(got);
            if (compression_ != Compression::None) {
                unpack = std::make_unique<Decompressor>(compression_);
                if (keep_bytes != SIZE_MAX && later_payloads) {
                    std::string why;
                    spill = scratch_file(&why);
                    if (spill < 0)
                        return fail(0, why);
                }
            }
        }
        if (n == 0)
            break;
        file_size_ += static_cast<std::uint64_t>(n);
        std::string_view piece = got;
        if (unpack) {
            text.clear();
            if (!unpack->feed(got, &text)) {
                if (spill >= 0)
                    ::close(spill);
                return fail(0, unpack->error());
            }
            piece = text;
            if (spill >= 0 && !write_all(spill, text.data(), text.size())) {
                const int err = errno;
                ::close(spill);
                return fail(0, std::string("cannot write the decompressed text to a temporary file: ") +
                                   std::strerror(err));
            }
        }
        text_size_ += piece.size();
        if (!parser.feed(piece)) {
            if (spill >= 0)
                ::close(spill);
            *error = parser.error();
            return false;
        }
    }
    // A stream cut inside a frame is the first thing to say: its text is
    // cut too, somewhere in a line.
    if (unpack && !unpack->finish()) {
        if (spill >= 0)
            ::close(spill);
        return fail(0, unpack->error());
    }
    if (!parser.finish()) {
        if (spill >= 0)
            ::close(spill);
        *error = parser.error();
        return false;
    }
    if (unpack || !later_payloads) {
        ::close(fd);
        text_fd_ = spill; // -1 when every payload was kept, or none is wanted
    }
    session_ = parser.take();
    return true;
}

Bytes SessionFile::payload(const Exchange &e) const
{
    if (e.payload_size == 0 || text_fd_ < 0)
        return e.bytes;
    std::string hex(2 * e.payload_size, '\0');
    std::size_t done = 0;
    while (done < hex.size()) {
        const ssize_t n = ::pread(text_fd_, hex.data() + done, hex.size() - done,
                                  static_cast<off_t>(e.payload_at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Bytes();
        done += static_cast<std::size_t>(n);
    }
    Bytes out;
    std::size_t bad = 0;
    if (!from_hex(hex, &out, &bad))
        return Bytes();
    return out;
}

std::string located(const std::string &file, const ParseError &e)
{
    return file + (e.line > 0 ? ":" + std::to_string(e.line) : std::string()) + ": " + e.reason;
}

} // namespace vk::session
