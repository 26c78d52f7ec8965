// Fuzz target: one discovery reply judged against an interface and a host
// list, all derived from the input, then appended when accepted.
//
// Input layout: 4 bytes interface address, 1 byte netmask prefix length,
// 4 bytes sender address, 1 byte list count selector, then per listed entry
// 1 byte type and 4 bytes address (up to 8 entries are spelled out), then
// the datagram itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Common/CommonFunc.h"
#include "Common/macro.h"
#include "net/discovery_reply.h"

namespace {

struct Reader {
    const std::uint8_t *data;
    std::size_t size;
    std::uint32_t u32()
    {
        std::uint32_t v = 0;
        const std::size_t n = size < 4 ? size : 4;
        if (n == 0)
            return v;
        std::memcpy(&v, data, n);
        data += n;
        size -= n;
        return v;
    }
    std::uint8_t u8()
    {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
};

std::uint32_t netmask_of(unsigned prefix)
{
    prefix %= 33;
    const std::uint32_t host_order = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return __builtin_bswap32(host_order);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Reader in{data, data ? size : 0};
    const std::uint32_t if_address = in.u32();
    const std::uint32_t netmask = netmask_of(in.u8());
    const std::uint32_t sender = in.u32();
    const std::uint8_t selector = in.u8();

    auto list = std::make_unique<Devices>();
    std::memset(list.get(), 0, sizeof *list);
    // Small counts, the edge of the list and counts a careless host passes.
    static const int kOddCounts[] = {255, 256, 257, -1, 100000};
    list->nDeviceCount = selector < 0xF0 ? selector % 9 : kOddCounts[selector % 5];
    for (int i = 0; i < 8; ++i) {
        list->arrDevice[i].nDeviceType = in.u8() % 4;
        char text[vk::net::kIpv4TextSize];
        vk::net::format_ipv4(in.u32(), text);
        std::memcpy(list->arrDevice[i].szIPAddress, text, sizeof text);
    }

    const auto reply = vk::net::judge_discovery_reply(in.data, in.size, sender, if_address, netmask, *list);
    if (reply.verdict == vk::net::ReplyVerdict::Accepted) {
        if (list->nDeviceCount < 0 || list->nDeviceCount >= 256)
            std::abort();
        if (!FilterModelName(const_cast<char *>(reply.model_name)) || ((if_address ^ sender) & netmask) != 0)
            std::abort();
        DeviceDesc &entry = list->arrDevice[list->nDeviceCount];
        vk::net::fill_discovery_entry(entry, sender, reply.address_text, reply.model_name);
        if (entry.dwID != sender || std::memchr(entry.szDeviceName, 0, sizeof entry.szDeviceName) == nullptr)
            std::abort();
    }
    return 0;
}
