#include "sim/net/chart_status_answers.h"

#include <algorithm>

#include "Common/internal/scanner_wire.h"

namespace vk::netsim {
namespace {

// The reply record as bytes.
std::vector<std::uint8_t> status_reply(const std::vector<std::uint8_t> &request, std::uint8_t high_error,
                                       const std::string &model)
{
    const ResponseDeviceInfo r =
        make_status_reply(high_error, model, request_timestamp(request.data(), request.size()));
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(&r);
    return std::vector<std::uint8_t>(bytes, bytes + sizeof r);
}

} // namespace

UdpHandler status_handler(std::vector<std::uint32_t> addresses, std::vector<std::string> models,
                          std::uint8_t high_error, std::shared_ptr<Traffic> traffic)
{
    return [addresses, models, high_error, traffic](const UdpDatagram &d) {
        traffic->datagrams++;
        std::vector<UdpReply> replies;
        if (!is_status_request(d.bytes.data(), d.bytes.size()))
            return replies;
        const bool broadcast = std::find(addresses.begin(), addresses.end(), d.dst_ip) == addresses.end();
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            if (!broadcast && d.dst_ip != addresses[i])
                continue;
            UdpReply r;
            r.bytes = status_reply(d.bytes, high_error, models[i % models.size()]);
            r.from_ip = addresses[i];
            replies.push_back(std::move(r));
        }
        return replies;
    };
}

} // namespace vk::netsim
