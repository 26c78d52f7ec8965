// The byte pattern of the tests: a sequence from a linear congruential
// generator, different for every seed, in which a byte that is lost,
// doubled or moved shows at once. Both ends of a test (the test and a
// simulated scanner answering it) make the same bytes from the same seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vk::testing {

inline void fill_pattern(std::uint8_t *data, std::size_t size, std::uint32_t seed)
{
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        data[i] = static_cast<std::uint8_t>(x >> 24);
    }
}

inline std::vector<std::uint8_t> byte_pattern(std::size_t size, std::uint32_t seed = 1)
{
    std::vector<std::uint8_t> bytes(size);
    fill_pattern(bytes.data(), size, seed);
    return bytes;
}

inline std::string text_pattern(std::size_t size, std::uint32_t seed = 1)
{
    std::string text(size, '\0');
    fill_pattern(reinterpret_cast<std::uint8_t *>(text.data()), size, seed);
    return text;
}

} // namespace vk::testing
