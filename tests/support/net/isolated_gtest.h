// gtest runner for network tests (see isolated_gtest.cpp).
#pragma once

namespace vk::testing {

// Isolates the process (unless it only lists tests), runs every test with
// the descriptor leak check and returns the exit status for main().
int run_isolated_gtest(int argc, char **argv);

} // namespace vk::testing
