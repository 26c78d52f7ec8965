#include "sim/scan/test_noise.h"

namespace vk::simscan {
namespace {

// One 64-bit word of the stream: a mix of the seed and the word's index.
std::uint64_t word(std::uint64_t seed, std::uint64_t index)
{
    std::uint64_t z = seed * 0x9e3779b97f4a7c15ull + (index + 1) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

} // namespace

void fill_noise(std::uint64_t seed, std::uint64_t offset, std::uint8_t *out, std::size_t len)
{
    std::size_t done = 0;
    while (done < len) {
        const std::uint64_t pos = offset + done;
        const std::uint64_t w = word(seed, pos / 8);
        for (unsigned b = static_cast<unsigned>(pos % 8); b < 8 && done < len; ++b)
            out[done++] = static_cast<std::uint8_t>(w >> (8 * b));
    }
}

} // namespace vk::simscan
