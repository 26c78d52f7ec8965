// What SANE's dll back-end would do with the config folders (no I/O):
// the folders it searches, which dll.conf and which dll.d it reads, and
// whether those name vkref; where libsane-vkref.so.1 is found.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tools/vkscan/doctor/finding.h"

namespace vk::vkscan::doctor {

// The folders SANE searches, in order: those SANE_CONFIG_DIR names
// (colon-separated); a trailing colon appends "." and default_folder;
// unset, "." and default_folder. Empty parts are dropped.
std::vector<std::string> sane_config_folders(const char *sane_config_dir, const std::string &default_folder);

// The back-end names a dll.conf (or a dll.d file) lists: one per line,
// '#' starts a comment, blanks around a name are dropped.
std::vector<std::string> dll_names(const std::string &text);

// Whether SANE takes a file of dll.d: every name but a hidden one and an
// editor's backup ("~" at the end); package managers' leftovers
// (".dpkg-new", ".rpmsave") are read like any other.
bool dll_d_file_taken(const std::string &name);

// What one config folder holds.
struct SaneFolder {
    std::string folder;
    bool has_dll_conf = false;           // dll.conf opens for reading
    std::vector<std::string> dll_conf;   // the names it lists
    bool has_dll_d = false;              // dll.d opens as a folder
    std::vector<std::pair<std::string, std::vector<std::string>>> dll_d; // file name, the names it lists
};

// SANE reads the dll.d of the first folder that has one, then the
// dll.conf of the first folder that has one. One line per folder, then
// whether vkref is loaded; *loads tells the last.
Findings dll_findings(const std::vector<SaneFolder> &folders, bool *loads);

// Where SANE's dll back-end finds libsane-vkref.so.1: the folders of
// LD_LIBRARY_PATH first, then its own back-end folder. exists: whether a
// path names a readable file.
Finding backend_file_finding(const char *ld_library_path, const std::string &backend_folder,
                             const std::function<bool(const std::string &)> &exists);

} // namespace vk::vkscan::doctor
