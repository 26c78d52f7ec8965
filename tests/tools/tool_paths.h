// Where the end-to-end tests find the programs under test and a scratch folder.
#pragma once

#include <string>
#include <vector>

namespace tooltest {

inline const std::string kVkscan = VKSCAN_PATH;
inline const std::string kVksim = VKSIM_PATH;

// vksim net [sim_args...] --quiet -- vkscan [vkscan_args...]
inline std::vector<std::string> under_net_sim(const std::vector<std::string> &sim_args,
                                              const std::vector<std::string> &vkscan_args)
{
    std::vector<std::string> argv{kVksim, "net", "--quiet"};
    argv.insert(argv.end(), sim_args.begin(), sim_args.end());
    argv.push_back("--");
    argv.push_back(kVkscan);
    argv.insert(argv.end(), vkscan_args.begin(), vkscan_args.end());
    return argv;
}

} // namespace tooltest
