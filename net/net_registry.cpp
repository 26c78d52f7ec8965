#include "net_registry.h"

#include <cstdlib>

#include "Common/debugtool.h"

namespace {

Opened_Device *g_opened_devices = nullptr;
int g_opened_num = 0;

} // namespace

int get_sd_by_ip(unsigned int ip)
{
    for (const Opened_Device *node = g_opened_devices; node; node = node->next)
        if (node->ip == ip)
            return node->socket_descriptor;
    return 0;
}

int add_opened_list(int sd, unsigned int ip)
{
    auto *node = static_cast<Opened_Device *>(std::calloc(1, sizeof(Opened_Device)));
    if (!node) {
        VK_ERR("Allocte memory fail in add_opened_list\n");
        return 0;
    }
    node->socket_descriptor = sd;
    node->ip = ip;
    node->next = g_opened_devices;
    g_opened_devices = node;
    ++g_opened_num;
    VK_INFO("%d devices opened\n", g_opened_num);
    return 1;
}

void delete_opened_list(unsigned int ip)
{
    VK_INFO("Run into delete_opened_list\n");
    Opened_Device *head = g_opened_devices;
    if (head && head->ip == ip) {
        g_opened_devices = head->next;
        --g_opened_num;
        std::free(head);
        return;
    }
    for (Opened_Device *prev = head; prev && prev->next; prev = prev->next) {
        Opened_Device *node = prev->next;
        if (node->ip == ip) {
            prev->next = node->next;
            --g_opened_num;
            std::free(node);
            break;
        }
    }
    VK_INFO("%d devices opened\n", g_opened_num);
}
