#include "sim/net/tcp_queue_table.h"

#include <charconv>
#include <cstring>
#include <vector>

namespace vk::netsim {
namespace {

std::vector<std::string_view> fields(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start)
            out.push_back(line.substr(start, i - start));
    }
    return out;
}

bool hex_value(std::string_view t, std::uint32_t *v)
{
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), *v, 16);
    return !t.empty() && ec == std::errc() && p == t.data() + t.size();
}

// "0100A8C0:1F90": the address as the kernel holds it (network byte order,
// printed as a native word) and the port.
bool endpoint(std::string_view t, std::uint32_t *address, std::uint16_t *port)
{
    const std::size_t colon = t.find(':');
    std::uint32_t word = 0, p = 0;
    if (colon == std::string_view::npos || !hex_value(t.substr(0, colon), &word) ||
        !hex_value(t.substr(colon + 1), &p) || p > 0xffff)
        return false;
    std::memcpy(address, &word, sizeof word);
    *port = static_cast<std::uint16_t>(p);
    return true;
}

} // namespace

bool tcp_receive_queue(std::string_view table, std::uint32_t local, std::uint16_t local_port, std::uint32_t remote,
                       std::uint16_t remote_port, std::size_t *queued)
{
    while (!table.empty()) {
        const std::size_t nl = table.find('\n');
        const std::string_view line = table.substr(0, nl);
        table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
        // sl local rem st tx_queue:rx_queue ...
        const std::vector<std::string_view> f = fields(line);
        std::uint32_t la = 0, ra = 0;
        std::uint16_t lp = 0, rp = 0;
        if (f.size() < 5 || !endpoint(f[1], &la, &lp) || !endpoint(f[2], &ra, &rp))
            continue;
        if (la != local || lp != local_port || ra != remote || rp != remote_port)
            continue;
        const std::size_t colon = f[4].find(':');
        std::uint32_t rx = 0;
        if (colon == std::string_view::npos || !hex_value(f[4].substr(colon + 1), &rx))
            return false;
        *queued = rx;
        return true;
    }
    return false;
}

} // namespace vk::netsim
