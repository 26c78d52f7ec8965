// The simulated scanners' answers on the UDP exchange: which datagrams are
// status requests, and the 80-byte status reply they get.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vksim {

// True for a status request or probe: at least 8 bytes, "NETC" then the
// request flag 0x10.
bool is_status_request(const std::uint8_t *data, std::size_t len);

// The reply record: "NETC", reply flag 0x20, the request's timestamp echoed
// (bytes 8-11, when the request had them), HighErrorCode and the model text.
std::vector<std::uint8_t> make_status_reply(const std::uint8_t *request, std::size_t len,
                                            std::uint8_t high_error, const std::string &model);

} // namespace vksim
