// The session reader on any text: it accepts or refuses, never crashes, and
// refuses with a line inside the text (or the one after it). What it
// accepts is written back and reads the same.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    vk::session::Session s;
    vk::session::ParseError e;
    if (!vk::session::parse_session(text, &s, &e)) {
        const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        if (e.line < 0 || static_cast<std::size_t>(e.line) > lines + 1 || e.reason.empty())
            std::abort();
        return 0;
    }
    vk::session::Session again;
    if (!vk::session::parse_session(vk::session::format_session(s), &again, &e))
        std::abort();
    for (auto *side : {&s, &again})
        for (auto &x : side->exchanges)
            x.line = 0;
    if (!(s == again))
        std::abort();
    return 0;
}
