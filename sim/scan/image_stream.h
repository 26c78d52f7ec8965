// The image bytes of a job as the simulated scanners stream them: the
// whole chart of a SCAN (test_chart.h) or a window of the glass of a SCNX
// (glass_chart.h), from any offset. Every row of one band of the chart is
// alike, so each band's row is made once (pixel by pixel, by the same
// functions fill_chart and fill_window use) and copied after: the stream
// goes at the speed of a copy, so that a host's throughput is measured
// against it rather than against the chart's arithmetic.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/scan/scan_window.h"

namespace vk::simscan {

class ImageStream {
public:
    ImageStream() = default;
    static ImageStream chart(std::uint32_t width, std::uint32_t height);
    static ImageStream window(const ScanWindow &w);

    std::uint64_t total() const { return row_bytes_ * height_; }
    // Writes len bytes from offset into out; bytes past the end are 0.
    void fill(std::uint64_t offset, std::uint8_t *out, std::size_t len);

private:
    int band(std::uint32_t y) const;
    const std::vector<std::uint8_t> &row(std::uint32_t y);

    bool is_window_ = false;
    std::uint32_t width_ = 0, height_ = 0; // chart: its size
    ScanWindow window_;
    std::uint64_t row_bytes_ = 0;
    std::array<std::vector<std::uint8_t>, 3> rows_; // one per band, made when first needed
};

} // namespace vk::simscan
