// The network check: the interfaces, discovery's answer, and for each
// address the probe, a TCP connect to the scanner's port and a status
// query, all through the network library except the connect.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "Common/internal/clock.h"
#include "Common/internal/scanner_wire.h"
#include "Common/internal/unique_fd.h"
#include "tools/vkscan/device_address.h"
#include "tools/vkscan/doctor/doctor.h"
#include "tools/vkscan/doctor/doctor_library.h"
#include "tools/vkscan/doctor/net_judge.h"
#include "tools/vkscan/probe_reply.h"
#include "tools/vkscan/transport_session.h"

namespace vk::vkscan::doctor {
namespace {

constexpr std::uint64_t kConnectWaitMs = 5000; // as long as the library's open waits

// One entry per IPv4 address, and one for an interface without any, in
// the order getifaddrs gives them.
std::vector<InterfaceFacts> read_interfaces()
{
    // Stays empty when getifaddrs fails; the check then goes on without interface findings.
    std::vector<InterfaceFacts> out;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    // Holds each interface name once, whatever the family of its entries, because getifaddrs gives
    // one entry per address. The second pass needs it to find the interfaces that got no IPv4
    // entry.
    std::vector<std::string> names;
    for (const ifaddrs *e = list; e != nullptr; e = e->ifa_next) {
        if (std::find(names.begin(), names.end(), e->ifa_name) == names.end())
            names.emplace_back(e->ifa_name);
        // An entry may carry no address at all, so the null test must come before the family is
        // read.
        if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_INET || e->ifa_netmask == nullptr)
            continue;
        InterfaceFacts f;
        f.name = e->ifa_name;
        f.flags = e->ifa_flags;
        f.ipv4 = reinterpret_cast<const sockaddr_in *>(e->ifa_addr)->sin_addr.s_addr;
        f.netmask = reinterpret_cast<const sockaddr_in *>(e->ifa_netmask)->sin_addr.s_addr;
        out.push_back(f);
    }
    for (const std::string &name : names) {
        const bool has_ipv4 =
            std::any_of(out.begin(), out.end(), [&](const InterfaceFacts &f) { return f.name == name; });
        if (has_ipv4)
            continue;
        // Only name and flags are filled in here; the address and netmask keep the defaults of
        // InterfaceFacts.
        InterfaceFacts f;
        f.name = name;
        for (const ifaddrs *e = list; e != nullptr; e = e->ifa_next)
            if (name == e->ifa_name)
                f.flags = e->ifa_flags;
        out.push_back(f);
    }
    freeifaddrs(list);
    return out;
}

// A TCP connect to the scanner's port, closed again at once.
void tcp_connect(std::uint32_t ip, AddressFacts *facts)
{
    // The socket is non-blocking so that connect returns at once and the wait below can be
    // limited; on a blocking socket the kernel's own, much longer timeout would apply.
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        facts->connect = ConnectAnswer::Failed;
        facts->connect_error = std::strerror(errno);
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(vk::kScannerPort);
    // No htonl here: ip is already in network byte order, unlike the port above.
    to.sin_addr.s_addr = ip;
    int error = 0;
    bool timed_out = false;
    if (connect(fd.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        error = errno;
        // EINPROGRESS means the connect is still under way; another error is final and goes
        // straight to the verdict, and a connect that succeeds at once leaves error at 0.
        if (error == EINPROGRESS) {
            const std::uint64_t deadline = vk::now_ms() + kConnectWaitMs;
            pollfd p{fd.get(), POLLOUT, 0};
            int ready = 0;
            // A poll interrupted by a signal is repeated with only the time left: interrupted
            // after 2000 ms, it waits 3000 ms more, not another 5000.
            for (std::uint64_t now = vk::now_ms(); now < deadline; now = vk::now_ms()) {
                ready = poll(&p, 1, static_cast<int>(deadline - now));
                if (ready >= 0 || errno != EINTR)
                    break;
            }
            // Writable means finished, not connected. SO_ERROR replaces the EINPROGRESS in error
            // with the real outcome, 0 for a connection or for example ECONNREFUSED.
            socklen_t size = sizeof error;
            if (ready <= 0)
                timed_out = true;
            else if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
        }
    }
    facts->connect = connect_answer(error, timed_out);
    facts->connect_error = error ? std::strerror(error) : "";
}

// Reads a fixed-size character field that may fill its array without a closing NUL; strnlen keeps
// the read within size.
std::string entry_field(const char *text, std::size_t size)
{
    return std::string(text, strnlen(text, size));
}

} // namespace

// Works from the general to the particular: interfaces, discovery, then each address. The
// interfaces and the discovered addresses are kept, since the later findings on each address refer
// to both. With no addresses given, only a discovered scanner can count as reached.
void check_net(const std::vector<std::uint32_t> &addresses, DoctorRun &run)
{
    const std::vector<InterfaceFacts> interfaces = read_interfaces();
    for (const InterfaceFacts &i : interfaces)
        run.print(interface_finding(i));

    TransportLibrary lib;
    if (!load_for_doctor(DeviceKind::Net, run, &lib))
        return;
    const auto devices = std::make_unique<Devices>();
    enumerate(lib, devices.get());
    if (run.cancelled())
        return;
    std::vector<std::uint32_t> listed;
    for (int i = 0; i < devices->nDeviceCount; ++i) {
        const DeviceDesc &d = devices->arrDevice[i];
        listed.push_back(d.dwID);
        run.print({"net", Level::Ok,
                   "discovery found " + entry_field(d.szModelName, sizeof d.szModelName) + " at " +
                       ipv4_text(d.dwID)});
        // A listed scanner that is also checked below counts once its checks pass.
        if (std::find(addresses.begin(), addresses.end(), d.dwID) == addresses.end())
            run.reached();
    }
    // The hint to name an address is left out when addresses were given, as those are tried next
    // anyway.
    if (listed.empty())
        run.print({"net", Level::Problem, "discovery found no scanner",
                   addresses.empty() ? "name the scanner's address: vkscan doctor A.B.C.D" : ""});

    for (const std::uint32_t ip : addresses) {
        AddressFacts facts;
        facts.ip = ip;
        facts.listed = std::find(listed.begin(), listed.end(), ip) != listed.end();
        facts.subnet_of = subnet_holding(interfaces, ip);
        // The three questions for an address are asked whatever the earlier ones answered, so
        // address_findings can judge them together. A stop between them drops the address without
        // a finding, because its facts would be incomplete.
        const int probe = lib.api().TryConnetToip(ip, &accept_probe_reply);
        if (run.cancelled())
            return;
        // 1 is an answer, a negative result means the probe could not be sent, and anything else,
        // such as 0, counts as silence.
        facts.probe = probe == 1 ? ProbeAnswer::Answered : probe < 0 ? ProbeAnswer::CannotSend : ProbeAnswer::Silent;
        tcp_connect(ip, &facts);
        if (run.cancelled())
            return;
        // Zeroed first so that no field holds stray bytes; the model is taken from it only when
        // the status query returned 0.
        ResponseDeviceInfo info;
        std::memset(&info, 0, sizeof info);
        facts.status = lib.api().GetStatusFromSpecialPort(ip, &info) == 0;
        if (run.cancelled())
            return;
        if (facts.status)
            facts.model = entry_field(info.szModelName, sizeof info.szModelName);
        run.print(address_findings(facts));
        if (address_reached(facts))
            run.reached();
    }
}

} // namespace vk::vkscan::doctor
