#include "sim/net/topology.h"

#include "sim/net/namespaces.h"
#include "sim/net/rtnetlink.h"

namespace vk::netsim {

std::uint32_t ipv4(const char *text)
{
    std::uint32_t a = 0;
    return text && parse_ipv4(text, &a) ? a : 0;
}

namespace {

bool parse_cidr(const std::string &cidr, std::uint32_t *addr, int *prefix)
{
    const auto slash = cidr.find('/');
    const std::string ip = cidr.substr(0, slash);
    *prefix = slash == std::string::npos ? 32 : std::stoi(cidr.substr(slash + 1));
    *addr = ipv4(ip.c_str());
    return *addr != 0 && *prefix >= 0 && *prefix <= 32;
}

int side_fd(Side side) { return side == Side::Host ? host_netns_fd() : scanner_netns_fd(); }

} // namespace

Topology::Topology()
{
    std::string why;
    if (!verify_host_namespace(&why))
        error_ = "refusing to touch this network: " + why;
}

Topology::~Topology()
{
    Rtnl host(host_netns_fd());
    for (const auto &name : host_links_)
        host.delete_link(name); // the peer goes with it
}

bool Topology::fail(const std::string &what)
{
    if (error_.empty())
        error_ = what;
    return false;
}

bool Topology::add_default_link()
{
    return add_link(kHostLink, kScannerLink, std::string(kHostAddr) + "/24", std::string(kScannerAddr) + "/24");
}

bool Topology::add_link(const std::string &host_link, const std::string &scanner_link,
                        const std::string &host_cidr, const std::string &scanner_cidr)
{
    if (!ok())
        return false;
    if (host_link.rfind("vk", 0) != 0)
        return fail("link names must start with vk: " + host_link);
    Rtnl host(host_netns_fd());
    if (!host.ok())
        return fail(host.error());
    if (!host.create_veth(host_link, scanner_link, scanner_netns_fd()))
        return fail("veth " + host_link + ": " + host.error());
    host_links_.push_back(host_link);
    if (!host.set_up(host_link))
        return fail(host.error());
    Rtnl scanner(scanner_netns_fd());
    if (!scanner.ok() || !scanner.set_up(scanner_link))
        return fail("scanner link up: " + scanner.error());
    if (!host_cidr.empty() && !add_address(Side::Host, host_link, host_cidr))
        return false;
    if (!scanner_cidr.empty() && !add_address(Side::Scanner, scanner_link, scanner_cidr))
        return false;
    return true;
}

bool Topology::add_address(Side side, const std::string &link, const std::string &cidr)
{
    if (!ok())
        return false;
    std::uint32_t addr = 0;
    int prefix = 0;
    if (!parse_cidr(cidr, &addr, &prefix))
        return fail("bad address " + cidr);
    Rtnl nl(side_fd(side));
    if (!nl.ok() || !nl.add_address(link, addr, prefix))
        return fail("address " + cidr + " on " + link + ": " + nl.error());
    return true;
}

bool Topology::add_scanner_addresses(const std::string &first, int count, int prefix)
{
    if (!ok())
        return false;
    const std::uint32_t base = ::ntohl(ipv4(first.c_str()));
    if (base == 0)
        return fail("bad address " + first);
    Rtnl nl(scanner_netns_fd());
    if (!nl.ok())
        return fail(nl.error());
    for (int i = 0; i < count; ++i) {
        const std::uint32_t addr = ::htonl(base + static_cast<std::uint32_t>(i));
        if (!nl.add_address(kScannerLink, addr, prefix))
            return fail("address " + ipv4_text(addr) + ": " + nl.error());
    }
    return true;
}

bool Topology::set_sysctl(Side side, const std::string &path, const std::string &value)
{
    if (!ok())
        return false;
    std::string why;
    if (!vk::netsim::set_sysctl(side_fd(side), path, value, &why))
        return fail(why);
    return true;
}

} // namespace vk::netsim
