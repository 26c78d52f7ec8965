// Where the end-to-end tests find the programs under test, and their
// command lines under vksim.
#pragma once

#include <string>
#include <vector>

namespace tooltest {

inline const std::string kVkscan = VKSCAN_PATH;
inline const std::string kVksim = VKSIM_PATH;

// vksim MODE --quiet [sim_args...] -- vkscan [vkscan_args...]
inline std::vector<std::string> under_sim(const char *mode, const std::vector<std::string> &sim_args,
                                          const std::vector<std::string> &vkscan_args)
{
    std::vector<std::string> argv{kVksim, mode, "--quiet"};
    argv.insert(argv.end(), sim_args.begin(), sim_args.end());
    argv.push_back("--");
    argv.push_back(kVkscan);
    argv.insert(argv.end(), vkscan_args.begin(), vkscan_args.end());
    return argv;
}

inline std::vector<std::string> under_net_sim(const std::vector<std::string> &sim_args,
                                              const std::vector<std::string> &vkscan_args)
{
    return under_sim("net", sim_args, vkscan_args);
}

inline std::vector<std::string> under_usb_sim(const std::vector<std::string> &sim_args,
                                              const std::vector<std::string> &vkscan_args)
{
    return under_sim("usb", sim_args, vkscan_args);
}

} // namespace tooltest
