#include "sim/scan/image_stream.h"

#include <algorithm>
#include <cstring>

#include "sim/scan/glass_chart.h"
#include "sim/scan/test_chart.h"

namespace vk::simscan {

ImageStream ImageStream::chart(std::uint32_t width, std::uint32_t height)
{
    ImageStream s;
    s.width_ = width;
    s.height_ = height;
    s.row_bytes_ = static_cast<std::uint64_t>(width) * 3;
    return s;
}

ImageStream ImageStream::window(const ScanWindow &w)
{
    ImageStream s;
    s.is_window_ = true;
    s.window_ = w;
    s.height_ = w.height;
    s.row_bytes_ = static_cast<std::uint64_t>(w.width) * bytes_per_pixel(w.mode);
    return s;
}

int ImageStream::band(std::uint32_t y) const
{
    if (!is_window_)
        return chart_band(height_, y);
    return chart_band(glass_height_600(), (y + window_.y) * (600 / window_.dpi));
}

const std::vector<std::uint8_t> &ImageStream::row(std::uint32_t y)
{
    std::vector<std::uint8_t> &r = rows_[static_cast<std::size_t>(band(y))];
    if (r.empty()) {
        r.resize(static_cast<std::size_t>(row_bytes_));
        if (is_window_) {
            ScanWindow one_row = window_;
            one_row.y += y;
            one_row.height = 1;
            fill_window(one_row, 0, r.data(), r.size());
        } else {
            // Row y of the chart: the bytes from its start.
            fill_chart(width_, height_, row_bytes_ * y, r.data(), r.size());
        }
    }
    return r;
}

void ImageStream::fill(std::uint64_t offset, std::uint8_t *out, std::size_t len)
{
    std::size_t done = 0;
    while (done < len && offset + done < total()) {
        const std::uint64_t pos = offset + done;
        const auto y = static_cast<std::uint32_t>(pos / row_bytes_);
        const std::uint64_t in_row = pos % row_bytes_;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(row_bytes_ - in_row, len - done));
        std::memcpy(out + done, row(y).data() + in_row, n);
        done += n;
    }
    if (done < len)
        std::memset(out + done, 0, len - done);
}

} // namespace vk::simscan
