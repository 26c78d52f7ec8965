// The interposer fails exactly what is armed, also inside other libraries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "tests/support/alloc_fail/alloc_fail.h"

TEST(AllocFail, FailsOnlyTheArmedSizeAndCount)
{
    vk::testing::fail_allocations_of_size(4321, 2);
    // A request of another size is served and uses up none of the two armed failures.
    void *other = std::malloc(100);
    EXPECT_NE(other, nullptr);
    EXPECT_EQ(std::malloc(4321), nullptr);
    EXPECT_EQ(std::calloc(1, 4321), nullptr);
    // The product is 4321 again, but the malloc and the calloc above have used both failures, so
    // this one is served.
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
    // One of the five armed failures is used by now; disarming drops the other four, so the same
    // size succeeds next.
    vk::testing::stop_failing_allocations();
    void *p = std::malloc(2 << 20);
    EXPECT_NE(p, nullptr);
    std::free(p);
}

// Stored through a volatile pointer: the compiler may not drop the request.
void *volatile g_kept = nullptr;
void request_and_free(std::size_t size, bool zeroed = false)
{
    g_kept = zeroed ? std::calloc(1, size) : std::malloc(size);
    std::free(g_kept);
}

TEST(AllocFail, AimedModeCountsAndFailsOnlyThisThreadsNthRequest)
{
    vk::testing::count_allocations_here(4567);
    request_and_free(4567);
    // Same size but another thread, so it is not counted: the expected 2 are the malloc before it
    // and the calloc after it.
    std::thread([] { request_and_free(4567); }).join();
    request_and_free(4567, true);
    EXPECT_EQ(vk::testing::counted_allocations(), 2) << "only this thread's requests count";
    EXPECT_EQ(vk::testing::failed_allocations(), 0);

    // Arming again sets the count back to 0, so the two requests counted above do not matter:
    // first is number 1 and second is number 2. The other thread's request in between takes no
    // number.
    vk::testing::fail_nth_allocation_here(4567, 2);
    void *first = std::malloc(4567);
    void *elsewhere = nullptr;
    std::thread([&elsewhere] { elsewhere = std::malloc(4567); }).join();
    g_kept = std::malloc(4567);
    void *second = g_kept;
    void *third = std::malloc(4567);
    vk::testing::stop_failing_allocations();
    EXPECT_NE(first, nullptr);
    EXPECT_NE(elsewhere, nullptr) << "another thread's request failed";
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(vk::testing::failed_allocations(), 1);
    std::free(first);
    std::free(elsewhere);
    std::free(third);
}
