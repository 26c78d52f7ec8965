// Dotted-decimal IPv4 text and the network-byte-order value the transport's
// ip arguments carry, for every component that reads or prints an address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vk {

// Network-byte-order value to dotted text.
inline std::string ipv4_text(std::uint32_t address)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Dotted text to network byte order. Only the plain four-part form is taken
// (no "10.1", no hex, no blanks); false for anything else.
inline bool parse_ipv4(std::string_view text, std::uint32_t *address)
{
    if (text.empty() || text.size() >= INET_ADDRSTRLEN)
        return false;
    char t[INET_ADDRSTRLEN] = {};
    text.copy(t, text.size());
    in_addr a{};
    if (::inet_pton(AF_INET, t, &a) != 1)
        return false;
    *address = a.s_addr;
    return true;
}

} // namespace vk
