#include "divergence.h"

#include <algorithm>
#include <cstdio>

namespace vk::session {
namespace {

constexpr std::size_t kBefore = 8;  // bytes shown before the first difference
constexpr std::size_t kWindow = 24; // bytes shown in all

std::string row(const char *label, const Bytes &b, std::size_t from)
{
    char head[64];
    std::snprintf(head, sizeof head, "  %-8s (%zu byte%s): ", label, b.size(), b.size() == 1 ? "" : "s");
    std::string out = head;
    if (from > 0)
        out += "... ";
    const std::size_t to = std::min(b.size(), from + kWindow);
    for (std::size_t i = from; i < to; ++i) {
        char h[4];
        std::snprintf(h, sizeof h, "%02x", b[i]);
        out += (i > from ? " " : "") + std::string(h);
    }
    if (to < b.size())
        out += " ...";
    if (b.empty())
        out += "(nothing)";
    return out + "\n";
}

} // namespace

std::string hex_diff(const Bytes &expected, const Bytes &actual) { return hex_diff(expected, actual, "expected", "actual"); }

std::string hex_diff(const Bytes &expected, const Bytes &actual, const char *first, const char *second)
{
    std::size_t d = 0;
    while (d < expected.size() && d < actual.size() && expected[d] == actual[d])
        ++d;
    const std::size_t from = d > kBefore ? d - kBefore : 0;
    std::string out = row(first, expected, from) + row(second, actual, from);
    if (d == expected.size() && d == actual.size())
        return out;
    char head[64];
    const int indent =
        std::snprintf(head, sizeof head, "  %-8s (%zu byte%s): ", second, actual.size(), actual.size() == 1 ? "" : "s");
    const std::size_t column = static_cast<std::size_t>(indent) + (from > 0 ? 4 : 0) + (d - from) * 3;
    out += std::string(column, ' ') + "^^ first difference at byte " + std::to_string(d) + "\n";
    return out;
}

std::string format_divergence(const Divergence &d, const std::string &file)
{
    std::string out = "vksim replay: " + file + ": divergence";
    if (d.exchange > 0)
        out += " at exchange " + std::to_string(d.exchange);
    if (d.line > 0)
        out += " (line " + std::to_string(d.line) + ")";
    out += ": " + d.what + "\n";
    if (d.bytes)
        out += hex_diff(d.expected, d.actual);
    return out;
}

} // namespace vk::session
