// The status query's judgement of a received datagram. Input: one byte that
// picks the sender (even: the scanner asked, odd: another address), then the
// datagram.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/udp_exchange.h"

using namespace vk::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint32_t scanner = 0x0200A8C0; // 192.168.0.2
    const std::uint32_t sender = (data[0] & 1) ? 0x0300A8C0 : scanner;
    // As received: at most kReplyBufferSize bytes, the rest of the buffer zero.
    unsigned char buffer[kReplyBufferSize] = {};
    std::size_t len = size - 1;
    if (len > sizeof buffer)
        len = sizeof buffer;
    std::memcpy(buffer, data + 1, len);

    const bool accepted = accept_status_reply(buffer, len, sender, scanner);
    const bool expected = sender == scanner && len >= 5 && buffer[4] == kReplyFlag;
    if (accepted != expected)
        std::abort();

    const ResponseDeviceInfo record = status_record_from(buffer, len);
    unsigned char want[sizeof record] = {};
    std::memcpy(want, buffer, len < sizeof want ? len : sizeof want);
    if (std::memcmp(&record, want, sizeof want) != 0)
        std::abort();
    return 0;
}
