// The C interface of tevi_usb, beside the common names of Common/: each
// exported function hands over to the library's operations
// (usb_operations.h), which never call back into these names. The exported
// variables are defined with the rest of the library's state, in
// usb_state.cpp.
#include "usb/tevi_usb.h"
#include "usb/usb_operations.h"

extern "C" int Find_available_devices(Devices *pDevice) { return vk::usb::enumerate(pDevice); }

extern "C" int Open_device(unsigned int dev_number, unsigned int interface_number)
{
    return vk::usb::open_device(dev_number, interface_number);
}

extern "C" int Close_device(unsigned int dev_number, unsigned int interface_number)
{
    return vk::usb::close_device(dev_number, interface_number);
}

extern "C" void clear_unread_data(unsigned char dev_number) { vk::usb::drain(dev_number); }

extern "C" int Read(unsigned int nDeviceNo, unsigned char *pBuffer, unsigned int nRequestSize, bool bIOCtrl,
                    unsigned long ulTimeout)
{
    return vk::usb::read(nDeviceNo, pBuffer, nRequestSize, bIOCtrl, ulTimeout);
}

extern "C" int Write(unsigned int dev_number, const unsigned char *buf, unsigned int nSize)
{
    return vk::usb::write(dev_number, buf, nSize);
}

extern "C" void set_endpoint(SET_ENDPOINT_FLAG flg, int value) { vk::usb::set_endpoint(flg, value); }

extern "C" void USB_SetDataTotalSize(long totalsize) { vk::usb::announce_total_size(totalsize); }

extern "C" void CancelDevice(void) { g_bCancel.store(true); }

extern "C" int GetStatusFromSpecialPort(unsigned int dev_number, ResponseDeviceInfo *pResDeviceInfo)
{
    return vk::usb::query_status(dev_number, pResDeviceInfo);
}

extern "C" int GetScannerStatusFromIOCtl(libusb_device_handle *pDevHandle, ResponseDeviceInfo *pDeviceInfo)
{
    return vk::usb::status_exchange(pDevHandle, pDeviceInfo);
}

extern "C" void GetOSinformation(char *SystemInfo, int size) { vk::usb::os_information(SystemInfo, size); }
