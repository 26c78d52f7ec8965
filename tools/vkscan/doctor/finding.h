// One finding of `vkscan doctor`: what a check saw and, for a problem,
// what to do about it, printed as one line.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vk::vkscan::doctor {

enum class Level { Ok, Note, Problem };

struct Finding {
    Finding(const char *group_, Level level_, std::string text_, std::string todo_ = {})
        : group(group_), level(level_), text(std::move(text_)), todo(std::move(todo_))
    {
    }
    const char *group; // "net", "usb", "sane"
    Level level;
    std::string text;  // what was seen
    std::string todo;  // what to do; empty: nothing
};

using Findings = std::vector<Finding>;

// "net: ok: TEXT", "usb: problem: TEXT; TODO".
std::string finding_line(const Finding &finding);

} // namespace vk::vkscan::doctor
