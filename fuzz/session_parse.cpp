// The session reader on any text: it accepts or refuses, never crashes, and
// refuses with a line inside the text (or the one after it). Fed in two
// pieces cut anywhere it judges the same. What it accepts is written back
// and reads the same.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "record/session/session.h"
#include "record/session/session_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    vk::session::Session s;
    vk::session::ParseError e;
    const bool ok = vk::session::parse_session(text, &s, &e);
    // The same text in two pieces, payloads over 8 bytes left in the text.
    const std::size_t cut = size ? (data[0] * 131u + size / 3) % (size + 1) : 0;
    vk::session::SessionParser pieces(8);
    const bool ok2 = pieces.feed(text.substr(0, cut)) && pieces.feed(text.substr(cut)) && pieces.finish();
    if (ok != ok2 || (!ok && (pieces.error().line != e.line || pieces.error().reason != e.reason)))
        std::abort();
    if (!ok) {
        const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        if (e.line < 0 || static_cast<std::size_t>(e.line) > lines + 1 || e.reason.empty())
            std::abort();
        return 0;
    }
    // A payload left in the text is found where the reader said.
    const vk::session::Session light = pieces.take();
    if (light.exchanges.size() != s.exchanges.size())
        std::abort();
    for (std::size_t i = 0; i < s.exchanges.size(); ++i) {
        const auto &x = light.exchanges[i];
        if (x.payload_size && (x.payload_size != s.exchanges[i].bytes.size() || x.payload_at >= size ||
                               x.payload_at + 2 * x.payload_size > size))
            std::abort();
    }
    vk::session::Session again;
    if (!vk::session::parse_session(vk::session::format_session(s), &again, &e))
        std::abort();
    again.version = s.version;
    for (auto *side : {&s, &again})
        for (auto &x : side->exchanges)
            x.line = 0;
    if (!(s == again))
        std::abort();
    return 0;
}
