// The interposer fails exactly what is armed, also inside other libraries.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/alloc_fail/alloc_fail.h"

TEST(AllocFail, FailsOnlyTheArmedSizeAndCount)
{
    vk::testing::fail_allocations_of_size(4321, 2);
    void *other = std::malloc(100);
    EXPECT_NE(other, nullptr);
    EXPECT_EQ(std::malloc(4321), nullptr);
    EXPECT_EQ(std::calloc(1, 4321), nullptr);
    void *third = std::calloc(4321, 1);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(vk::testing::failed_allocations(), 2);
    std::free(third);
    std::free(other);
}

TEST(AllocFail, FromSizeCatchesLargeRequestsAndStops)
{
    vk::testing::fail_allocations_from_size(1 << 20, 5);
    EXPECT_EQ(std::malloc(2 << 20), nullptr);
    vk::testing::stop_failing_allocations();
    void *p = std::malloc(2 << 20);
    EXPECT_NE(p, nullptr);
    std::free(p);
}
