#include "status_reply.h"

#include <cstring>

#include "Common/structure.h"

namespace vksim {

bool is_status_request(const std::uint8_t *data, std::size_t len)
{
    return len >= 8 && std::memcmp(data, "NETC", 4) == 0 && data[4] == 0x10;
}

std::vector<std::uint8_t> make_status_reply(const std::uint8_t *request, std::size_t len,
                                            std::uint8_t high_error, const std::string &model)
{
    ResponseDeviceInfo r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(&r.NetworkID, "NETC", 4);
    r.ResponseFlag = 0x20;
    if (len >= sizeof(RequestDeviceInfo))
        std::memcpy(&r.dwTimestamp, request + 8, 4);
    r.HighErrorCode = high_error;
    const std::size_t n = std::min(model.size(), sizeof r.szModelName - 1);
    std::memcpy(r.szModelName, model.data(), n);
    r.ModelNameLen = static_cast<std::uint8_t>(n);
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(&r);
    return std::vector<std::uint8_t>(bytes, bytes + sizeof r);
}

} // namespace vksim
