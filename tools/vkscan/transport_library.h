// One transport library loaded with dlopen, the way a scanner back-end
// loads it, with every exported name that vkscan calls bound by dlsym.
#pragma once

#include <cstdio>
#include <string>

#include "Common/macro.h"
#include "Common/structure.h"
#include "tools/vkscan/device_address.h"

namespace vk::vkscan {

struct TransportApi {
    int (*Find_available_devices)(Devices *) = nullptr;
    int (*Open_device)(unsigned int, unsigned int) = nullptr;
    int (*Close_device)(unsigned int, unsigned int) = nullptr;
    int (*Read)(unsigned int, unsigned char *, unsigned int, bool, unsigned long) = nullptr;
    int (*Write)(unsigned int, const unsigned char *, unsigned int) = nullptr;
    void (*set_endpoint)(SET_ENDPOINT_FLAG, int) = nullptr;
    int (*GetStatusFromSpecialPort)(unsigned int, ResponseDeviceInfo *) = nullptr;
    void (*CancelDevice)() = nullptr;
    void (*vk_dbg_start)(FILE *, FILE *, FILE *) = nullptr;
    // network library only
    int (*TryConnetToip)(unsigned int, int (*)(const char *)) = nullptr;
    // USB library only
    void (*USB_SetDataTotalSize)(long) = nullptr;
};

// File name of each kind's library, as installed ("libvelkor_net.so.1").
const char *library_soname(DeviceKind kind);

class TransportLibrary {
public:
    TransportLibrary() = default;
    TransportLibrary(const TransportLibrary &) = delete;
    TransportLibrary &operator=(const TransportLibrary &) = delete;
    // The library stays loaded until the process ends: libusb may keep
    // state (and threads) behind that an unload would pull away.
    ~TransportLibrary() = default;

    // Loads the library of kind (from path when not empty, else from the
    // places of library_candidates()) and binds its names. On failure
    // *error holds one line such as "libfoo.so lacks symbol 'Read'", or
    // every place tried with the loader's reason.
    bool load(DeviceKind kind, const std::string &path, std::string *error);

    const TransportApi &api() const { return api_; }
    DeviceKind kind() const { return kind_; }
    const std::string &path() const { return path_; }

private:
    bool bind_all(std::string *error);

    void *handle_ = nullptr;
    DeviceKind kind_ = DeviceKind::Net;
    std::string path_;
    TransportApi api_;
};

} // namespace vk::vkscan
