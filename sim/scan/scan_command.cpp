#include "sim/scan/scan_command.h"

#include <cstring>

#include "sim/scan/wire_le.h"

namespace vk::simscan {

std::uint64_t image_bytes(std::uint32_t width, std::uint32_t height)
{
    return static_cast<std::uint64_t>(width) * height * 3u;
}

void encode_scan_command(const ScanCommand &cmd, std::uint8_t out[kCommandSize])
{
    std::memcpy(out, "SCAN", 4);
    put_le32(out + 4, cmd.width);
    put_le32(out + 8, cmd.height);
    put_le32(out + 12, cmd.rate);
}

void encode_stop_command(std::uint8_t out[kCommandSize])
{
    std::memset(out, 0, kCommandSize);
    std::memcpy(out, "STOP", 4);
}

CommandKind decode_command(const std::uint8_t *data, std::size_t len, ScanCommand *cmd)
{
    if (len < kCommandSize)
        return CommandKind::Incomplete;
    if (std::memcmp(data, "STOP", 4) == 0)
        return CommandKind::Stop;
    if (std::memcmp(data, "SCAN", 4) != 0)
        return CommandKind::BadMagic;
    ScanCommand c;
    c.width = get_le32(data + 4);
    c.height = get_le32(data + 8);
    c.rate = get_le32(data + 12);
    if (c.width == 0 || c.height == 0 || c.width > kMaxSide || c.height > kMaxSide ||
        image_bytes(c.width, c.height) > kMaxImageBytes)
        return CommandKind::BadSize;
    if (cmd)
        *cmd = c;
    return CommandKind::Scan;
}

} // namespace vk::simscan
