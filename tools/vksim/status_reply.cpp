#include "tools/vksim/status_reply.h"

#include "Common/internal/scanner_wire.h"

namespace vk::vksim {

bool is_status_request(const std::uint8_t *data, std::size_t len)
{
    return vk::is_status_request(data, len);
}

std::vector<std::uint8_t> make_status_reply(const std::uint8_t *request, std::size_t len,
                                            std::uint8_t high_error, const std::string &model)
{
    const ResponseDeviceInfo r = vk::make_status_reply(high_error, model, vk::request_timestamp(request, len));
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(&r);
    return std::vector<std::uint8_t>(bytes, bytes + sizeof r);
}

} // namespace vk::vksim
