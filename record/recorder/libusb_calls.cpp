// Interposed libusb-1.0 calls: everything the USB library asks of libusb
// about a device and every transfer it makes. Descriptors and the endpoint
// packet size go to the device's header lines; opens, claims, string reads,
// control and bulk transfers become exchanges.
#include <libusb-1.0/libusb.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "record/recorder/next_symbol.h"
#include "record/recorder/recorder.h"

using vk::session::Kind;

namespace {

// What has been learnt of one device so far. It can be filled in long before the device matters:
// publish leaves it out of the header until relevant is set.
struct Seen {
    vk::session::UsbDevice info;
    std::uint8_t serial_index = 0;
    bool relevant = false;      // opened or asked for its packet size
    std::uint64_t last_ms = 0;  // up to where the scanner's silences are noted
};

// Guards both maps. publish takes it with the session lock held, so it must be released before
// with_session is called, or two threads could deadlock.
std::mutex g_mu;
// Inside a libusb call that makes control transfers of its own (a string
// descriptor read): those are libusb's, not the library's.
thread_local int t_inside_libusb = 0;
// Allocated and not freed, so that libusb calls made while the process exits still find the maps
// after static destructors have run.
std::map<std::string, Seen> *g_devices = new std::map<std::string, Seen>;
std::map<libusb_device_handle *, std::string> *g_handles = new std::map<libusb_device_handle *, std::string>;

std::string name_of(libusb_device *dev)
{
    VKRECORD_REAL(libusb_get_bus_number);
    VKRECORD_REAL(libusb_get_device_address);
    return vk::session::usb_device_name(real_libusb_get_bus_number(dev), real_libusb_get_device_address(dev));
}

// Empty for a handle whose open was not recorded; callers take that as the sign to pass the call
// through without an exchange.
std::string name_of(libusb_device_handle *h)
{
    std::lock_guard lock(g_mu);
    const auto it = g_handles->find(h);
    return it == g_handles->end() ? std::string() : it->second;
}

// Copies the devices seen into the session's header (under the session lock).
void publish(vk::recorder::Session &s)
{
    std::lock_guard lock(g_mu);
    s.usb.clear();
    for (const auto &[name, seen] : *g_devices)
        if (seen.relevant)
            s.usb.push_back(seen.info);
}

void add(vk::session::Exchange e, bool scanner_side)
{
    const std::uint64_t t = vk::recorder::now_ms();
    {
        std::lock_guard lock(g_mu);
        Seen &seen = (*g_devices)[e.device];
        seen.relevant = true;
        if (seen.info.device.empty())
            seen.info.device = e.device;
        const bool idle = e.kind == Kind::UsbBulkIn && e.result == vk::session::Result::Timeout && e.bytes.empty();
        // As over the network: short gaps add up until they are worth noting.
        if (scanner_side && !idle && t - seen.last_ms >= vk::session::kPauseThresholdMs)
            e.pause_ms = t - seen.last_ms;
        if ((!scanner_side && !idle) || e.pause_ms)
            seen.last_ms = t;
    }
    vk::recorder::with_session([&](vk::recorder::Session &s) {
        s.exchanges.push_back(std::move(e));
        publish(s);
    });
}

// An exchange with device name whose libusb call returned rc.
vk::session::Exchange exchange(Kind kind, const std::string &name, int rc)
{
    vk::session::Exchange e;
    e.kind = kind;
    e.device = name;
    e.result = vk::session::libusb_result(rc);
    return e;
}

// fn runs with g_mu held, and the mutex is not recursive: it must not call add, publish or the
// name_of that takes a handle.
template <class Fn> void with_device(const std::string &name, Fn fn)
{
    std::lock_guard lock(g_mu);
    Seen &seen = (*g_devices)[name];
    if (seen.info.device.empty())
        seen.info.device = name;
    fn(seen);
}

} // namespace

extern "C" {

int libusb_get_device_descriptor(libusb_device *dev, libusb_device_descriptor *desc)
{
    VKRECORD_REAL(libusb_get_device_descriptor);
    const int rc = real_libusb_get_device_descriptor(dev, desc);
    if (rc == 0 && vk::recorder::recording()) {
        const int err = errno;
        with_device(name_of(dev), [&](Seen &s) {
            s.info.vendor = desc->idVendor;
            s.info.product = desc->idProduct;
            s.serial_index = desc->iSerialNumber;
        });
        errno = err;
    }
    return rc;
}

int libusb_get_max_iso_packet_size(libusb_device *dev, unsigned char endpoint)
{
    VKRECORD_REAL(libusb_get_max_iso_packet_size);
    const int rc = real_libusb_get_max_iso_packet_size(dev, endpoint);
    if (rc > 0 && vk::recorder::recording()) {
        const int err = errno;
        with_device(name_of(dev), [&](Seen &s) {
            s.relevant = true;
            s.info.in_endpoint = endpoint;
            s.info.packet_size = rc;
        });
        vk::recorder::with_session(publish);
        errno = err;
    }
    return rc;
}

int libusb_open(libusb_device *dev, libusb_device_handle **handle)
{
    VKRECORD_REAL(libusb_open);
    const int rc = real_libusb_open(dev, handle);
    if (!vk::recorder::recording())
        return rc;
    const int err = errno;
    const std::string name = name_of(dev);
    if (rc == 0) {
        std::lock_guard lock(g_mu);
        (*g_handles)[*handle] = name;
    }
    vk::session::Exchange e = exchange(Kind::UsbOpen, name, rc);
    add(std::move(e), false);
    errno = err;
    return rc;
}

void libusb_close(libusb_device_handle *handle)
{
    VKRECORD_REAL(libusb_close);
    const std::string name = vk::recorder::recording() ? name_of(handle) : std::string();
    real_libusb_close(handle);
    if (name.empty())
        return;
    const int err = errno;
    {
        std::lock_guard lock(g_mu);
        g_handles->erase(handle);
    }
    vk::session::Exchange e;
    e.kind = Kind::UsbClose;
    e.device = name;
    add(std::move(e), false);
    errno = err;
}

static int interface_call(int rc, libusb_device_handle *handle, int interface_number, Kind kind)
{
    if (!vk::recorder::recording())
        return rc;
    const std::string name = name_of(handle);
    if (name.empty())
        return rc;
    const int err = errno;
    vk::session::Exchange e = exchange(kind, name, rc);
    e.number = interface_number;
    add(std::move(e), false);
    errno = err;
    return rc;
}

int libusb_claim_interface(libusb_device_handle *handle, int interface_number)
{
    VKRECORD_REAL(libusb_claim_interface);
    return interface_call(real_libusb_claim_interface(handle, interface_number), handle, interface_number,
                          Kind::UsbClaim);
}

int libusb_release_interface(libusb_device_handle *handle, int interface_number)
{
    VKRECORD_REAL(libusb_release_interface);
    return interface_call(real_libusb_release_interface(handle, interface_number), handle, interface_number,
                          Kind::UsbRelease);
}

int libusb_get_string_descriptor_ascii(libusb_device_handle *handle, uint8_t desc_index, unsigned char *data,
                                       int length)
{
    VKRECORD_REAL(libusb_get_string_descriptor_ascii);
    ++t_inside_libusb;
    const int rc = real_libusb_get_string_descriptor_ascii(handle, desc_index, data, length);
    --t_inside_libusb;
    const std::string name = vk::recorder::recording() ? name_of(handle) : std::string();
    if (name.empty())
        return rc;
    const int err = errno;
    vk::session::Exchange e = exchange(Kind::UsbString, name, rc);
    e.number = desc_index;
    if (rc > 0)
        e.text.assign(reinterpret_cast<const char *>(data), static_cast<std::size_t>(rc));
    with_device(name, [&](Seen &s) {
        if (rc >= 0 && desc_index == s.serial_index && desc_index != 0)
            s.info.serial = e.text;
    });
    add(std::move(e), false);
    errno = err;
    return rc;
}

int libusb_control_transfer(libusb_device_handle *handle, uint8_t request_type, uint8_t bRequest, uint16_t wValue,
                            uint16_t wIndex, unsigned char *data, uint16_t wLength, unsigned int timeout)
{
    VKRECORD_REAL(libusb_control_transfer);
    const bool in = (request_type & LIBUSB_ENDPOINT_IN) != 0;
    const std::string name = vk::recorder::recording() && !t_inside_libusb ? name_of(handle) : std::string();
    vk::session::Bytes out;
    if (!name.empty() && !in && data)
        out.assign(data, data + wLength);
    const int rc = real_libusb_control_transfer(handle, request_type, bRequest, wValue, wIndex, data, wLength, timeout);
    if (name.empty())
        return rc;
    const int err = errno;
    vk::session::Exchange e = exchange(Kind::UsbControl, name, rc);
    e.request_type = request_type;
    e.request = bRequest;
    e.value = wValue;
    e.index = wIndex;
    e.setup_length = wLength;
    e.count = rc > 0 ? rc : 0;
    if (!in)
        e.bytes = std::move(out);
    else if (rc > 0 && data)
        e.bytes.assign(data, data + rc);
    // The IEEE 1284 device ID: a big-endian length of the whole reply, then text.
    if (request_type == vk::kDeviceIdType && bRequest == vk::kDeviceIdRequest && rc > 2 && data) {
        const std::size_t total = std::min<std::size_t>(static_cast<std::size_t>(rc), (data[0] << 8 | data[1]));
        std::string text(reinterpret_cast<const char *>(data) + 2, total > 2 ? total - 2 : 0);
        text = text.substr(0, text.find('\0'));
        with_device(name, [&](Seen &s) { s.info.device_id = text; });
    }
    add(std::move(e), in && rc >= 0);
    errno = err;
    return rc;
}

int libusb_bulk_transfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data, int length,
                         int *transferred, unsigned int timeout)
{
    VKRECORD_REAL(libusb_bulk_transfer);
    const std::string name = vk::recorder::recording() ? name_of(handle) : std::string();
    if (name.empty())
        return real_libusb_bulk_transfer(handle, endpoint, data, length, transferred, timeout);
    int moved = 0;
    int *count = transferred ? transferred : &moved;
    const int rc = real_libusb_bulk_transfer(handle, endpoint, data, length, count, timeout);
    const int err = errno;
    const bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
    vk::session::Exchange e = exchange(in ? Kind::UsbBulkIn : Kind::UsbBulkOut, name, rc);
    e.number = endpoint;
    const int n = *count > 0 ? std::min(*count, length) : 0;
    if (in) {
        e.length = length;
        e.bytes.assign(data, data + n);
        with_device(name, [&](Seen &s) { s.info.in_endpoint = endpoint; });
    } else {
        e.count = n;
        e.bytes.assign(data, data + (length > 0 ? length : 0));
        with_device(name, [&](Seen &s) { s.info.out_endpoint = endpoint; });
    }
    add(std::move(e), in);
    errno = err;
    return rc;
}

} // extern "C"
