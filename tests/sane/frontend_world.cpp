#include "tests/sane/frontend_world.h"

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/tools/run_tool.h"

namespace sanetest {

FrontendWorld::FrontendWorld()
{
    std::string tmpl = "/tmp/vkref_test.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        return;
    std::error_code ec;
    std::filesystem::create_directory(tmpl + "/conf", ec);
    std::ofstream dll(tmpl + "/conf/dll.conf");
    dll << "vkref\n"; // only our back-end, no trailing colon
    if (ec || !dll.flush())
        return;
    dir_ = tmpl;
}

FrontendWorld::~FrontendWorld()
{
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

void FrontendWorld::write_vkref_conf(const std::string &text) const
{
    std::ofstream(config_dir() + "/vkref.conf") << text;
}

std::vector<std::string> FrontendWorld::around(const std::vector<std::string> &vksim) const
{
    std::vector<std::string> argv{"/usr/bin/env", "SANE_CONFIG_DIR=" + config_dir(), kRunFrontend};
    argv.insert(argv.end(), vksim.begin(), vksim.end());
    return argv;
}

namespace {

// vksim SIM... --quiet -- COMMAND...
std::vector<std::string> simulated(const std::vector<std::string> &sim, const std::vector<std::string> &command)
{
    std::vector<std::string> argv{kVksim};
    argv.insert(argv.end(), sim.begin(), sim.end());
    argv.insert(argv.end(), {"--quiet", "--"});
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

} // namespace

std::vector<std::string> FrontendWorld::under(const std::vector<std::string> &sim,
                                              const std::vector<std::string> &command) const
{
    return around(simulated(sim, command));
}

std::vector<std::string> FrontendWorld::under(const std::vector<std::string> &outer,
                                              const std::vector<std::string> &inner,
                                              const std::vector<std::string> &frontend) const
{
    return around(simulated(outer, simulated(inner, frontend)));
}

namespace {

// The next header field of a pnm: a decimal number after blanks and comments.
bool pnm_number(const std::string &b, std::size_t &at, std::uint32_t *n)
{
    for (;;) {
        while (at < b.size() && std::isspace(static_cast<unsigned char>(b[at])))
            ++at;
        if (at < b.size() && b[at] == '#') {
            while (at < b.size() && b[at] != '\n')
                ++at;
            continue;
        }
        break;
    }
    std::uint64_t v = 0;
    const std::size_t start = at;
    while (at < b.size() && std::isdigit(static_cast<unsigned char>(b[at])) && at - start < 9)
        v = v * 10 + static_cast<std::uint64_t>(b[at++] - '0');
    *n = static_cast<std::uint32_t>(v);
    return at > start;
}

} // namespace

bool parse_pnm(const std::string &bytes, Pnm *out, std::string *why)
{
    if (bytes.size() < 2 || bytes[0] != 'P' || (bytes[1] != '5' && bytes[1] != '6')) {
        *why = "not a binary pnm (P5/P6)";
        return false;
    }
    std::size_t at = 2;
    std::uint32_t maxval = 0;
    Pnm p;
    p.gray = bytes[1] == '5';
    if (!pnm_number(bytes, at, &p.width) || !pnm_number(bytes, at, &p.height) || !pnm_number(bytes, at, &maxval) ||
        at >= bytes.size() || !std::isspace(static_cast<unsigned char>(bytes[at]))) {
        *why = "broken pnm header";
        return false;
    }
    ++at;
    if (maxval != 255) {
        *why = "maxval " + std::to_string(maxval) + ", not 255";
        return false;
    }
    const std::uint64_t size = std::uint64_t{p.width} * p.height * (p.gray ? 1 : 3);
    if (bytes.size() - at != size) {
        *why = std::to_string(bytes.size() - at) + " pixel bytes for " + std::to_string(p.width) + "x" +
               std::to_string(p.height) + (p.gray ? " gray" : " RGB");
        return false;
    }
    p.pixels.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
    *out = std::move(p);
    return true;
}

bool read_image(const std::string &path, Pnm *out, std::string *why)
{
    const auto ends_with = [&](const char *suffix) {
        const std::size_t n = std::strlen(suffix);
        return path.size() >= n && path.compare(path.size() - n, n, suffix) == 0;
    };
    if (ends_with(".pnm"))
        return parse_pnm(tooltest::read_file(path), out, why);
    const char *converter = ends_with(".png") ? "pngtopnm" : ends_with(".tiff") || ends_with(".tif") ? "tifftopnm" : nullptr;
    if (converter == nullptr) {
        *why = "unknown image kind: " + path;
        return false;
    }
    const tooltest::RunResult r = tooltest::run_for({"/usr/bin/env", converter, path}, 30000);
    if (r.exit_code != 0) {
        *why = std::string(converter) + " failed (is netpbm installed?): " + r.err;
        return false;
    }
    return parse_pnm(r.out, out, why);
}

} // namespace sanetest
