// The host system's name from "/etc/issue".
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Common/internal/log.h"
#include "usb/usb_operations.h"

namespace vk::usb {

void os_information(char *SystemInfo, int size)
{
    if (SystemInfo == nullptr || size <= 0)
        return;
    FILE *file = std::fopen("/etc/issue", "re");
    if (file == nullptr) {
        VK_LOG_INFO("----------/etc/issue Open fail!---------\n");
        return;
    }
    char text[256];
    std::memset(text, 0, sizeof text);
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), sizeof text);
    (void)std::fread(text, 1, n, file);
    std::fclose(file);
    std::memcpy(SystemInfo, text, n);
    VK_LOG_INFO("The OS is %.*s\n", static_cast<int>(n), SystemInfo);
}

} // namespace vk::usb
