/*
 * Turns facts gathered elsewhere into findings, without touching the network itself. Interface
 * facts pass through judge_interface, whose class decides the wording in interface_finding and
 * which interfaces subnet_holding may consider. For one address, address_findings formats the IP
 * once and hands it to four helpers: three report one answer each, the fourth weighs the answers
 * together. Nothing is remembered between calls, so listed, subnet_of and the connect answer must
 * already be filled in when address_findings runs.
 */
#include "tools/vkscan/doctor/net_judge.h"

#include <net/if.h>

#include <cerrno>

#include "Common/internal/ipv4_text.h"

namespace vk::vkscan::doctor {
namespace {

int prefix_length(std::uint32_t netmask)
{
    int n = 0;
    for (std::uint32_t m = __builtin_bswap32(netmask); m & 0x80000000u; m <<= 1)
        ++n;
    return n;
}

// Finding keeps the group as a bare pointer, so it must point to text that outlives the finding,
// as this literal does.
Finding net(Level level, std::string text, std::string todo = {})
{
    return {"net", level, std::move(text), std::move(todo)};
}

std::string interface_text(const InterfaceFacts &facts)
{
    return "interface " + facts.name + (facts.ipv4 ? " " + cidr_text(*facts.ipv4, facts.netmask) : "");
}

Finding probe_finding(const AddressFacts &f, const std::string &a)
{
    switch (f.probe) {
    case ProbeAnswer::Answered:
        return net(Level::Ok, a + " answers the probe (UDP port 53550)");
    case ProbeAnswer::CannotSend:
        return net(Level::Problem, "the probe of " + a + " cannot be sent", "check that a route leads to " + a);
    case ProbeAnswer::Silent:
        break;
    }
    return net(Level::Problem, a + " does not answer the probe (UDP port 53550, 5 s)");
}

Finding connect_finding(const AddressFacts &f, const std::string &a)
{
    const std::string what = "TCP connect to " + a + " port 53550 ";
    switch (f.connect) {
    case ConnectAnswer::Connected:
        return net(Level::Ok, what + "succeeds");
    case ConnectAnswer::Refused:
        return net(Level::Problem, what + "is refused");
    case ConnectAnswer::TimedOut:
        return net(Level::Problem, what + "times out (5 s)");
    case ConnectAnswer::Unreachable:
        return net(Level::Problem, what + "finds no host (" + f.connect_error + ")");
    case ConnectAnswer::Failed:
        break;
    }
    return net(Level::Problem, what + "fails (" + f.connect_error + ")");
}

Finding status_finding(const AddressFacts &f, const std::string &a)
{
    if (f.status)
        return net(Level::Ok, a + " answers the status query (model " + (f.model.empty() ? "not named" : f.model) + ")");
    return net(Level::Problem, a + " does not answer the status query (UDP port 53550, 3 s)");
}

// The cause that the combination of answers names.
Finding cause_finding(const AddressFacts &f, const std::string &a)
{
    const std::string conf = "add the line \"net " + a + "\" to vkref.conf";
    // Getting in here takes both a TCP connect and a status reply; the probe's answer is not
    // asked. Past this block, Connected therefore implies that status is false.
    if (address_reached(f)) {
        if (f.listed)
            return net(Level::Ok, "scanner at " + a + ": found by discovery, connects, answers status");
        // The scanner works but discovery missed it. An empty subnet_of means that a broadcast
        // from this host had no subnet in common with it; otherwise the broadcast should have
        // arrived, so filtering is named.
        if (f.subnet_of.empty())
            return net(Level::Problem,
                       "scanner at " + a + " answers directly but not discovery's broadcast: it is on another "
                       "subnet than every interface of this host",
                       conf + " (the back-end then asks it directly), or put the scanner on this host's subnet");
        return net(Level::Problem,
                   "scanner at " + a + " answers directly but not discovery's broadcast, although " + f.subnet_of +
                       " holds its subnet: broadcasts are filtered on the way",
                   conf + ", or let broadcasts to UDP port 53550 through");
    }
    switch (f.connect) {
    case ConnectAnswer::Refused:
        return net(Level::Problem,
                   a + ": port closed: the host answers, but nothing takes TCP port 53550 (or a firewall rejects it)",
                   "check that " + a + " is the scanner's address and that its network scanning is on");
    case ConnectAnswer::TimedOut:
        // Either UDP answer proves that a host lives at the address, which leaves TCP alone to
        // blame. Without one, a wrong address remains possible.
        if (f.probe == ProbeAnswer::Answered || f.status)
            return net(Level::Problem, a + " answers UDP but its TCP port 53550 times out: a firewall drops it",
                       "let TCP to port 53550 of " + a + " through the firewall");
        return net(Level::Problem,
                   a + " answers nothing and TCP times out: a firewall drops everything, or the address is wrong",
                   "check the scanner's address on its panel, and firewalls between this host and it");
    case ConnectAnswer::Connected:
        // An answered probe shows that UDP can come back, so suspicion narrows to the local port
        // the status reply needs. With the probe silent or unsent, UDP replies as a whole are
        // suspected.
        if (f.probe == ProbeAnswer::Answered)
            return net(Level::Problem,
                       a + " connects and answers the probe, but its status replies do not come back: UDP to this "
                           "host's port 53550 is blocked on the way back, or another program here holds that port",
                       "let UDP from " + a + " to local port 53550 through; end other scanner programs while checking");
        return net(Level::Problem,
                   a + " connects but answers no UDP: a firewall drops the scanner's replies from UDP port 53550",
                   "let UDP from " + a + " port 53550 to this host through the firewall");
    case ConnectAnswer::Unreachable:
    case ConnectAnswer::Failed:
        break;
    }
    return net(Level::Problem, a + " answers nothing: wrong address, the scanner is off, or not on this network",
               "check the scanner's address on its panel and that it is switched on");
}

} // namespace

std::string cidr_text(std::uint32_t address, std::uint32_t netmask)
{
    return ipv4_text(address) + "/" + std::to_string(prefix_length(netmask));
}

// The first test that matches wins, so the order sets the report: "lo" counts as loopback even
// without an address, and a point-to-point link that is down is reported as down, not as lacking
// broadcast.
InterfaceUse judge_interface(const InterfaceFacts &facts)
{
    if (facts.name == "lo")
        return InterfaceUse::SkippedLoopback;
    if (!facts.ipv4)
        return InterfaceUse::SkippedNoIpv4;
    if (!(facts.flags & IFF_UP) || !(facts.flags & IFF_RUNNING))
        return InterfaceUse::UsedButDown;
    if (!(facts.flags & IFF_BROADCAST))
        return InterfaceUse::UsedNoBroadcast;
    return InterfaceUse::Used;
}

Finding interface_finding(const InterfaceFacts &facts)
{
    const std::string it = interface_text(facts);
    switch (judge_interface(facts)) {
    case InterfaceUse::Used:
        return net(Level::Ok, it + ": discovery broadcasts on it");
    case InterfaceUse::UsedButDown:
        return net(Level::Problem, it + " is down: discovery's broadcast from it reaches no scanner",
                   "bring the link up (ip link set " + facts.name + " up) or connect its cable");
    case InterfaceUse::UsedNoBroadcast:
        return net(Level::Note, it + " has no IPv4 broadcast address: discovery's broadcast reaches no scanner "
                                     "behind it",
                   "name such a scanner: vkscan doctor A.B.C.D, or a \"net A.B.C.D\" line in vkref.conf");
    case InterfaceUse::SkippedLoopback:
        return net(Level::Note, it + ": discovery skips it (loopback)");
    case InterfaceUse::SkippedNoIpv4:
        break;
    }
    return net(Level::Note, it + ": discovery skips it (no IPv4 address)",
               "give it an IPv4 address if the scanner is on that link");
}

ConnectAnswer connect_answer(int error, bool timed_out)
{
    // The flag outranks the error number: error 0 with timed_out set gives TimedOut, not
    // Connected.
    if (timed_out)
        return ConnectAnswer::TimedOut;
    switch (error) {
    case 0:
        return ConnectAnswer::Connected;
    case ECONNREFUSED:
        return ConnectAnswer::Refused;
    case ETIMEDOUT:
        return ConnectAnswer::TimedOut;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
        return ConnectAnswer::Unreachable;
    default:
        return ConnectAnswer::Failed;
    }
}

bool address_reached(const AddressFacts &facts)
{
    return facts.connect == ConnectAnswer::Connected && facts.status;
}

Findings address_findings(const AddressFacts &facts)
{
    const std::string a = ipv4_text(facts.ip);
    // The braces evaluate left to right and fix the order of the output: probe, connect, status,
    // then the cause.
    return {probe_finding(facts, a), connect_finding(facts, a), status_finding(facts, a), cause_finding(facts, a)};
}

std::string subnet_holding(const std::vector<InterfaceFacts> &interfaces, std::uint32_t ip)
{
    for (const InterfaceFacts &i : interfaces)
        if (i.ipv4 && judge_interface(i) != InterfaceUse::SkippedLoopback && ((*i.ipv4 ^ ip) & i.netmask) == 0)
            return i.name + " " + cidr_text(*i.ipv4, i.netmask);
    return "";
}

} // namespace vk::vkscan::doctor
