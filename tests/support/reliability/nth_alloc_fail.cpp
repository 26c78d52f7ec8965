/*
 * Stands in front of the C library's malloc and calloc and passes requests on, except for one that
 * matches the armed size, thread and count. The real functions are looked up on the first request;
 * until they are known, a small static buffer serves. Arming resets the count, and the result can
 * still be read after stopping.
 */
#include "nth_alloc_fail.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

using MallocFn = void *(*)(std::size_t);
using CallocFn = void *(*)(std::size_t, std::size_t);

std::atomic<bool> g_active{false};
std::atomic<pthread_t> g_thread{};
std::atomic<std::size_t> g_size{0};
std::atomic<int> g_seen{0};
std::atomic<int> g_fail_at{0}; // 0: count only
std::atomic<bool> g_failed{false};

// Serves requests made during the lookup, as dlsym may allocate itself. Its space is never reused.
alignas(16) unsigned char g_bootstrap[4096];
std::atomic<std::size_t> g_bootstrap_used{0};

void *bootstrap_alloc(std::size_t size)
{
    // Rounds up to a multiple of 16 to keep each block aligned: 20 bytes take 32.
    const std::size_t rounded = (size + 15) & ~static_cast<std::size_t>(15);
    const std::size_t at = g_bootstrap_used.fetch_add(rounded);
    return at + rounded > sizeof g_bootstrap ? nullptr : g_bootstrap + at;
}

bool should_fail(std::size_t size)
{
    if (!g_active.load(std::memory_order_relaxed) || size != g_size.load(std::memory_order_relaxed) ||
        !pthread_equal(pthread_self(), g_thread.load()))
        return false;
    // The count starts at 1, so a target of 0 never matches. It goes on after the failure, and
    // later requests are served.
    const int seen = g_seen.fetch_add(1) + 1;
    if (seen != g_fail_at.load())
        return false;
    g_failed = true;
    return true;
}

MallocFn g_malloc = nullptr;
CallocFn g_calloc = nullptr;
std::atomic<bool> g_resolving{false};
std::atomic<bool> g_resolved{false};

bool resolve()
{
    if (g_resolved.load(std::memory_order_acquire))
        return true;
    // Only the first caller does the lookup; a nested request from dlsym comes back with false and
    // does not recurse.
    if (g_resolving.exchange(true))
        return false;
    g_malloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
    g_calloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
    g_resolved.store(true, std::memory_order_release);
    return true;
}

void arm(std::size_t size, int fail_at)
{
    // Off while the fields change and on again last, so a half-set aim is not used.
    g_active = false;
    g_size = size;
    g_seen = 0;
    g_fail_at = fail_at;
    g_failed = false;
    g_thread = pthread_self();
    g_active = true;
}

} // namespace

extern "C" void *malloc(std::size_t size)
{
    if (!resolve())
        return bootstrap_alloc(size);
    if (should_fail(size))
        return nullptr;
    return g_malloc(size);
}

extern "C" void *calloc(std::size_t count, std::size_t size)
{
    // The product is used below for the buffer and for the size match, so a wrapped one must be
    // refused first.
    if (size != 0 && count > SIZE_MAX / size)
        return nullptr;
    if (!resolve()) {
        void *p = bootstrap_alloc(count * size);
        if (p != nullptr)
            std::memset(p, 0, count * size);
        return p;
    }
    if (should_fail(count * size))
        return nullptr;
    return g_calloc(count, size);
}

namespace vk::testing {

void count_allocations_here(std::size_t size) { arm(size, 0); }
int counted_allocations() { return g_seen.load(); }
void fail_nth_allocation_here(std::size_t size, int n) { arm(size, n); }
void stop_aimed_allocations() { g_active = false; }
bool aimed_allocation_failed() { return g_failed.load(); }

} // namespace vk::testing
