#include "tools/vkscan/doctor/finding.h"

namespace vk::vkscan::doctor {

std::string finding_line(const Finding &finding)
{
    const char *level = finding.level == Level::Ok ? "ok" : finding.level == Level::Note ? "note" : "problem";
    std::string line = std::string(finding.group) + ": " + level + ": " + finding.text;
    if (!finding.todo.empty())
        line += "; " + finding.todo;
    return line;
}

} // namespace vk::vkscan::doctor
