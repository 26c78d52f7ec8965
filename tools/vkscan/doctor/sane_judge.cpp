/*
 * Predicts from folder contents already read whether SANE's dll back-end would load vkref, and
 * looks for the library file through a callback. sane_config_folders gives the search order,
 * dll_d_file_taken and dll_names are the rules for filling SaneFolder entries, and dll_findings
 * judges the filled list. That list must keep the search order, because the first folder with a
 * dll.d and the first with a dll.conf decide the result.
 */
#include "tools/vkscan/doctor/sane_judge.h"

#include <algorithm>
#include <cctype>

namespace vk::vkscan::doctor {
namespace {

constexpr const char *kBackendFile = "libsane-vkref.so.1";

Finding sane(Level level, std::string text, std::string todo = {})
{
    return {"sane", level, std::move(text), std::move(todo)};
}

// Keeps empty parts: "a::b" gives "a", "" and "b", a trailing separator gives a final "", and
// empty text gives one empty part. Callers drop the empties themselves.
std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> out;
    std::string::size_type at = 0;
    for (;;) {
        const auto next = text.find(sep, at);
        out.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos)
            return out;
        // When the separator was the last character, at equals the text's length; find then
        // returns npos and substr an empty part, so the loop ends.
        at = next + 1;
    }
}

std::string joined(const std::vector<std::string> &names)
{
    std::string out;
    for (const std::string &n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out.empty() ? "nothing" : out;
}

bool lists_vkref(const std::vector<std::string> &names)
{
    return std::find(names.begin(), names.end(), "vkref") != names.end();
}

} // namespace

std::vector<std::string> sane_config_folders(const char *sane_config_dir, const std::string &default_folder)
{
    std::vector<std::string> out;
    // A std::string must not be built from null, so null becomes "" here, and the pointer itself
    // is tested below to tell unset from empty.
    const std::string env = sane_config_dir ? sane_config_dir : "";
    if (sane_config_dir != nullptr)
        for (const std::string &part : split(env, ':'))
            if (!part.empty())
                out.push_back(part);
    // "/a::/b:" gives /a, /b, "." and the default folder, while "/a" gives /a alone. A variable
    // that is set but empty gives no folder at all, a case dll_findings reports separately.
    if (sane_config_dir == nullptr || (!env.empty() && env.back() == ':')) {
        out.emplace_back(".");
        out.push_back(default_folder);
    }
    return out;
}

std::vector<std::string> dll_names(const std::string &text)
{
    std::vector<std::string> out;
    for (std::string line : split(text, '\n')) {
        // Without a '#', find returns npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        // The parameter is unsigned char because isspace is undefined for negative char values.
        const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
        const auto first = std::find_if_not(line.begin(), line.end(), blank);
        const auto last = std::find_if_not(line.rbegin(), line.rend(), blank).base();
        // On a line of blanks the forward search stops at the end and the backward one at the
        // beginning, so first is not below last and the line is dropped. Blanks inside a name
        // stay.
        if (first < last)
            out.emplace_back(first, last);
    }
    return out;
}

bool dll_d_file_taken(const std::string &name)
{
    // The empty test must come first, since back() on an empty string is undefined.
    return !name.empty() && name[0] != '.' && name.back() != '~';
}

Findings dll_findings(const std::vector<SaneFolder> &folders, bool *loads)
{
    Findings out;
    // The two are chosen independently, so dll.d may come from one folder and dll.conf from
    // another. They point into folders and are compared by address below, which is why the loops
    // take references; a copy would never match.
    const SaneFolder *dll_d = nullptr, *dll_conf = nullptr;
    for (const SaneFolder &f : folders) {
        if (!dll_d && f.has_dll_d)
            dll_d = &f;
        if (!dll_conf && f.has_dll_conf)
            dll_conf = &f;
    }
    std::string named_by; // the file that names vkref, once found
    for (const SaneFolder &f : folders) {
        std::string seen;
        if (f.has_dll_d) {
            std::vector<std::string> names;
            for (const auto &[file, listed] : f.dll_d) {
                names.insert(names.end(), listed.begin(), listed.end());
                // Names in a dll.d that is not read are still shown in the note but cannot count
                // as loading vkref.
                if (&f == dll_d && named_by.empty() && lists_vkref(listed))
                    named_by = f.folder + "/dll.d/" + file;
            }
            seen += "dll.d lists " + joined(names) + (&f == dll_d ? " (read)" : " (not read: an earlier folder's dll.d is)");
        } else {
            seen += "no dll.d";
        }
        if (f.has_dll_conf) {
            seen += ", dll.conf lists " + joined(f.dll_conf) +
                    (&f == dll_conf ? " (read)" : " (not read: an earlier folder's dll.conf is)");
            if (&f == dll_conf && named_by.empty() && lists_vkref(f.dll_conf))
                named_by = f.folder + "/dll.conf";
        } else {
            seen += ", no dll.conf";
        }
        out.push_back(sane(Level::Note, "config folder " + f.folder + ": " + seen));
    }
    *loads = !named_by.empty();
    if (*loads) {
        out.push_back(sane(Level::Ok, "SANE's dll back-end loads vkref (named in " + named_by + ")"));
    } else if (folders.empty()) {
        out.push_back(sane(Level::Problem, "SANE_CONFIG_DIR names no folder: SANE's dll back-end loads nothing",
                           "set SANE_CONFIG_DIR to the folder of dll.conf, or unset it"));
    } else {
        // front() is valid because the empty list was handled above. With dll.conf only in /b and
        // dll.d only in /a, the advice names /b/dll.conf or /a/dll.d/vkref.
        const std::string where = dll_conf ? dll_conf->folder : folders.front().folder;
        out.push_back(sane(Level::Problem,
                           "SANE's dll back-end does not load vkref: no dll.conf or dll.d file it reads names it",
                           "add a line \"vkref\" to " + where + "/dll.conf (or a file " +
                               (dll_d ? dll_d->folder : where) + "/dll.d/vkref holding it)"));
    }
    return out;
}

Finding backend_file_finding(const char *ld_library_path, const std::string &backend_folder,
                             const std::function<bool(const std::string &)> &exists)
{
    // Empty parts are skipped, so no path such as "/libsane-vkref.so.1" is tried for them. The
    // first folder with the file ends the search.
    if (ld_library_path != nullptr)
        for (const std::string &folder : split(ld_library_path, ':'))
            if (!folder.empty() && exists(folder + "/" + kBackendFile))
                return sane(Level::Ok, std::string(kBackendFile) + " is in " + folder + " (LD_LIBRARY_PATH)");
    if (exists(backend_folder + "/" + kBackendFile))
        return sane(Level::Ok, std::string(kBackendFile) + " is in SANE's back-end folder " + backend_folder);
    return sane(Level::Problem,
                std::string(kBackendFile) + " is neither in SANE's back-end folder " + backend_folder +
                    " nor in a folder of LD_LIBRARY_PATH",
                "install the back-end (cmake --install), or name its folder in LD_LIBRARY_PATH");
}

} // namespace vk::vkscan::doctor
