// One soak cycle against either transport: open, write a command, read its
// answer, ask for the status, close; then check every byte. The simulators
// answer a command with the FNV-1a hash of its bytes followed by the
// pattern that hash seeds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Common/macro.h"
#include "Common/structure.h"
#include "tests/soak/soak_common.h"

namespace vk::testing::soak {

// The operations of one transport library (both export the same family).
struct Transport {
    int (*open)(unsigned int, unsigned int);
    int (*write)(unsigned int, const unsigned char *, unsigned int);
    int (*read)(unsigned int, unsigned char *, unsigned int, bool, unsigned long);
    int (*status)(unsigned int, ResponseDeviceInfo *);
    int (*close)(unsigned int, unsigned int);
};

struct Totals {
    long cycles = 0;
    long long bytes_checked = 0;
};

// Runs one cycle on device; false (with a test failure recorded) when
// anything is off.
inline bool run_cycle(const Transport &t, std::uint32_t device, const std::vector<std::uint8_t> &command,
                      std::uint32_t answer_size, long cycle, Totals &totals)
{
    const auto command_size = static_cast<std::uint32_t>(command.size());
    EXPECT_EQ(t.open(device, 0), OPEN_SUCCESS) << "cycle " << cycle;
    if (::testing::Test::HasFailure())
        return false;
    EXPECT_EQ(t.write(device, command.data(), command_size), static_cast<int>(command_size)) << "cycle " << cycle;
    std::vector<std::uint8_t> answer(answer_size);
    EXPECT_EQ(t.read(device, answer.data(), answer_size, false, 5000), static_cast<int>(answer_size))
        << "cycle " << cycle;
    ResponseDeviceInfo status;
    std::memset(&status, 0, sizeof status);
    EXPECT_EQ(t.status(device, &status), 0) << "cycle " << cycle;
    EXPECT_STREQ(status.szModelName, "QM F410TKJv") << "cycle " << cycle;
    EXPECT_EQ(t.close(device, 0), CLOSE_SUCCESS) << "cycle " << cycle;
    if (::testing::Test::HasFailure())
        return false;

    const std::uint32_t hash = fnv1a(command.data(), command_size);
    std::uint32_t echoed = 0;
    std::memcpy(&echoed, answer.data(), 4);
    EXPECT_EQ(echoed, hash) << "the scanner got other command bytes, cycle " << cycle;
    std::vector<std::uint8_t> expected(answer_size - 4);
    fill_pattern(expected.data(), expected.size(), hash);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), answer.begin() + 4)) << "answer bytes, cycle " << cycle;
    if (::testing::Test::HasFailure())
        return false;
    totals.bytes_checked += command_size + answer_size + static_cast<long long>(sizeof status);
    ++totals.cycles;
    return true;
}

// The process's descriptors and heap, taken after the warm-up and after the
// steady cycling.
struct Reading {
    int descriptors = 0;
    long long heap = 0;
};

// Prints the run's figures, records them as test properties, and checks
// that the steady cycling left no descriptor and (where the heap is
// counted) no heap behind: the test mains turn glibc's per-thread cache
// off, so freed blocks do not count as in use; a little slack for libc's
// own bookkeeping.
inline void report_and_check(const char *transport, const Totals &totals, double seconds, const Reading &before,
                             const Reading &after)
{
    std::printf("%s soak: %ld cycles in %.1f s, %lld bytes checked, descriptors %d -> %d, heap %s\n", transport,
                totals.cycles, seconds, totals.bytes_checked, before.descriptors, after.descriptors,
                VK_SOAK_HEAP_COUNTED ? (std::to_string(before.heap) + " -> " + std::to_string(after.heap)).c_str()
                                     : "left to LeakSanitizer");
    ::testing::Test::RecordProperty("cycles", std::to_string(totals.cycles));
    ::testing::Test::RecordProperty("bytes_checked", std::to_string(totals.bytes_checked));
    EXPECT_EQ(after.descriptors, before.descriptors);
#if VK_SOAK_HEAP_COUNTED
    ASSERT_GE(before.heap, 0);
    EXPECT_LT(after.heap - before.heap, 16 * 1024);
#endif
}

} // namespace vk::testing::soak
