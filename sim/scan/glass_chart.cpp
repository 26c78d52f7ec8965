#include "sim/scan/glass_chart.h"

#include <algorithm>
#include <cstring>

namespace vk::simscan {

std::uint32_t glass_width_600() { return glass_pixels(kGlassWidthUm, 600); }
std::uint32_t glass_height_600() { return glass_pixels(kGlassHeightUm, 600); }

Rgb glass_pixel(std::uint32_t gx, std::uint32_t gy)
{
    return chart_pixel(glass_width_600(), glass_height_600(), gx, gy);
}

std::uint8_t gray_of(Rgb c)
{
    return static_cast<std::uint8_t>((299u * c.r + 587u * c.g + 114u * c.b + 500u) / 1000u);
}

Rgb window_pixel(const ScanWindow &w, std::uint32_t x, std::uint32_t y)
{
    const std::uint32_t step = 600 / w.dpi;
    const Rgb c = glass_pixel((x + w.x) * step, (y + w.y) * step);
    if (w.mode == ScanMode::Color)
        return c;
    const std::uint8_t v = gray_of(c);
    return {v, v, v};
}

void fill_window(const ScanWindow &w, std::uint64_t offset, std::uint8_t *out, std::size_t len)
{
    const std::uint64_t total = window_bytes(w);
    const std::uint32_t bpp = bytes_per_pixel(w.mode);
    const std::uint64_t row_bytes = static_cast<std::uint64_t>(w.width) * bpp;
    std::size_t done = 0;
    while (done < len && offset + done < total) {
        // One row (or the part of it asked for) at a time.
        const std::uint64_t pos = offset + done;
        const auto y = static_cast<std::uint32_t>(pos / row_bytes);
        const std::uint64_t in_row = pos % row_bytes;
        const std::uint64_t end = std::min<std::uint64_t>(row_bytes, in_row + (len - done));
        for (std::uint64_t b = in_row; b < end;) {
            const auto x = static_cast<std::uint32_t>(b / bpp);
            const Rgb c = window_pixel(w, x, y);
            const std::uint8_t px[3] = {c.r, c.g, c.b};
            for (std::uint64_t ch = b % bpp; ch < bpp && b < end; ++ch, ++b)
                out[done++] = px[ch];
        }
    }
    if (done < len)
        std::memset(out + done, 0, len - done);
}

} // namespace vk::simscan
