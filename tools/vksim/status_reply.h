// The simulated scanners' answers on the UDP exchange: which datagrams are
// status requests, and the 80-byte status reply they get.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vk::vksim {

// True for a status request or probe (vk::is_status_request).
bool is_status_request(const std::uint8_t *data, std::size_t len);

// The reply record as bytes (vk::make_status_reply): the request's time
// stamp echoed when the request had one, HighErrorCode and the model text.
std::vector<std::uint8_t> make_status_reply(const std::uint8_t *request, std::size_t len,
                                            std::uint8_t high_error, const std::string &model);

} // namespace vk::vksim
