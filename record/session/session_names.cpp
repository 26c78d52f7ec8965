// Names shared by the session reader and writer.

#include <cstdio>
#include <string>

#include "record/session/session.h"

namespace vk::session {
namespace {

struct ResultName {
    int code;
    const char *name;
    Result::Code result;
};

// libusb-1.0's error codes.
constexpr ResultName kLibusbResults[] = {
    {-1, "io", Result::Io},
    {-2, "invalid-param", Result::InvalidParam},
    {-3, "access", Result::Access},
    {-4, "no-device", Result::NoDevice},
    {-5, "not-found", Result::NotFound},
    {-6, "busy", Result::Busy},
    {-7, "timeout", Result::Timeout},
    {-8, "overflow", Result::Overflow},
    {-9, "pipe", Result::Pipe},
    {-10, "interrupted", Result::Interrupted},
    {-11, "no-mem", Result::NoMem},
    {-12, "not-supported", Result::NotSupported},
    {-99, "other", Result::Other},
};

} // namespace

const char *kind_name(Kind k)
{
    switch (k) {
    case Kind::UdpOut: return "udp-out";
    case Kind::UdpIn: return "udp-in";
    case Kind::TcpConnect: return "tcp-connect";
    case Kind::TcpOut: return "tcp-out";
    case Kind::TcpIn: return "tcp-in";
    case Kind::TcpEof: return "tcp-eof";
    case Kind::TcpReset: return "tcp-reset";
    case Kind::TcpClose: return "tcp-close";
    case Kind::UsbOpen: return "usb-open";
    case Kind::UsbClose: return "usb-close";
    case Kind::UsbClaim: return "usb-claim";
    case Kind::UsbRelease: return "usb-release";
    case Kind::UsbString: return "usb-string";
    case Kind::UsbControl: return "usb-ctrl";
    case Kind::UsbBulkOut: return "usb-out";
    case Kind::UsbBulkIn: return "usb-in";
    }
    return "?";
}

std::string usb_device_name(unsigned bus, unsigned address)
{
    char text[16];
    std::snprintf(text, sizeof text, "%03u/%03u", bus & 0xff, address & 0xff);
    return text;
}

bool parse_usb_device_name(std::string_view text, unsigned *bus, unsigned *address)
{
    if (text.size() != 7 || text[3] != '/')
        return false;
    unsigned parts[2] = {0, 0};
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < 3; ++i) {
            const char c = text[static_cast<std::size_t>(p * 4 + i)];
            if (c < '0' || c > '9')
                return false;
            parts[p] = parts[p] * 10 + static_cast<unsigned>(c - '0');
        }
    if (parts[0] > 255 || parts[1] > 255)
        return false;
    *bus = parts[0];
    *address = parts[1];
    return true;
}

Result Result::parse(std::string_view name)
{
    if (name == "ok")
        return Ok;
    for (const auto &r : kLibusbResults)
        if (name == r.name)
            return r.result;
    Result named(Named);
    named.named_ = std::make_unique<std::string>(name);
    return named;
}

std::string Result::name() const
{
    if (code_ == Ok)
        return "ok";
    for (const auto &r : kLibusbResults)
        if (code_ == r.result)
            return r.name;
    return named_ ? *named_ : std::string();
}

Result libusb_result(int code) { return Result::parse(libusb_result_name(code)); }

std::string libusb_result_name(int code)
{
    if (code >= 0)
        return "ok";
    for (const auto &r : kLibusbResults)
        if (r.code == code)
            return r.name;
    return "error" + std::to_string(code);
}

bool libusb_result_code(std::string_view name, int *code)
{
    if (name == "ok")
        return *code = 0, true;
    for (const auto &r : kLibusbResults)
        if (name == r.name)
            return *code = r.code, true;
    return false;
}

} // namespace vk::session
