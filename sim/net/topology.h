// Links between the host namespace and the scanner namespace, with their
// addresses and sysctls. Everything made here is removed by the destructor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common/internal/ipv4_text.h"

namespace vk::netsim {

// IPv4 text to a network-byte-order value (the form of the library's ip
// arguments); 0 for text that is not an address.
std::uint32_t ipv4(const char *text);
// Network-byte-order value to dotted text (Common/internal/ipv4_text.h).
using vk::ipv4_text;

enum class Side { Host, Scanner };

class Topology {
public:
    // Default link: "vk0" in the host namespace with 10.77.0.1/24, its peer
    // "vk0p" in the scanner namespace with 10.77.0.2/24.
    static constexpr const char *kHostLink = "vk0";
    static constexpr const char *kScannerLink = "vk0p";
    static constexpr const char *kHostAddr = "10.77.0.1";
    static constexpr const char *kScannerAddr = "10.77.0.2";

    // Makes nothing yet; refuses (ok() false) outside the private namespace
    // made by isolate_process().
    Topology();
    ~Topology();
    Topology(const Topology &) = delete;
    Topology &operator=(const Topology &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    // The default link above. False on failure (see error()).
    bool add_default_link();

    // A veth pair host_link <-> scanner_link, both up, with the given
    // addresses ("a.b.c.d/len"; empty: none).
    bool add_link(const std::string &host_link, const std::string &scanner_link,
                  const std::string &host_cidr, const std::string &scanner_cidr);

    // Further addresses ("a.b.c.d/len") on a link of one side.
    bool add_address(Side side, const std::string &link, const std::string &cidr);
    // count consecutive scanner addresses from first (e.g. "10.77.0.10"),
    // prefix len, on the scanner end of the default link.
    bool add_scanner_addresses(const std::string &first, int count, int prefix = 24);

    // /proc/sys/<path> in one namespace, e.g. ("net/ipv4/conf/all/rp_filter", "0").
    bool set_sysctl(Side side, const std::string &path, const std::string &value);

private:
    bool fail(const std::string &what);
    std::vector<std::string> host_links_;
    std::string error_;
};

} // namespace vk::netsim
