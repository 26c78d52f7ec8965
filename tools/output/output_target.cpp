/*
 * Decides where an output goes without opening or creating it. find_output_target() asks stat()
 * what the name leads to, sorts out standard output, refusals and files written in place, and for
 * the rest lets final_name() follow the links to the name a new file has to take.
 */
#include "tools/output/output_target.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace vk::output {
namespace {

std::string folder_of(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Follows the symbolic links of the last component of path (the kernel
// follows those of its folders) to the name the file has, or will have
// when none exists yet. False with errno for a loop or an unreadable link.
bool final_name(const std::string &path, std::string *out)
{
    std::string at = path;
    // At most 40 links are followed, so a loop of links ends with ELOOP.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st{};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *out = at; // what is not there yet, or cannot be seen, the open judges
            return true;
        }
        char to[PATH_MAX];
        const ssize_t n = ::readlink(at.c_str(), to, sizeof to);
        if (n < 0)
            return false;
        // readlink() cuts a long target without an error, so a full buffer counts as too long.
        if (static_cast<std::size_t>(n) == sizeof to) {
            errno = ENAMETOOLONG;
            return false;
        }
        const std::string next(to, static_cast<std::size_t>(n));
        // A relative target counts from the link's own folder: out/a.png pointing to b.png gives
        // out/b.png.
        at = next[0] == '/' ? next : folder_of(at) + "/" + next;
    }
    errno = ELOOP;
    return false;
}

OutputTarget refused(const std::string &why, OutputTarget::Refusal refusal = OutputTarget::Refusal::Other)
{
    OutputTarget t;
    t.kind = OutputTarget::Kind::Refused;
    t.refusal = refusal;
    t.error = why;
    return t;
}

OutputTarget of_kind(OutputTarget::Kind kind, const std::string &path, bool truncate = false)
{
    OutputTarget t;
    t.kind = kind;
    t.path = path;
    t.truncate = truncate;
    return t;
}

} // namespace

OutputTarget find_output_target(const std::string &name)
{
    using Kind = OutputTarget::Kind;
    if (name == "-")
        return of_kind(Kind::Stdout, name);
    if (name.empty() || name.back() == '/')
        return refused(std::strerror(EISDIR));
    struct stat st{};
    const bool exists = ::stat(name.c_str(), &st) == 0;
    // ENOENT also covers a link whose target does not exist yet; final_name() then finds the name
    // to create.
    if (!exists && errno != ENOENT)
        return refused(std::strerror(errno));
    if (exists) {
        struct stat out{};
        // Tested before the file type, so that a regular file that standard output is redirected
        // to is written through it and not replaced.
        if (::fstat(STDOUT_FILENO, &out) == 0 && same_file(st, out))
            return of_kind(Kind::Stdout, name);
        if (S_ISDIR(st.st_mode))
            return refused(std::strerror(EISDIR), OutputTarget::Refusal::Folder);
        if (S_ISBLK(st.st_mode))
            return refused("Is a block device", OutputTarget::Refusal::BlockDevice);
        if (!S_ISREG(st.st_mode))
            return of_kind(Kind::InPlace, name);
    }
    std::string target;
    if (!final_name(name, &target))
        return refused(std::strerror(errno));
    if (exists) {
        // The text of a link need not lead to the same file: for a deleted file /proc/self/fd/N
        // reads as the old path with " (deleted)" added. A new file under that name would miss the
        // open one, so this one is written in place.
        struct stat at_target{};
        if (::stat(target.c_str(), &at_target) != 0 || !same_file(st, at_target))
            return of_kind(Kind::InPlace, name, true);
    }
    return of_kind(Kind::Replace, target);
}

} // namespace vk::output
