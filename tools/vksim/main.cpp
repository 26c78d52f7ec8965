// vksim: runs a command against simulated scanners.
//   vksim net [--scanners N] [--model TEXT]... [--rate BYTES/S] [--high-error N] -- COMMAND...
// The scanners live in a private network namespace; COMMAND runs in a second
// private namespace joined to it. vksim never runs COMMAND in the machine's
// own namespace: when it cannot make its namespaces it exits with status 1.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "net_simulation.h"
#include "record_replay.h"
#include "vksim_options.h"

namespace {

const char kUsage[] =
    "usage: vksim net [--scanners N] [--model TEXT]... [--rate BYTES/S] [--high-error N] -- COMMAND...\n"
    "       vksim usb [--model TEXT] [--rate BYTES/S] -- COMMAND...\n"
    "       vksim record [--out FILE] -- COMMAND...\n"
    "       vksim replay FILE [--strict|--loose] -- COMMAND...\n"
    "exit status: COMMAND's, or 1 when the simulation cannot be set up, 2 for a bad command line;\n"
    "  replay: 3 when COMMAND left the recorded session\n";

int fail(int code, const std::string &message)
{
    std::fprintf(stderr, "vksim: %s\n", message.c_str());
    return code;
}

std::string joined(const std::vector<std::string> &items, const char *sep)
{
    std::string out;
    for (const auto &s : items)
        out += (out.empty() ? "" : sep) + s;
    return out;
}

int run_net(const vksim::Options &o)
{
    vksim::NetSimulation sim;
    std::string error;
    if (!sim.start(o.sim, &error))
        return fail(1, error + "; not running " + o.command[0]);
    if (!o.quiet)
        std::fprintf(stderr, "vksim: %d simulated scanner%s at %s; host side %s\n", o.sim.scanners,
                     o.sim.scanners == 1 ? "" : "s", joined(sim.addresses(), ", ").c_str(),
                     sim.host_address().c_str());
    const std::vector<std::string> env = {"VKSIM_SCANNERS=" + joined(sim.addresses(), " "),
                                          "VKSIM_HOST=" + sim.host_address()};
    const int rc = vksim::run_command(o.command, env, &error);
    if (rc < 0)
        return fail(1, error);
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    // Before any thread: the simulators' threads must not take the signals
    // that go to COMMAND.
    vksim::block_forwarded_signals();
    if (argc > 1 && std::string(argv[1]) == "record")
        return vksim::record_main(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "replay")
        return vksim::replay_main(argc, argv);
    vksim::Options o;
    std::string error;
    if (!vksim::parse_options(argc, argv, &o, &error))
        return fail(2, error);
    if (o.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (o.mode == vksim::Mode::Net)
        return run_net(o);
    return vksim::run_usb(o);
}
