// gtest main for network tests: private namespaces, then the tests with the
// per-test descriptor check.
#include "tests/support/net/isolated_gtest.h"

int main(int argc, char **argv) { return vk::testing::run_isolated_gtest(argc, argv); }
