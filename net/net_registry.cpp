#include "net/net_registry.h"

#include "Common/log.h"
#include "Common/opened_list.h"

namespace vk::net {

namespace {

OpenedList<Opened_Device, unsigned int, &Opened_Device::ip> g_opened_devices;

} // namespace

int get_sd_by_ip(unsigned int ip)
{
    const Opened_Device *node = g_opened_devices.find(ip);
    return node != nullptr ? node->socket_descriptor : 0;
}

bool add_opened_list(UniqueFd &sd, unsigned int ip)
{
    if (!g_opened_devices.push_front(Opened_Device{sd.get(), ip, nullptr})) {
        VK_LOG_ERR("Allocte memory fail in add_opened_list\n");
        return false;
    }
    (void)sd.release(); // the node owns it now
    VK_LOG_INFO("%d devices opened\n", g_opened_devices.count());
    return true;
}

UniqueFd delete_opened_list(unsigned int ip)
{
    VK_LOG_INFO("Run into delete_opened_list\n");
    Opened_Device removed{-1, ip, nullptr};
    const auto where = g_opened_devices.remove(ip, &removed);
    if (where != decltype(g_opened_devices)::Removed::Front)
        VK_LOG_INFO("%d devices opened\n", g_opened_devices.count());
    return UniqueFd(removed.socket_descriptor);
}

} // namespace vk::net
