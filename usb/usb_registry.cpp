// Registry of opened devices: a list with the newest entry in front.
#include "usb/usb_registry.h"

#include <utility>

#include "Common/internal/log.h"

namespace vk::usb {

bool add_opened_list(OpenDevice &device, std::uint8_t dev_number)
{
    if (!g_state.opened.emplace_front(std::move(device), dev_number)) {
        VK_LOG_ERR("Allocte memory fail in add_opened_list\n");
        return false;
    }
    VK_LOG_INFO("%d devices opened\n", g_state.opened.count());
    return true;
}

OpenDevice delete_opened_list(std::uint8_t dev_number)
{
    VK_LOG_INFO("Run into delete_opened_list\n");
    Opened_Device removed;
    if (g_state.opened.remove(dev_number, &removed) != OpenedDevices::Removed::Front)
        VK_LOG_INFO("%d devices opened\n", g_state.opened.count());
    return std::move(removed.device);
}

libusb_device_handle *usb_get_handle_by_dn(std::uint8_t dev_number)
{
    const Opened_Device *entry = g_state.opened.find(dev_number);
    return entry != nullptr ? entry->device.handle.get() : nullptr;
}

libusb_device_handle *usb_handle_for_number(unsigned int dev_number)
{
    if (dev_number > 255)
        return nullptr;
    return usb_get_handle_by_dn(static_cast<std::uint8_t>(dev_number));
}

const Opened_Device *usb_opened_list_head() { return g_state.opened.head(); }
int usb_opened_count() { return g_state.opened.count(); }

} // namespace vk::usb
