/*
 * Stands in front of the allocator: each malloc or calloc looks up the next definitions through
 * real(), asks should_fail, and either returns null or forwards the request. The functions at the
 * end steer this through arm(), which sets the atomics that should_fail reads and counts in. free
 * is not replaced, so a forwarded block goes straight back to the allocator that made it.
 */
#include "tests/support/alloc_fail/alloc_fail.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

using MallocFn = void *(*)(std::size_t);
using CallocFn = void *(*)(std::size_t, std::size_t);

enum Mode : int { Off, OfSize, FromSize, Here };

// The mode is written last when arming and first when disarming, so the
// allocator never sees a half-made arming.
std::atomic<int> g_mode{Off};
// An exact size in OfSize and Here, the lower bound in FromSize.
std::atomic<std::size_t> g_size{0};
std::atomic<int> g_remaining{0}; // OfSize, FromSize
std::atomic<pthread_t> g_thread{}; // Here
std::atomic<int> g_seen{0};        // Here: the thread's requests of the size
std::atomic<int> g_fail_at{0};     // Here: 0 counts only
std::atomic<int> g_failed{0};

// dlsym may itself allocate before the real functions are known.
alignas(16) unsigned char g_bootstrap[4096];
std::atomic<std::size_t> g_bootstrap_used{0};

void *bootstrap_alloc(std::size_t size)
{
    // Rounds up to a multiple of 16, so that each block keeps the buffer's alignment: 20 bytes
    // take 32.
    const std::size_t rounded = (size + 15) & ~static_cast<std::size_t>(15);
    const std::size_t at = g_bootstrap_used.fetch_add(rounded);
    if (at + rounded > sizeof g_bootstrap)
        return nullptr;
    return g_bootstrap + at;
}

bool should_fail(std::size_t size)
{
    const int mode = g_mode.load(std::memory_order_relaxed);
    if (mode == Off)
        return false;
    const std::size_t armed = g_size.load();
    if (mode == Here) {
        if (size != armed || !pthread_equal(pthread_self(), g_thread.load()))
            return false;
        // The count starts at 1: with g_fail_at 2 the first match is served and the second fails.
        // A g_fail_at of 0 is never met, which makes the dry run count without failing.
        if (g_seen.fetch_add(1) + 1 != g_fail_at.load())
            return false;
    } else {
        if (mode == FromSize ? size < armed : size != armed)
            return false;
        // fetch_sub returns the value before the step: armed with 2, two matches read 2 and 1 and
        // fail, the third reads 0 and is served. Later matches keep lowering it, hence the test
        // for zero or less.
        if (g_remaining.fetch_sub(1) <= 0)
            return false;
    }
    g_failed.fetch_add(1);
    return true;
}

struct RealAllocators {
    MallocFn malloc_fn = nullptr;
    CallocFn calloc_fn = nullptr;
};

std::atomic<bool> g_resolving{false};
std::atomic<bool> g_resolved{false};
RealAllocators g_real;

// The next malloc and calloc after ours. While dlsym runs, allocations it
// makes are served from the bootstrap buffer (they are never freed).
const RealAllocators *real()
{
    // Pairs with the release store below: whoever reads true also sees both function pointers.
    if (g_resolved.load(std::memory_order_acquire))
        return &g_real;
    // A nested call from dlsym finds the flag set and gets null, which sends it to bootstrap_alloc
    // instead of into dlsym again.
    if (g_resolving.exchange(true))
        return nullptr;
    g_real.malloc_fn = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
    g_real.calloc_fn = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
    g_resolved.store(true, std::memory_order_release);
    return &g_real;
}

void arm(Mode mode, std::size_t size, int remaining, int fail_at)
{
    g_mode = Off;
    g_size = size;
    g_remaining = remaining;
    // The Here modes watch the thread that arms them, so arm on the thread that will make the
    // requests.
    g_thread = pthread_self();
    g_seen = 0;
    g_fail_at = fail_at;
    g_failed = 0;
    g_mode = mode;
}

} // namespace

extern "C" void *malloc(std::size_t size)
{
    const RealAllocators *fns = real();
    if (fns == nullptr)
        return bootstrap_alloc(size);
    if (should_fail(size))
        return nullptr;
    return fns->malloc_fn(size);
}

extern "C" void *calloc(std::size_t count, std::size_t size)
{
    // The product is used below as the request's size, so one that would wrap is refused first.
    // The zero test guards the division.
    if (size != 0 && count > SIZE_MAX / size)
        return nullptr;
    const RealAllocators *fns = real();
    if (fns == nullptr) {
        void *p = bootstrap_alloc(count * size);
        if (p != nullptr)
            std::memset(p, 0, count * size);
        return p;
    }
    if (should_fail(count * size))
        return nullptr;
    return fns->calloc_fn(count, size);
}

namespace vk::testing {

void fail_allocations_of_size(std::size_t size, int count) { arm(OfSize, size, count, 0); }
void fail_allocations_from_size(std::size_t min_size, int count) { arm(FromSize, min_size, count, 0); }
void count_allocations_here(std::size_t size) { arm(Here, size, 0, 0); }
void fail_nth_allocation_here(std::size_t size, int n) { arm(Here, size, 0, n); }
int counted_allocations() { return g_seen.load(); }
// Leaves g_seen and g_failed as they are, so both counts can still be read after disarming.
void stop_failing_allocations() { g_mode = Off; }
int failed_allocations() { return g_failed.load(); }

} // namespace vk::testing
