// The SANE check: what SANE's dll back-end reads in each config folder,
// where it would find libsane-vkref.so.1, and which vkref.conf the
// back-end reads with what it says (through the back-end's own reader).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Common/internal/ipv4_text.h"
#include "tools/vkscan/doctor/doctor.h"
#include "tools/vkscan/doctor/sane_judge.h"

#ifdef VKSCAN_HAVE_VKREF
extern "C" {
#include "backend/config.h"
}
#endif

namespace vk::vkscan::doctor {
namespace {

// The file's text; false when it does not open for reading.
bool read_text(const std::string &path, std::string *text)
{
    // A directory can open as a stream on Linux too, so true says only that the open worked, not
    // that there was text to read.
    std::ifstream in(path);
    if (!in)
        return false;
    std::ostringstream all;
    all << in.rdbuf();
    *text = all.str();
    return true;
}

// Gathers what one config folder holds without judging it. A missing dll.conf or dll.d just leaves
// its flag unset, so dll_findings can tell a missing file from an empty one.
SaneFolder read_folder(const std::string &folder)
{
    SaneFolder f;
    f.folder = folder;
    std::string text;
    // The assignment inside the condition is meant: the flag is recorded and tested in one step.
    if ((f.has_dll_conf = read_text(folder + "/dll.conf", &text)))
        f.dll_conf = dll_names(text);
    if (DIR *dir = opendir((folder + "/dll.d").c_str())) {
        f.has_dll_d = true;
        std::vector<std::string> files;
        for (const dirent *e = readdir(dir); e != nullptr; e = readdir(dir))
            if (dll_d_file_taken(e->d_name))
                files.emplace_back(e->d_name);
        closedir(dir);
        // readdir gives names in no fixed order; sorting makes the findings the same from run to
        // run.
        std::sort(files.begin(), files.end());
        // A file that cannot be read is left out of dll_d, while has_dll_d still tells that the
        // folder was there.
        for (const std::string &name : files)
            if (read_text(folder + "/dll.d/" + name, &text))
                f.dll_d.emplace_back(name, dll_names(text));
    }
    return f;
}

#ifdef VKSCAN_HAVE_VKREF
// The outcome of one read of vkref.conf. The config holds usable defaults even when path is empty,
// so a caller can take its addresses without testing path first.
struct VkrefConf {
    std::string path; // empty: none read
    vkref_config config{};
    Findings problems;
};

// Feeds the file line by line to the back-end's own parser, so doctor accepts and refuses the same
// lines as the back-end does. A refused line becomes a finding and reading goes on, so one mistake
// doesn't hide the next.
VkrefConf read_vkref_conf()
{
    VkrefConf out;
    // The defaults must be in place before the first line, since each line only changes the config
    // it is given.
    vkref_config_defaults(&out.config);
    char path[4096];
    if (!vkref_config_path(std::getenv("SANE_CONFIG_DIR"), VKSCAN_VKREF_CONFIG_DIR, path, sizeof path))
        return out;
    out.path = path;
    std::ifstream in(out.path);
    std::string line;
    // Counts from 1, as editors do, so that a problem reads like "vkref.conf:3: " with the reason
    // after it.
    for (int number = 1; std::getline(in, line); ++number) {
        char why[128];
        if (!vkref_config_line(&out.config, line.c_str(), why, sizeof why))
            out.problems.push_back({"sane", Level::Problem,
                                    out.path + ":" + std::to_string(number) + ": " + why + "; the back-end leaves "
                                                                                           "the line out",
                                    "correct the line (see the comments in vkref.conf)"});
    }
    return out;
}
#endif

} // namespace

// Drops the problems found while reading: only check_sane prints them, so they don't appear among
// the network findings. Without the back-end built in, the list is empty and the network check
// relies on discovery.
std::vector<std::uint32_t> vkref_conf_addresses()
{
#ifdef VKSCAN_HAVE_VKREF
    const VkrefConf conf = read_vkref_conf();
    return std::vector<std::uint32_t>(conf.config.addresses, conf.config.addresses + conf.config.address_count);
#else
    return {};
#endif
}

// Only prints findings and never calls reached(), so a run of this check alone ends with the
// no-device status even when the configuration is in order. Nothing here waits on a device.
void check_sane(DoctorRun &run)
{
    const char *env = std::getenv("SANE_CONFIG_DIR");
    const std::vector<std::string> folders = sane_config_folders(env, VKSCAN_SANE_CONFIG_DIR);
    std::string order;
    // The first folder gets no separator: two folders give "A, B".
    for (const std::string &f : folders)
        order += (order.empty() ? "" : ", ") + f;
    run.print({"sane", Level::Note,
               (env ? "SANE_CONFIG_DIR=" + std::string(env) : std::string("SANE_CONFIG_DIR unset")) +
                   ": SANE searches " + (order.empty() ? "no folder" : order)});
    std::vector<SaneFolder> facts;
    for (const std::string &f : folders)
        facts.push_back(read_folder(f));
    bool loads = false;
    run.print(dll_findings(facts, &loads));
    // The lambda hands the file test to the judging function, which thus needs no file system
    // access of its own for it.
    run.print(backend_file_finding(std::getenv("LD_LIBRARY_PATH"), VKSCAN_SANE_BACKEND_DIR,
                                   [](const std::string &path) { return access(path.c_str(), R_OK) == 0; }));
#ifdef VKSCAN_HAVE_VKREF
    const VkrefConf conf = read_vkref_conf();
    if (conf.path.empty()) {
        run.print({"sane", Level::Note,
                   "no vkref.conf in the folders the back-end reads (those of SANE_CONFIG_DIR, then " +
                       std::string(VKSCAN_VKREF_CONFIG_DIR) + " after a trailing colon or when unset): both "
                                                              "transports, discovery only"});
        return;
    }
    std::string says = "transports";
    says += conf.config.use_net ? " net" : "";
    says += conf.config.use_usb ? " usb" : "";
    if (!conf.config.use_net && !conf.config.use_usb)
        says += " none";
    says += ", ";
    if (conf.config.address_count == 0)
        says += "no net line";
    for (int i = 0; i < conf.config.address_count; ++i)
        says += (i ? " " : "net ") + ipv4_text(conf.config.addresses[i]);
    run.print({"sane", Level::Note, "the back-end reads " + conf.path + ": " + says});
    run.print(conf.problems);
#else
    run.print({"sane", Level::Note, "vkscan was built without the back-end vkref: vkref.conf not checked"});
#endif
}

} // namespace vk::vkscan::doctor
