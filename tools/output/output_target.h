// Where an output of the tools goes, judged from the name given and what
// the file system holds under it, before anything is opened:
//  - "-", or the very file that standard output is: standard output;
//  - an existing character device, FIFO or socket: written in place;
//  - a regular file, or a name that does not exist yet: a new file made
//    beside the final target (symbolic links followed) and put in its place;
//  - a folder or a block device: refused.
#pragma once

#include <string>

namespace vk::output {

struct OutputTarget {
    enum class Kind { Stdout, InPlace, Replace, Refused };
    // Refused: what the target is, for a tool that words it itself.
    enum class Refusal { None, Folder, BlockDevice, Other };

    Kind kind = Kind::Refused;
    // InPlace: the name to open. Replace: the final target, every symbolic
    // link of its last component followed (it may not exist yet).
    std::string path;
    // InPlace: the file is a regular one reached through a link that names
    // no place it could be renamed at (/proc/self/fd/N of a deleted file).
    bool truncate = false;
    Refusal refusal = Refusal::None;
    std::string error; // Refused: the reason, e.g. "Is a directory"
};

OutputTarget find_output_target(const std::string &name);

} // namespace vk::output
