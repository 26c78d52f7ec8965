// The nftables table of the simulated network scanner that drops SYNs to
// the scanner port of some addresses (the scanner's own header; run with
// run_nft in the scanner namespace).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vk::netsim {

// The script that creates the table with one drop rule per address.
std::string drop_syn_table_script(const std::vector<std::uint32_t> &addresses);
// The script that deletes it again.
std::string delete_drop_syn_table_script();

} // namespace vk::netsim
