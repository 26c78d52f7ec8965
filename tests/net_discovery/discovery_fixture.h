// Shared set-up of the discovery and probe tests: a check before every
// library call that the process still sits in the private namespaces the
// harness made.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Common/CommonFunc.h"
#include "Common/debugtool.h"
#include "tests/support/reliability/log_capture.h"
#include "sim/net/namespaces.h"

namespace vk::testing::discovery {

// Fails the test unless the calling thread is in the harness's private host
// namespace (only lo and the test's own links visible).
inline void expect_private_network()
{
    std::string why;
    ASSERT_TRUE(vk::netsim::verify_host_namespace(&why)) << why;
}

// Milliseconds since `start` (a GetTickCount reading).
inline unsigned long elapsed_ms(unsigned long start) { return GetTickCount() - start; }

} // namespace vk::test
