#include "net/discovery_reply.h"

#include <cstdio>
#include <cstring>

#include "Common/internal/common_support.h"
#include "Common/macro.h"

namespace vk::net {

namespace {

constexpr std::size_t kModelTextOffset = 16;
constexpr int kListCapacity = 256;

// The number of entries of the list that hold data: nDeviceCount, bounded
// by the record's 256 places.
int entries_in_use(const Devices &list)
{
    if (list.nDeviceCount < 0)
        return 0;
    return list.nDeviceCount > kListCapacity ? kListCapacity : list.nDeviceCount;
}

bool listed_as_ipv4(const Devices &list, const char *address_text)
{
    const int used = entries_in_use(list);
    for (int i = 0; i < used; ++i) {
        const DeviceDesc &entry = list.arrDevice[i];
        if (entry.nDeviceType == IPV4 &&
            std::strncmp(entry.szIPAddress, address_text, sizeof entry.szIPAddress) == 0)
            return true;
    }
    return false;
}

bool has_free_entry(const Devices &list)
{
    return list.nDeviceCount >= 0 && list.nDeviceCount < kListCapacity;
}

} // namespace

void format_ipv4(std::uint32_t address, char (&text)[kIpv4TextSize])
{
    unsigned char octets[4];
    std::memcpy(octets, &address, sizeof octets);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
}

DiscoveryReply judge_discovery_reply(const unsigned char *data, std::size_t size, std::uint32_t sender,
                                     std::uint32_t if_address, std::uint32_t netmask, const Devices &list)
{
    DiscoveryReply reply;
    if (data == nullptr)
        size = 0;
    if (size > kReplyBufferSize)
        size = kReplyBufferSize;

    if (!has_reply_flag(data, size)) {
        reply.verdict = ReplyVerdict::NotAReply;
        return reply;
    }
    if (((if_address ^ sender) & netmask) != 0) {
        reply.verdict = ReplyVerdict::OffSubnet;
        return reply;
    }
    format_ipv4(sender, reply.address_text);
    if (listed_as_ipv4(list, reply.address_text)) {
        reply.verdict = ReplyVerdict::AlreadyListed;
        return reply;
    }

    // The model text runs from byte 16 to its first zero byte, or to the end
    // of what was received (the rest of the receive buffer is zero).
    if (size > kModelTextOffset) {
        const std::size_t room = size - kModelTextOffset;
        const void *end = std::memchr(data + kModelTextOffset, 0, room);
        const std::size_t length =
            end ? static_cast<std::size_t>(static_cast<const unsigned char *>(end) - (data + kModelTextOffset)) : room;
        std::memcpy(reply.model_text, data + kModelTextOffset, length);
        reply.model_text[length] = '\0';
    }
    if (!find_model_name(reply.model_text, reply.model_name, static_cast<int>(sizeof reply.model_name))) {
        reply.verdict = ReplyVerdict::UnsupportedModel;
        return reply;
    }
    reply.verdict = has_free_entry(list) ? ReplyVerdict::Accepted : ReplyVerdict::ListFull;
    return reply;
}

void fill_discovery_entry(DeviceDesc &entry, std::uint32_t sender, const char *address_text, const char *model_name)
{
    entry.nDeviceType = IPV4;
    entry.dwID = sender;
    std::snprintf(entry.szIPAddress, sizeof entry.szIPAddress, "%s", address_text);
    std::snprintf(entry.szModelName, sizeof entry.szModelName, "%s", model_name);

    char shown[sizeof entry.szModelName];
    std::snprintf(shown, sizeof shown, "%s", model_name);
    for (char *c = shown; *c != '\0'; ++c)
        if (*c == ' ')
            *c = '_';
    // A table name (11 characters at most) and a dotted address always fit.
    if (std::snprintf(entry.szDeviceName, sizeof entry.szDeviceName, "%s%s%s", shown, "-IP-", address_text) < 0)
        entry.szDeviceName[0] = '\0';
}

} // namespace vk::net
