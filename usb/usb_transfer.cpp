// Bulk data transfer: Read through the staging buffer, Write, endpoints,
// the announced total size and cancel.
#include <cerrno>
#include <cstring>

#include "status_reply.h"
#include "usb_registry.h"
#include "usb_staging.h"

std::atomic<bool> g_bCancel{false};

namespace {

constexpr unsigned int kReadTimeOutMs = 2000; // nReadTimeOut: one bulk read

unsigned char in_endpoint() { return static_cast<unsigned char>(g_endpoint.in & 0xff); }
unsigned char out_endpoint() { return static_cast<unsigned char>(g_endpoint.out & 0xff); }

// While Read waits with bIOCtrl: true when the wait is to end.
bool scanner_reports_failure(unsigned int nDeviceNo)
{
    ResponseDeviceInfo record;
    std::memset(&record, 0, sizeof record);
    if (GetStatusFromSpecialPort(nDeviceNo, &record) != 0)
        return true;
    return status_reply_reports_error(record);
}

} // namespace

extern "C" int Read(unsigned int nDeviceNo, unsigned char *pBuffer, unsigned int nRequestSize, bool bIOCtrl,
                    unsigned long ulTimeout)
{
    libusb_device_handle *handle = usb_handle_for_number(nDeviceNo);
    if (!tevi::staging_reserve(nRequestSize))
        return -1;

    unsigned long ulStart = GetTickCount();
    while (static_cast<unsigned int>(g_UsbBuffer.nReadSize) < nRequestSize) {
        if (GetTickCount() - ulStart > ulTimeout) {
            VK_INFO("Get data from USB total time timeout\n");
            return -1;
        }
        if (handle == nullptr)
            return -1;
        const int packet = g_UsbBuffer.nUsbMaxPacketSize;
        if (packet <= 0) {
            VK_ERR("USB packet size %d is not usable (no enumeration, or the IN endpoint was not found)\n", packet);
            return -1;
        }
        if (!tevi::staging_room_for(packet))
            return -1;

        int nReturn = 0;
        const int r = libusb_bulk_transfer(handle, in_endpoint(), tevi::staging_tail(), packet, &nReturn,
                                           kReadTimeOutMs);
        if (r == LIBUSB_ERROR_TIMEOUT) {
            g_UsbBuffer.nReadSize += nReturn;
            if (g_bCancel.exchange(false))
                return -1;
            if (bIOCtrl && scanner_reports_failure(nDeviceNo))
                return -1;
            continue;
        }
        if (r != 0 && nReturn <= 0)
            return -1;
        g_UsbBuffer.nReadSize += nReturn;
        ulStart = GetTickCount();
        VK_INFO("-----------------------USB ReadData nReturn = %d\r\n", nReturn);
        if (g_bCancel.exchange(false))
            break;
    }

    VK_INFO("USB ReadData RequestSize=%d nReadSize=%d\r\n", static_cast<int>(nRequestSize), g_UsbBuffer.nReadSize);
    const auto staged = static_cast<unsigned int>(g_UsbBuffer.nReadSize);
    if (staged < nRequestSize) {
        tevi::staging_take(pBuffer, staged);
        return static_cast<int>(staged);
    }
    tevi::staging_take(pBuffer, nRequestSize);
    return static_cast<int>(nRequestSize);
}

extern "C" int Write(unsigned int dev_number, const unsigned char *buf, unsigned int nSize)
{
    libusb_device_handle *handle = usb_handle_for_number(dev_number);
    if (handle == nullptr) {
        VK_ERR("write: Device not found\n");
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
            VK_ERR("usb_bulk_write return : %d\n", r);
            VK_INFO("status:%s\n", std::strerror(errno));
            break;
        }
        sent += static_cast<unsigned int>(transferred);
    }
    return static_cast<int>(sent);
}

extern "C" void set_endpoint(SET_ENDPOINT_FLAG flg, int value)
{
    switch (flg) {
    case OUT:
        g_endpoint.out = value;
        break;
    case IN:
        g_endpoint.in = value;
        break;
    default:
        VK_ERR("flg: %d is invalid.\n", static_cast<int>(flg));
        break;
    }
}

extern "C" void USB_SetDataTotalSize(long totalsize)
{
    VK_INFO("set usb total size==%ld\n", totalsize);
}

extern "C" void CancelDevice(void)
{
    g_bCancel.store(true);
}
