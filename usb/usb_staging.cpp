// The staging buffer: allocation, growth, and handing bytes out.
#include "usb/usb_staging.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "usb/usb_state.h"

namespace vk::usb {

namespace {

std::size_t packet_room()
{
    return static_cast<std::size_t>(std::max(g_UsbBuffer.nUsbMaxPacketSize, 0));
}

// Replaces the buffer by one of allocate bytes, staged bytes carried over.
bool reallocate(std::size_t allocate)
{
    auto *fresh = static_cast<unsigned char *>(std::malloc(allocate));
    if (fresh == nullptr)
        return false;
    if (g_UsbBuffer.pImageBuffer != nullptr) {
        std::memcpy(fresh, g_UsbBuffer.pImageBuffer, static_cast<std::size_t>(g_UsbBuffer.nReadSize));
        std::free(g_UsbBuffer.pImageBuffer);
    }
    g_UsbBuffer.pImageBuffer = fresh;
    g_state.staging_allocated = allocate;
    return true;
}

} // namespace

bool staging_reserve(unsigned int request)
{
    if (request > static_cast<unsigned int>(std::numeric_limits<std::int32_t>::max()))
        return false;
    const auto capacity = static_cast<unsigned int>(g_UsbBuffer.nBufferSize);
    if (g_UsbBuffer.pImageBuffer != nullptr && capacity >= request)
        return true;
    const unsigned int size = std::max(capacity, request);
    if (!reallocate(static_cast<std::size_t>(size) + packet_room()))
        return false;
    g_UsbBuffer.nBufferSize = static_cast<std::int32_t>(size);
    return true;
}

bool staging_room_for(int packet)
{
    const std::size_t need = static_cast<std::size_t>(g_UsbBuffer.nReadSize) + static_cast<std::size_t>(packet);
    if (g_UsbBuffer.pImageBuffer != nullptr && need <= g_state.staging_allocated)
        return true;
    return reallocate(std::max(need, static_cast<std::size_t>(g_UsbBuffer.nBufferSize) + static_cast<std::size_t>(packet)));
}

unsigned char *staging_tail() { return g_UsbBuffer.pImageBuffer + g_UsbBuffer.nReadSize; }

void staging_add(int n)
{
    if (n > 0)
        g_UsbBuffer.nReadSize += n;
}

void staging_take(unsigned char *out, std::size_t n)
{
    if (n > 0)
        std::memcpy(out, g_UsbBuffer.pImageBuffer, n);
    const std::size_t rest = static_cast<std::size_t>(g_UsbBuffer.nReadSize) - n;
    if (rest > 0)
        std::memmove(g_UsbBuffer.pImageBuffer, g_UsbBuffer.pImageBuffer + n, rest);
    g_UsbBuffer.nReadSize = static_cast<std::int32_t>(rest);
}

void staging_release()
{
    if (g_UsbBuffer.pImageBuffer == nullptr)
        return;
    std::free(g_UsbBuffer.pImageBuffer);
    g_UsbBuffer.pImageBuffer = nullptr;
    g_UsbBuffer.nReadSize = 0;
    g_state.staging_allocated = 0;
}

std::size_t staging_allocated() { return g_state.staging_allocated; }

} // namespace vk::usb
