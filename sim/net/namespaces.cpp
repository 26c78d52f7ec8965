#include "sim/net/namespaces.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Common/internal/unique_fd.h"

namespace vk::netsim {
namespace {

// The descriptors of the two namespaces, kept for the life of the process:
// simulator threads enter them until the very end, so they are never
// closed at exit (the holder is not destroyed).
struct KeptNamespaces {
    UniqueFd host;
    UniqueFd scanner;
};

KeptNamespaces &kept()
{
    static KeptNamespaces *const namespaces = new KeptNamespaces;
    return *namespaces;
}

ino_t g_original_ino = 0;

ino_t ns_inode(const char *path)
{
    struct stat st{};
    if (::stat(path, &st) != 0)
        return 0;
    return st.st_ino;
}

bool write_file(const char *path, const std::string &text)
{
    const UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
    if (!fd)
        return false;
    return ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool bring_lo_up()
{
    const UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s)
        return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ok = ::ioctl(s.get(), SIOCSIFFLAGS, &ifr) == 0;
    }
    return ok;
}

bool fail(std::string *why, const std::string &text)
{
    if (why)
        *why = text + (errno ? std::string(": ") + std::strerror(errno) : std::string());
    return false;
}

// Keeps a descriptor of the calling thread's namespace in *fd and brings
// its "lo" up.
bool keep_current_namespace(UniqueFd &fd, const char *which, std::string *why)
{
    fd.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!fd)
        return fail(why, std::string("cannot open the ") + which + " namespace");
    if (!bring_lo_up())
        return fail(why, std::string("cannot bring lo up in the ") + which + " namespace");
    return true;
}

} // namespace

bool isolate_process(std::string *why)
{
    KeptNamespaces &ns = kept();
    if (ns.host)
        return true;
    g_original_ino = ns_inode("/proc/thread-self/ns/net");
    errno = 0;
    if (::unshare(CLONE_NEWNET) != 0) {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return fail(why, "cannot make a private network namespace (unshare)");
        write_file("/proc/self/setgroups", "deny");
        if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
            !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
            return fail(why, "cannot write the uid/gid maps of the user namespace");
    }
    if (!keep_current_namespace(ns.host, "host", why))
        return false;
    if (::unshare(CLONE_NEWNET) != 0)
        return fail(why, "cannot make the scanner namespace");
    if (!keep_current_namespace(ns.scanner, "scanner", why))
        return false;
    if (::setns(ns.host.get(), CLONE_NEWNET) != 0)
        return fail(why, "cannot return to the host namespace");
    errno = 0;
    if (!verify_host_namespace(why)) {
        ns.host.reset();
        ns.scanner.reset();
        return false;
    }
    return true;
}

bool is_isolated() { return kept().host.valid(); }
int host_netns_fd() { return kept().host.get(); }
int scanner_netns_fd() { return kept().scanner.get(); }

bool verify_host_namespace(std::string *why)
{
    errno = 0;
    const int host_ns = host_netns_fd();
    if (host_ns < 0)
        return fail(why, "the process has no private network namespace");
    struct stat host{};
    if (::fstat(host_ns, &host) != 0)
        return fail(why, "cannot stat the host namespace");
    const ino_t here = ns_inode("/proc/thread-self/ns/net");
    if (here != host.st_ino)
        return fail(why, "the calling thread is not in the private host namespace");
    if (here == 0 || here == g_original_ino)
        return fail(why, "still in the namespace the process started in");
    const ino_t init_ns = ns_inode("/proc/1/ns/net");
    if (init_ns != 0 && init_ns == here)
        return fail(why, "in the machine's own network namespace");
    struct if_nameindex *names = ::if_nameindex();
    if (!names)
        return fail(why, "cannot list the links");
    std::string foreign;
    for (struct if_nameindex *p = names; p->if_index != 0; ++p) {
        const std::string name = p->if_name;
        if (name != "lo" && name.rfind("vk", 0) != 0)
            foreign += " " + name;
    }
    ::if_freenameindex(names);
    if (!foreign.empty()) {
        errno = 0;
        return fail(why, "links of another network are visible:" + foreign);
    }
    return true;
}

NetnsScope::NetnsScope(int ns_fd)
{
    saved_.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    ok_ = saved_.valid() && ns_fd >= 0 && ::setns(ns_fd, CLONE_NEWNET) == 0;
}

NetnsScope::~NetnsScope()
{
    if (ok_ && ::setns(saved_.get(), CLONE_NEWNET) != 0) {
        std::perror("netsim: cannot return to the previous namespace");
        std::abort();
    }
}

bool set_sysctl(int ns_fd, const std::string &path, const std::string &value, std::string *why)
{
    NetnsScope scope(ns_fd);
    errno = 0;
    if (!scope.ok())
        return fail(why, "cannot enter the namespace");
    if (!write_file(("/proc/sys/" + path).c_str(), value))
        return fail(why, "cannot write /proc/sys/" + path);
    return true;
}

} // namespace vk::netsim
