// `vksim record`: runs COMMAND with the recorder (libvkrecord.so)
// preloaded, which writes every exchange of the transport libraries with
// the scanners into the session file. Nothing simulated is involved: with
// real scanners attached this records them.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "record_replay.h"
#include "session.h"

namespace vksim {
namespace {

const char kUsage[] =
    "usage: vksim record [--out FILE] [--quiet] -- COMMAND ARGS...\n"
    "  runs COMMAND with the session recorder preloaded; the exchanges of the transport\n"
    "  libraries with the scanners go to FILE (default session.vks)\n"
    "exit status: COMMAND's, or 1 when COMMAND cannot be started, 2 for a bad command line\n";

// The recorder beside vksim, in this build tree, then the installed one.
std::string recorder_library()
{
    std::vector<std::string> candidates;
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<std::size_t>(n));
        dir = dir.substr(0, dir.rfind('/'));
        candidates.push_back(dir + "/libvkrecord.so");
    }
    candidates.emplace_back(VKSIM_RECORD_BUILD_LIB);
    candidates.push_back(std::string(VKSIM_INSTALL_LIBDIR) + "/libvkrecord.so");
    for (const auto &c : candidates)
        if (access(c.c_str(), R_OK) == 0)
            return c;
    return "";
}

std::string absolute(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[PATH_MAX] = {};
    return getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : path;
}

} // namespace

int record_main(int argc, char **argv)
{
    std::string out = "session.vks";
    bool quiet = false;
    std::vector<std::string> command;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            command.assign(argv + i + 1, argv + argc);
            break;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--out" && i + 1 < argc && *argv[i + 1]) {
            out = argv[++i];
        } else if (arg == "--quiet") {
            quiet = true;
        } else {
            std::fprintf(stderr, "vksim: %s\n",
                         arg == "--out" ? "--out needs a file name" : ("unknown option '" + arg + "' (see vksim record --help)").c_str());
            return 2;
        }
    }
    if (command.empty()) {
        std::fputs("vksim: no COMMAND after '--' (see vksim record --help)\n", stderr);
        return 2;
    }
    const std::string lib = recorder_library();
    if (lib.empty()) {
        std::fputs("vksim: the session recorder libvkrecord.so is not found beside vksim, in its build tree or "
                   "installed; not running the command\n",
                   stderr);
        return 1;
    }
    // An older session in the file goes now: whatever holds a session once
    // the command runs was recorded by it (the first of its programs that
    // talks to a scanner). When this fails (no such file, a folder, no
    // access) the recorder tells what it can do with the path.
    (void)::truncate(out.c_str(), 0);
    const char *old = std::getenv("LD_PRELOAD");
    std::vector<std::string> env = {"LD_PRELOAD=" + (old && *old ? std::string(old) + ":" : std::string()) + lib,
                                    "VKRECORD_OUT=" + absolute(out), "VKRECORD_EMPTIED=1"};
#if defined(__SANITIZE_ADDRESS__)
    // The recorder is preloaded ahead of the sanitizer runtime; that is fine.
    const char *asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                  "verify_asan_link_order=0");
#endif
    std::string error;
    const int rc = run_command(command, env, &error);
    if (rc < 0) {
        std::fprintf(stderr, "vksim: %s\n", error.c_str());
        return 1;
    }
    if (!quiet) {
        std::ifstream in(out, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        vk::session::Session s;
        vk::session::ParseError pe;
        if (!in || text.str().empty())
            std::fprintf(stderr, "vksim record: nothing was recorded into %s\n", out.c_str());
        else if (!vk::session::parse_session(text.str(), &s, &pe))
            std::fprintf(stderr, "vksim record: %s:%d: %s\n", out.c_str(), pe.line, pe.reason.c_str());
        else
            std::fprintf(stderr, "vksim record: %zu exchanges recorded into %s (%zu bytes)\n", s.exchanges.size(),
                         out.c_str(), text.str().size());
    }
    return rc;
}

} // namespace vksim
