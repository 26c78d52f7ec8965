// nftables inside a network namespace, through the nft command.
#pragma once

#include <string>

namespace vk::netsim {

// Runs "nft -f -" with the script inside the namespace ns_fd.
bool run_nft(int ns_fd, const std::string &script, std::string *why);

} // namespace vk::netsim
