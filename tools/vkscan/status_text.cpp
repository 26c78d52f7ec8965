/*
 * Turns one scanner status record into labelled text lines. The numeric fields other than the
 * timestamp share one hex helper, and the high error byte is also spelled out in words.
 */
#include "tools/vkscan/status_text.h"

#include <cstdio>
#include <cstring>

#include "Common/internal/scanner_wire.h"

namespace vk::vkscan {
namespace {

// The mask keeps the result at two digits, so 0x1ff prints as "0xff" and buf has room to spare.
std::string hex2(unsigned v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", v & 0xffu);
    return buf;
}

} // namespace

std::string high_error_text(unsigned char code)
{
    if (code == 0)
        return "none";
    std::string out;
    if (code & vk::kScannerErrorBit)
        out = "scanner error";
    // Since code is not 0 here, either the error bit or this remainder puts something in out, so
    // the result is never empty.
    const unsigned others = code & ~unsigned{vk::kScannerErrorBit} & 0xffu;
    if (others) {
        if (!out.empty())
            out += ", ";
        out += "other bits " + hex2(others);
    }
    return out;
}

std::string status_text(const ResponseDeviceInfo &info)
{
    // The name may fill its array with no terminator; the extra zero byte ends it then, while a
    // shorter name stops at its own first zero.
    char model[sizeof info.szModelName + 1] = {};
    std::memcpy(model, info.szModelName, sizeof info.szModelName);
    std::string out;
    out += "model          " + std::string(model) + "\n";
    out += "reply flag     " + hex2(info.ResponseFlag) + (info.ResponseFlag == vk::kReplyFlag ? " (reply)\n" : "\n");
    out += "scanner status " + hex2(info.ScannerStatus) + "\n";
    out += "device type    " + hex2(info.DeviceType) + "\n";
    out += "high error     " + hex2(info.HighErrorCode) + " (" + high_error_text(info.HighErrorCode) + ")\n";
    out += "low error      " + hex2(info.LowErrorCode) + "\n";
    out += "timestamp      " + std::to_string(info.dwTimestamp) + "\n";
    return out;
}

} // namespace vk::vkscan
