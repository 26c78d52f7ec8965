// Move-only owners of what libusb hands out (internal): a context
// reference, a device list, a device handle, and the three together as an
// open device. Their destructors are the release paths of enumeration,
// open, close and the status query's temporary open.
#pragma once

#include <sys/types.h>

#include <libusb-1.0/libusb.h>

namespace vk::usb {

// One reference to a libusb context: a private context, or one of the
// references that libusb counts on its default context.
//
// Which one each operation takes: enumeration and the status query's
// temporary open make a private context for the length of the call, so
// that what they open and release never touches the devices that are open
// now. An open device holds a reference to the default context instead,
// from its Open_device to its Close_device: libusb counts the references,
// so the one context that every open device of the process shares lives
// exactly as long as any of them is open.
class UsbContext {
public:
    UsbContext() noexcept = default;
    UsbContext(UsbContext &&other) noexcept : ctx_(other.ctx_), held_(other.held_) { other.forget(); }
    UsbContext &operator=(UsbContext &&other) noexcept
    {
        if (this != &other) {
            reset();
            ctx_ = other.ctx_;
            held_ = other.held_;
            other.forget();
        }
        return *this;
    }
    UsbContext(const UsbContext &) = delete;
    UsbContext &operator=(const UsbContext &) = delete;
    ~UsbContext() { reset(); }

    // A private context of its own (libusb_init); invalid when that failed.
    static UsbContext make_private() noexcept
    {
        UsbContext owner;
        libusb_context *ctx = nullptr;
        if (libusb_init(&ctx) >= 0) {
            owner.ctx_ = ctx;
            owner.held_ = true;
        }
        return owner;
    }
    // One more reference to the default context; invalid when that failed.
    static UsbContext take_default() noexcept
    {
        UsbContext owner;
        owner.held_ = libusb_init(nullptr) >= 0;
        return owner;
    }
    bool valid() const noexcept { return held_; }
    explicit operator bool() const noexcept { return held_; }
    // The context to pass to libusb; null stands for the default context.
    libusb_context *get() const noexcept { return ctx_; }

    void reset() noexcept
    {
        if (held_)
            libusb_exit(ctx_);
        forget();
    }

private:
    void forget() noexcept
    {
        ctx_ = nullptr;
        held_ = false;
    }

    libusb_context *ctx_ = nullptr;
    bool held_ = false;
};

// The device list of a context. Freeing it unreferences the devices; an
// open handle keeps its own reference to its device.
class UsbDeviceList {
public:
    UsbDeviceList() noexcept = default;
    explicit UsbDeviceList(const UsbContext &ctx) noexcept
    {
        libusb_device **list = nullptr;
        const ssize_t count = libusb_get_device_list(ctx.get(), &list);
        if (count >= 0) {
            list_ = list;
            count_ = count;
        }
    }
    UsbDeviceList(UsbDeviceList &&other) noexcept : list_(other.list_), count_(other.count_)
    {
        other.list_ = nullptr;
        other.count_ = 0;
    }
    UsbDeviceList &operator=(UsbDeviceList &&other) noexcept
    {
        if (this != &other) {
            reset();
            list_ = other.list_;
            count_ = other.count_;
            other.list_ = nullptr;
            other.count_ = 0;
        }
        return *this;
    }
    UsbDeviceList(const UsbDeviceList &) = delete;
    UsbDeviceList &operator=(const UsbDeviceList &) = delete;
    ~UsbDeviceList() { reset(); }

    bool valid() const noexcept { return list_ != nullptr; }
    explicit operator bool() const noexcept { return valid(); }
    libusb_device **begin() const noexcept { return list_; }
    libusb_device **end() const noexcept { return list_ + count_; }

    void reset() noexcept
    {
        if (list_ != nullptr)
            libusb_free_device_list(list_, 1);
        list_ = nullptr;
        count_ = 0;
    }

private:
    libusb_device **list_ = nullptr;
    ssize_t count_ = 0;
};

// An open device handle; the destructor closes it.
class UsbDeviceHandle {
public:
    UsbDeviceHandle() noexcept = default;
    explicit UsbDeviceHandle(libusb_device_handle *handle) noexcept : handle_(handle) {}
    UsbDeviceHandle(UsbDeviceHandle &&other) noexcept : handle_(other.release()) {}
    UsbDeviceHandle &operator=(UsbDeviceHandle &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UsbDeviceHandle(const UsbDeviceHandle &) = delete;
    UsbDeviceHandle &operator=(const UsbDeviceHandle &) = delete;
    ~UsbDeviceHandle() { reset(); }

    // Opens dev (libusb_open); invalid when that failed.
    static UsbDeviceHandle open(libusb_device *dev) noexcept
    {
        libusb_device_handle *handle = nullptr;
        if (libusb_open(dev, &handle) != 0)
            handle = nullptr;
        return UsbDeviceHandle(handle);
    }

    libusb_device_handle *get() const noexcept { return handle_; }
    bool valid() const noexcept { return handle_ != nullptr; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives up ownership; the caller closes the handle.
    [[nodiscard]] libusb_device_handle *release() noexcept
    {
        libusb_device_handle *handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    void reset(libusb_device_handle *handle = nullptr) noexcept
    {
        if (handle_ != nullptr)
            libusb_close(handle_);
        handle_ = handle;
    }

private:
    libusb_device_handle *handle_ = nullptr;
};

// An opened scanner, as its registry entry owns it: the reference to the
// default context that its open took, its handle, and the interface claimed
// on it. Destroying it closes the handle, then drops the reference (members
// go in reverse order). The interface is released before that by the code
// that ends the device, which reports the result.
struct OpenDevice {
    UsbContext context;
    UsbDeviceHandle handle;
    unsigned int interface_number = 0;
};

} // namespace vk::usb
