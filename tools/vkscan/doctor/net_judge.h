// What the network check's answers mean (no I/O): which interfaces
// discovery broadcasts on and why it passes others over, and what the
// answers of one address (discovery, probe, TCP connect, status) say
// about the cause when a scanner is not found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/vkscan/doctor/finding.h"

namespace vk::vkscan::doctor {

// One interface as getifaddrs shows it; addresses in network byte order.
struct InterfaceFacts {
    std::string name;
    unsigned flags = 0;                 // IFF_UP, IFF_RUNNING, IFF_BROADCAST, ...
    std::optional<std::uint32_t> ipv4;  // its IPv4 address, when it has one
    std::uint32_t netmask = 0;
};

enum class InterfaceUse {
    Used,            // discovery broadcasts here
    UsedButDown,     // discovery broadcasts, but the link is down: no scanner hears it
    UsedNoBroadcast, // no IPv4 broadcast address (point-to-point): the broadcast does not go out here
    SkippedLoopback, // "lo": discovery never broadcasts on it
    SkippedNoIpv4,   // no IPv4 address: discovery passes it over
};

// Discovery takes every interface with an IPv4 address except the one
// named "lo"; whether it is up or can broadcast is not asked, so those
// are told apart here.
InterfaceUse judge_interface(const InterfaceFacts &facts);
Finding interface_finding(const InterfaceFacts &facts);

// "10.77.0.1/24".
std::string cidr_text(std::uint32_t address, std::uint32_t netmask);

enum class ProbeAnswer { Answered, Silent, CannotSend };
enum class ConnectAnswer { Connected, Refused, TimedOut, Unreachable, Failed };

// Everything the check learnt of one address.
struct AddressFacts {
    std::uint32_t ip = 0;
    bool listed = false;        // discovery listed it
    ProbeAnswer probe = ProbeAnswer::Silent;
    ConnectAnswer connect = ConnectAnswer::Failed;
    std::string connect_error;  // the system's text when connect failed otherwise
    bool status = false;        // GetStatusFromSpecialPort answered
    std::string model;          // the model the status reply names
    // The host interface whose subnet holds ip ("vk0 10.77.0.1/24"); empty: none.
    std::string subnet_of;
};

// The answer of a TCP connect from its error number (0: connected);
// timed_out: the wait for it ran out.
ConnectAnswer connect_answer(int error, bool timed_out);

// One line for each answer, then the cause that their combination names.
Findings address_findings(const AddressFacts &facts);

// True when the answers show a scanner this host can work with.
bool address_reached(const AddressFacts &facts);

// The interface (name and cidr) whose IPv4 subnet holds ip; empty: none.
std::string subnet_holding(const std::vector<InterfaceFacts> &interfaces, std::uint32_t ip);

} // namespace vk::vkscan::doctor
