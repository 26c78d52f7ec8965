#include "net/net_registry.h"

#include <utility>

#include "Common/internal/log.h"

namespace vk::net {

int get_sd_by_ip(unsigned int ip)
{
    const Opened_Device *node = g_state.opened.find(ip);
    return node != nullptr ? node->socket_descriptor.get() : 0;
}

Opened_Device *find_connection(unsigned int ip) { return g_state.opened.find(ip); }

bool add_opened_list(UniqueFd &sd, unsigned int ip)
{
    if (!g_state.opened.emplace_front(std::move(sd), ip)) {
        VK_LOG_ERR("Allocte memory fail in add_opened_list\n");
        return false;
    }
    VK_LOG_INFO("%d devices opened\n", g_state.opened.count());
    return true;
}

UniqueFd delete_opened_list(unsigned int ip)
{
    VK_LOG_INFO("Run into delete_opened_list\n");
    Opened_Device removed;
    if (g_state.opened.remove(ip, &removed) != OpenedConnections::Removed::Front)
        VK_LOG_INFO("%d devices opened\n", g_state.opened.count());
    return std::move(removed.socket_descriptor);
}

} // namespace vk::net
