// Shared pieces of the soak tests: the run length, deterministic data, and
// the process's heap and descriptor counts.
#pragma once

#include <dirent.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tests/support/byte_pattern.h"

namespace vk::testing::soak {

// Seconds to soak: VK_SOAK_SECONDS when set to a positive number, else the
// default that keeps a CI run at about a minute.
inline double soak_seconds(double fallback)
{
    const char *text = std::getenv("VK_SOAK_SECONDS");
    if (text != nullptr) {
        const double value = std::strtod(text, nullptr);
        if (value > 0)
            return value;
    }
    return fallback;
}

inline std::uint32_t fnv1a(const std::uint8_t *data, std::size_t size)
{
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < size; ++i)
        h = (h ^ data[i]) * 16777619u;
    return h;
}

using vk::testing::fill_pattern;

inline int open_descriptor_count()
{
    int count = 0;
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (const dirent *entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count - 1; // the directory's own descriptor
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VK_SOAK_HEAP_COUNTED 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VK_SOAK_HEAP_COUNTED 0
#endif
#endif
#ifndef VK_SOAK_HEAP_COUNTED
#define VK_SOAK_HEAP_COUNTED 1
#endif

// Bytes of heap in use (all arenas, mapped chunks included). Only
// meaningful with glibc's allocator: sanitizer builds leave leaks to
// LeakSanitizer instead.
inline long long heap_in_use()
{
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<long long>(info.uordblks) + static_cast<long long>(info.hblkhd);
}

} // namespace vk::testing::soak

#include <cstdio>
#include <cstring>

namespace vk::testing::soak {

// Bytes in use in the main thread's arena: what the code running on the
// test's thread holds, without the simulators' worker threads, which have
// arenas of their own and keep records that grow. Chunks mapped on their
// own (large blocks, whoever made them) are not counted.
inline long long main_arena_in_use()
{
    static char text[1 << 16];
    std::memset(text, 0, sizeof text);
    std::FILE *out = ::fmemopen(text, sizeof text - 1, "w");
    if (out == nullptr)
        return -1;
    ::malloc_info(0, out);
    std::fclose(out);
    auto value_after = [](const char *from, const char *key) -> long long {
        const char *at = from == nullptr ? nullptr : std::strstr(from, key);
        if (at == nullptr)
            return -1;
        at = std::strstr(at, "size=\"");
        return at == nullptr ? -1 : std::atoll(at + 6);
    };
    const char *main_heap = std::strstr(text, "<heap nr=\"0\">");
    const char *heap_end = main_heap == nullptr ? nullptr : std::strstr(main_heap, "</heap>");
    if (heap_end == nullptr)
        return -1;
    const long long fast = value_after(main_heap, "<total type=\"fast\"");
    const long long rest = value_after(main_heap, "<total type=\"rest\"");
    const long long current = value_after(main_heap, "<system type=\"current\"");
    if (fast < 0 || rest < 0 || current < 0)
        return -1;
    return current - fast - rest;
}

} // namespace vk::testing::soak
