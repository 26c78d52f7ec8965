#include "tools/vkscan/progress_bar.h"

#include <cstdio>

namespace vk::vkscan {

std::string byte_text(double bytes)
{
    char buf[32];
    if (bytes < 1000)
        std::snprintf(buf, sizeof buf, "%.0f B", bytes);
    else if (bytes < 1e6)
        std::snprintf(buf, sizeof buf, "%.1f kB", bytes / 1e3);
    else if (bytes < 1e9)
        std::snprintf(buf, sizeof buf, "%.1f MB", bytes / 1e6);
    else
        std::snprintf(buf, sizeof buf, "%.2f GB", bytes / 1e9);
    return buf;
}

std::string progress_line(std::uint64_t done, std::uint64_t total, std::uint64_t elapsed_ms)
{
    constexpr int kWidth = 20;
    if (done > total)
        done = total;
    const int filled = total ? static_cast<int>(done * kWidth / total) : kWidth;
    const int percent = total ? static_cast<int>(done * 100 / total) : 100;
    std::string bar = "[" + std::string(filled, '#') + std::string(kWidth - filled, '-') + "]";

    char buf[160];
    if (elapsed_ms == 0 || done == 0) {
        std::snprintf(buf, sizeof buf, "%s %3d%%  %s of %s", bar.c_str(), percent,
                      byte_text(static_cast<double>(done)).c_str(),
                      byte_text(static_cast<double>(total)).c_str());
        return buf;
    }
    const double rate = static_cast<double>(done) * 1000.0 / static_cast<double>(elapsed_ms);
    const auto left_s = static_cast<std::uint64_t>(static_cast<double>(total - done) / rate + 0.5);
    std::snprintf(buf, sizeof buf, "%s %3d%%  %s of %s  %s/s  %llu:%02llu left", bar.c_str(), percent,
                  byte_text(static_cast<double>(done)).c_str(),
                  byte_text(static_cast<double>(total)).c_str(), byte_text(rate).c_str(),
                  static_cast<unsigned long long>(left_s / 60),
                  static_cast<unsigned long long>(left_s % 60));
    return buf;
}

} // namespace vk::vkscan
