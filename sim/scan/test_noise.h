// The noise image the simulated scanners "scan" with --image noise: seeded
// pseudo-random bytes that no compressor can shrink, for the worst case of
// a recorded session's size. Any byte can be computed on its own, so a
// stream can be generated from any offset.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vk::simscan {

// Which image a scan streams.
struct ImageSource {
    bool noise = false;      // false: the test chart
    std::uint64_t seed = 1;  // of the noise
};

// Writes len bytes of the noise byte stream of seed, starting at offset.
void fill_noise(std::uint64_t seed, std::uint64_t offset, std::uint8_t *out, std::size_t len);

} // namespace vk::simscan
