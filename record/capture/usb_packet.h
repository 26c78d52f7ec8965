// One captured USB packet, from the Linux usbmon header (link types 189
// and 220) or the Windows USBPcap header (249), as plain functions on its
// bytes; and the usbmon header written back for an export.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "record/capture/packet_decode.h"

namespace vk::capture {

inline constexpr std::uint8_t kUsbIso = 0, kUsbInterrupt = 1, kUsbControl = 2, kUsbBulk = 3;

// USBPcap's control stages.
inline constexpr int kStageSetup = 0, kStageData = 1, kStageStatus = 2, kStageComplete = 3;

struct UsbPacket {
    std::uint64_t id = 0; // pairs a submission with its completion
    bool submit = true;   // false: the completion (or a USBPcap packet back to the host)
    std::uint8_t transfer = kUsbBulk;
    std::uint8_t endpoint = 0; // with the direction bit 0x80
    std::uint16_t bus = 0;
    std::uint8_t address = 0;
    bool has_setup = false;
    std::array<std::uint8_t, 8> setup{};
    std::int32_t status = 0;  // 0 or a negative errno (USBPcap's status mapped to one)
    std::uint32_t length = 0; // submission: the buffer's length; completion: the bytes moved
    ByteSpan data;            // the data the capture holds
    bool cut = false;         // the capture holds less data than the packet carried
    int stage = -1;           // USBPcap control transfers: the stage; -1 otherwise
    // USBPcap gives neither the length a bulk IN asked nor the count a bulk
    // OUT moved.
    bool usbpcap = false;
};

// Link type 189 (48-byte header) or 220 (64 bytes), little-endian as
// written on the usual hosts.
Decode decode_usbmon(int link, ByteSpan frame, UsbPacket *out, std::string *why);
// Link type 249.
Decode decode_usbpcap(ByteSpan frame, UsbPacket *out, std::string *why);
Decode decode_usb_frame(int link, ByteSpan frame, UsbPacket *out, std::string *why);

// USBPcap's USBD_STATUS as the errno that usbmon would show.
std::int32_t usbpcap_status_errno(std::uint32_t status);

// The frame of link type 220 for p (time stamp in its header too).
std::vector<std::uint8_t> encode_usbmon(const UsbPacket &p, std::int64_t seconds, std::int32_t microseconds);

} // namespace vk::capture
