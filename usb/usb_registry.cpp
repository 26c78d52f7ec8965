// Registry of opened devices: a list with the newest entry in front.
#include "usb_registry.h"

#include <cstdlib>

unsigned char gSerialNumWithDevIndex[256][16] = {};
END_POINT g_endpoint = {-1, -1};

namespace {

Opened_Device *g_opened_devices = nullptr;
int g_opened_num = 0;

} // namespace

int add_opened_list(libusb_device_handle *handle, std::uint8_t dev_number)
{
    auto *entry = static_cast<Opened_Device *>(std::calloc(1, sizeof(Opened_Device)));
    if (entry == nullptr) {
        VK_ERR("Allocte memory fail in add_opened_list\n");
        return 0;
    }
    entry->handle = handle;
    entry->dev_number = dev_number;
    entry->next = g_opened_devices;
    g_opened_devices = entry;
    ++g_opened_num;
    VK_INFO("%d devices opened\n", g_opened_num);
    return 1;
}

void delete_opened_list(std::uint8_t dev_number)
{
    VK_INFO("Run into delete_opened_list\n");
    Opened_Device *entry = g_opened_devices;
    if (entry != nullptr && entry->dev_number == dev_number) {
        g_opened_devices = entry->next;
        --g_opened_num;
        std::free(entry);
        return;
    }
    for (Opened_Device *prev = entry; prev != nullptr && prev->next != nullptr; prev = prev->next) {
        Opened_Device *cur = prev->next;
        if (cur->dev_number == dev_number) {
            prev->next = cur->next;
            --g_opened_num;
            std::free(cur);
            break;
        }
    }
    VK_INFO("%d devices opened\n", g_opened_num);
}

libusb_device_handle *usb_get_handle_by_dn(std::uint8_t dev_number)
{
    for (Opened_Device *entry = g_opened_devices; entry != nullptr; entry = entry->next)
        if (entry->dev_number == dev_number)
            return entry->handle;
    return nullptr;
}

libusb_device_handle *usb_handle_for_number(unsigned int dev_number)
{
    if (dev_number > 255)
        return nullptr;
    return usb_get_handle_by_dn(static_cast<std::uint8_t>(dev_number));
}

const Opened_Device *usb_opened_list_head() { return g_opened_devices; }
int usb_opened_count() { return g_opened_num; }
