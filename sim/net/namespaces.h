// Private network namespaces for a simulated world (a test process, a
// benchmark, vksim): the process (the "host" side, where the library runs)
// and the simulated scanners each get a namespace of their own, made by this
// process and gone with it.
#pragma once

#include <string>

#include "Common/internal/unique_fd.h"

namespace vk::netsim {

// Moves the process into a fresh network namespace (the host side) and makes
// a second one for the simulated scanners. Call from main() before any thread
// exists. As root this is unshare(CLONE_NEWNET); otherwise a user namespace
// with uid/gid maps is made first. Brings "lo" up in both. Returns false (with
// the reason in *why) when no private namespace could be had or the result
// is not private: callers must then fail instead of running.
bool isolate_process(std::string *why);

// True once isolate_process() has succeeded in this process.
bool is_isolated();

// Namespace descriptors kept by isolate_process(); -1 before.
int host_netns_fd();
int scanner_netns_fd();

// Checks that the calling thread is in the private host namespace, that it
// differs from the namespace the process started in and from init's, and
// that it shows only "lo" and links whose names start with "vk".
bool verify_host_namespace(std::string *why);

// Enters a network namespace on the calling thread for the lifetime of the
// object and returns to the previous one afterwards. Sockets made meanwhile
// stay in the entered namespace.
class NetnsScope {
public:
    explicit NetnsScope(int ns_fd);
    ~NetnsScope();
    NetnsScope(const NetnsScope &) = delete;
    NetnsScope &operator=(const NetnsScope &) = delete;
    bool ok() const { return ok_; }

private:
    UniqueFd saved_;
    bool ok_ = false;
};

// Writes value to /proc/sys/<path> (e.g. "net/ipv4/conf/all/rp_filter") as
// seen from the namespace ns_fd.
bool set_sysctl(int ns_fd, const std::string &path, const std::string &value, std::string *why);

} // namespace vk::netsim
