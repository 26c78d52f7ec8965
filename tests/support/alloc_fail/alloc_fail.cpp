#include "alloc_fail.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

using MallocFn = void *(*)(std::size_t);
using CallocFn = void *(*)(std::size_t, std::size_t);

std::atomic<std::size_t> g_size{0};
std::atomic<bool> g_from{false};
std::atomic<int> g_remaining{0};
std::atomic<int> g_failed{0};

// dlsym may itself allocate before the real functions are known.
alignas(16) unsigned char g_bootstrap[4096];
std::atomic<std::size_t> g_bootstrap_used{0};

void *bootstrap_alloc(std::size_t size)
{
    const std::size_t rounded = (size + 15) & ~static_cast<std::size_t>(15);
    const std::size_t at = g_bootstrap_used.fetch_add(rounded);
    if (at + rounded > sizeof g_bootstrap)
        return nullptr;
    return g_bootstrap + at;
}

bool should_fail(std::size_t size)
{
    if (g_remaining.load(std::memory_order_relaxed) <= 0)
        return false;
    const std::size_t armed = g_size.load();
    const bool match = g_from.load() ? size >= armed : size == armed;
    if (!match)
        return false;
    if (g_remaining.fetch_sub(1) <= 0)
        return false;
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
    if (g_resolved.load(std::memory_order_acquire))
        return &g_real;
    if (g_resolving.exchange(true))
        return nullptr;
    g_real.malloc_fn = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
    g_real.calloc_fn = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
    g_resolved.store(true, std::memory_order_release);
    return &g_real;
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

void fail_allocations_of_size(std::size_t size, int count)
{
    g_size = size;
    g_from = false;
    g_failed = 0;
    g_remaining = count;
}

void fail_allocations_from_size(std::size_t min_size, int count)
{
    g_size = min_size;
    g_from = true;
    g_failed = 0;
    g_remaining = count;
}

void stop_failing_allocations() { g_remaining = 0; }

int failed_allocations() { return g_failed; }

} // namespace vk::testing
