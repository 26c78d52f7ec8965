/*
 * Builds the report of the point where a replay left its session, prints it, and reads the place
 * back out of the printed text. Both divergence_at forms fill a Divergence; format_divergence
 * prints it and adds hex_diff's two rows when byte strings were stored. divergence_place parses
 * that first line again, so the fixed wording in the two functions must change together. Exchange
 * numbers count from 1 in the report, and 0 stands for no known place.
 */
#include "record/session/divergence.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace vk::session {
namespace {

constexpr std::size_t kBefore = 8;  // bytes shown before the first difference
constexpr std::size_t kWindow = 24; // bytes shown in all

// `from` must not exceed b.size(); hex_diff keeps to this because it starts at or before the first
// difference.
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

Divergence divergence_at(const Session &s, const Exchange *e, std::string what, const Bytes *expected,
                         const Bytes *actual)
{
    // The index is a pointer difference, so e must point into s.exchanges itself, not at a copy.
    if (e)
        return divergence_at(static_cast<std::size_t>(e - s.exchanges.data()), e->line, std::move(what), expected,
                             actual);
    // The index form would turn 0 into exchange 1, so the number is cleared again.
    Divergence d = divergence_at(0, 0, std::move(what), expected, actual);
    d.exchange = 0;
    return d;
}

Divergence divergence_at(std::size_t index, int line, std::string what, const Bytes *expected, const Bytes *actual)
{
    Divergence d;
    d.exchange = static_cast<int>(index) + 1;
    d.line = line;
    d.what = std::move(what);
    if (expected && actual) {
        d.bytes = true;
        d.expected = *expected;
        d.actual = *actual;
    }
    return d;
}

std::string hex_diff(const Bytes &expected, const Bytes &actual) { return hex_diff(expected, actual, "expected", "actual"); }

std::string hex_diff(const Bytes &expected, const Bytes &actual, const char *first, const char *second)
{
    std::size_t d = 0;
    while (d < expected.size() && d < actual.size() && expected[d] == actual[d])
        ++d;
    const std::size_t from = d > kBefore ? d - kBefore : 0;
    std::string out = row(first, expected, from) + row(second, actual, from);
    // Equal strings get no marker. Where one is a prefix of the other, d is the shorter length and
    // the marker stands just past that row's end.
    if (d == expected.size() && d == actual.size())
        return out;
    char head[64];
    // Repeats row()'s label format to measure its width; the two must stay alike or the marker
    // shifts.
    const int indent =
        std::snprintf(head, sizeof head, "  %-8s (%zu byte%s): ", second, actual.size(), actual.size() == 1 ? "" : "s");
    // Four columns for "... " and three per byte shown. With 30 actual bytes differing at byte 20,
    // from is 12 and the column is 23 + 4 + 24 = 51.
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

std::string stopped_reading(std::size_t of, std::size_t size, int exchange, int line, const Bytes &written)
{
    std::size_t n = 0;
    // Takes up to 16 leading printable, non-space bytes as the name: 53 43 41 4e 0a gives "SCAN",
    // while 1b 40 gives "2 bytes".
    while (n < written.size() && n < 16 && written[n] > 0x20 && written[n] < 0x7f)
        ++n;
    const std::string name = n >= 2 ? std::string(written.begin(), written.begin() + static_cast<long>(n))
                                    : std::to_string(written.size()) + (written.size() == 1 ? " byte" : " bytes");
    return "the program stopped after " + std::to_string(of) + " of the " + std::to_string(size) +
           " bytes of exchange " + std::to_string(exchange) + " (line " + std::to_string(line) + ") and wrote " + name;
}

bool divergence_place(std::string_view report, int *exchange, int *line)
{
    *exchange = *line = 0;
    const std::size_t head = report.find(": divergence");
    if (report.rfind("vksim replay: ", 0) != 0 || head == std::string_view::npos)
        return false;
    // 12 is the length of ": divergence".
    std::string_view rest = report.substr(head + 12);
    // An absent word leaves both rest and *out untouched, so a report with a line but no exchange
    // still parses.
    auto number_after = [&rest](std::string_view word, int *out) {
        if (rest.rfind(word, 0) != 0)
            return;
        rest.remove_prefix(word.size());
        int n = 0;
        const auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
        if (ec == std::errc()) {
            *out = n;
            rest.remove_prefix(static_cast<std::size_t>(p - rest.data()));
        }
    };
    number_after(" at exchange ", exchange);
    number_after(" (line ", line);
    return true;
}

} // namespace vk::session
