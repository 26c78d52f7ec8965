#include "record/session/host_clock.h"

#include <algorithm>

namespace vk::session {

bool echoes_host_clock(const Bytes &reply, const Bytes &request)
{
    constexpr std::size_t end = kHostClockAt + kHostClockSize;
    return reply.size() >= end && request.size() >= end &&
           std::equal(reply.begin() + kHostClockAt, reply.begin() + end, request.begin() + kHostClockAt);
}

Bytes without_host_clock(Bytes record, const Bytes *answering)
{
    if (record.size() >= kHostClockAt + kHostClockSize && (!answering || echoes_host_clock(record, *answering)))
        std::fill_n(record.begin() + kHostClockAt, kHostClockSize, 0);
    return record;
}

} // namespace vk::session
