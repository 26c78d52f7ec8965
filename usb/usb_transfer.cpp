// Bulk data transfer: Read through the staging buffer, Write, endpoints and
// the announced total size.
#include <cerrno>
#include <cstring>

#include "Common/internal/clock.h"
#include "Common/internal/log.h"
#include "Common/internal/scanner_wire.h"
#include "usb/usb_operations.h"
#include "usb/usb_registry.h"
#include "usb/usb_staging.h"
#include "usb/usb_state.h"

namespace vk::usb {

namespace {

constexpr unsigned int kReadTimeOutMs = 2000; // the time-out of one bulk read

// While Read waits with bIOCtrl: true when the wait is to end.
bool scanner_reports_failure(unsigned int nDeviceNo)
{
    ResponseDeviceInfo record;
    std::memset(&record, 0, sizeof record);
    if (query_status(nDeviceNo, &record) != 0)
        return true;
    return reports_scanner_error(record);
}

} // namespace

int read(unsigned int nDeviceNo, unsigned char *pBuffer, unsigned int nRequestSize, bool bIOCtrl,
         std::uint64_t ulTimeout)
{
    libusb_device_handle *handle = usb_handle_for_number(nDeviceNo);
    if (!staging_reserve(nRequestSize))
        return -1;

    std::uint64_t ulStart = now_ms();
    while (static_cast<unsigned int>(g_UsbBuffer.nReadSize) < nRequestSize) {
        if (now_ms() - ulStart > ulTimeout) {
            VK_LOG_INFO("Get data from USB total time timeout\n");
            return -1;
        }
        if (handle == nullptr)
            return -1;
        const int packet = g_UsbBuffer.nUsbMaxPacketSize;
        if (packet <= 0) {
            VK_LOG_ERR("USB packet size %d is not usable (no enumeration, or the IN endpoint was not found)\n", packet);
            return -1;
        }
        if (!staging_room_for(packet))
            return -1;

        int nReturn = 0;
        const int r = libusb_bulk_transfer(handle, in_endpoint(), staging_tail(), packet, &nReturn, kReadTimeOutMs);
        if (r == LIBUSB_ERROR_TIMEOUT) {
            staging_add(nReturn);
            if (g_bCancel.exchange(false))
                return -1;
            if (bIOCtrl && scanner_reports_failure(nDeviceNo))
                return -1;
            continue;
        }
        if (r != 0 && nReturn <= 0)
            return -1;
        staging_add(nReturn);
        ulStart = now_ms();
        VK_LOG_INFO("-----------------------USB ReadData nReturn = %d\r\n", nReturn);
        if (g_bCancel.exchange(false))
            break;
    }

    VK_LOG_INFO("USB ReadData RequestSize=%d nReadSize=%d\r\n", static_cast<int>(nRequestSize), g_UsbBuffer.nReadSize);
    const auto staged = static_cast<unsigned int>(g_UsbBuffer.nReadSize);
    if (staged < nRequestSize) {
        staging_take(pBuffer, staged);
        return static_cast<int>(staged);
    }
    staging_take(pBuffer, nRequestSize);
    return static_cast<int>(nRequestSize);
}

int write(unsigned int dev_number, const unsigned char *buf, unsigned int nSize)
{
    libusb_device_handle *handle = usb_handle_for_number(dev_number);
    if (handle == nullptr) {
        VK_LOG_ERR("write: Device not found\n");
        return -1;
    }
    unsigned int sent = 0;
    while (sent < nSize) {
        const unsigned int rest = nSize - sent;
        const int chunk = rest > 0x7fffffffu ? 0x7fffffff : static_cast<int>(rest);
        int transferred = 0;
        // libusb takes a non-const pointer; it does not write to OUT data.
        const int r = libusb_bulk_transfer(handle, out_endpoint(), const_cast<unsigned char *>(buf) + sent, chunk,
                                           &transferred, 0);
        if (r < 0) {
            VK_LOG_ERR("usb_bulk_write return : %d\n", r);
            VK_LOG_INFO("status:%s\n", std::strerror(errno));
            break;
        }
        if (transferred <= 0)
            break; // the unit took nothing: asking again would only spin
        sent += static_cast<unsigned int>(transferred);
    }
    return static_cast<int>(sent);
}

void set_endpoint(SET_ENDPOINT_FLAG flg, int value)
{
    switch (flg) {
    case OUT:
        g_state.endpoint.out = value;
        break;
    case IN:
        g_state.endpoint.in = value;
        break;
    default:
        VK_LOG_ERR("flg: %d is invalid.\n", static_cast<int>(flg));
        break;
    }
}

void announce_total_size(long totalsize)
{
    VK_LOG_INFO("set usb total size==%ld\n", totalsize);
}

} // namespace vk::usb
