// vksim: runs a command against simulated scanners, or records and replays
// what a command exchanges with its scanners: one mode per row of the table
// below, whose options make the synopsis of the help.
// The scanners live in a private network namespace; COMMAND runs in a second
// private namespace joined to it. vksim never runs a simulation's COMMAND in
// the machine's own namespace: when it cannot make its namespaces it exits
// with status 1.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/vksim/capture_commands.h"
#include "tools/vksim/child_process.h"
#include "tools/vksim/exit_codes.h"
#include "tools/vksim/net_simulation.h"
#include "tools/vksim/record_replay.h"
#include "tools/vksim/report.h"
#include "tools/vksim/vksim_options.h"

namespace {

using vk::vksim::fail;

std::string joined(const std::vector<std::string> &items, const char *sep)
{
    std::string out;
    for (const auto &s : items)
        out += (out.empty() ? "" : sep) + s;
    return out;
}

int run_net(const vk::vksim::Options &o)
{
    vk::vksim::NetSimulation sim;
    std::string error;
    if (!sim.start(o.sim, &error))
        return fail(vk::vksim::kExitFailed, error + "; not running " + o.command[0]);
    if (!o.quiet)
        vk::vksim::report(std::to_string(o.sim.scanners) + " simulated scanner" + (o.sim.scanners == 1 ? "" : "s") +
                      " at " + joined(sim.addresses(), ", ") + "; host side " + sim.host_address());
    const std::vector<std::string> env = {"VKSIM_SCANNERS=" + joined(sim.addresses(), " "),
                                          "VKSIM_HOST=" + sim.host_address()};
    const int rc = vk::vksim::run_command(o.command, env, &error);
    if (rc < 0)
        return fail(vk::vksim::kExitFailed, error);
    if (o.traffic) {
        const vk::netsim::Traffic &t = sim.traffic();
        vk::vksim::report("traffic: TCP connections " + std::to_string(t.connections.load()) + ", bytes received " +
                      std::to_string(t.received.load()) + ", bytes sent " + std::to_string(t.sent.load()) +
                      "; datagrams received " + std::to_string(t.datagrams.load()));
    }
    return rc;
}

// The subcommands: one row each.
const std::vector<vk::vksim::Subcommand> &subcommands()
{
    using vk::vksim::capture_option;
    using vk::vksim::described;
    using vk::vksim::repeated;
    using vk::vksim::session_option;
    using vk::vksim::sim_option;
    static const std::vector<vk::vksim::Subcommand> table = {
        {"net",
         "Simulated network scanners at 10.77.0.2, 10.77.0.3, ... in a private network namespace;\n"
         "COMMAND runs in a second one (host side 10.77.0.1 on link vk0) with VKSIM_SCANNERS and\n"
         "VKSIM_HOST set. --model may be given once per scanner (round robin).",
         {sim_option("scanners"), repeated(sim_option("model")), sim_option("rate"), sim_option("high-error"),
          sim_option("pages"), sim_option("jam"), sim_option("vanish-after"), sim_option("image"),
          sim_option("quiet"), sim_option("traffic")},
         run_net},
        {"usb",
         "One simulated USB scanner at usb:2 (bus 1) inside COMMAND's own process (through\n"
         "LD_PRELOAD); COMMAND also gets a private network namespace with only lo.",
         {sim_option("model"), sim_option("rate"), sim_option("high-error"), sim_option("pages"), sim_option("jam"),
          sim_option("vanish-after"), sim_option("image"), sim_option("quiet")},
         vk::vksim::run_usb},
        {"record",
         "Runs COMMAND with the session recorder (libvkrecord.so) preloaded: the exchanges of\n"
         "the transport libraries with the scanners go to the session file. Nothing is\n"
         "simulated: with real scanners attached this records them.",
         {session_option("out"), session_option("compress"),
          described(sim_option("quiet"), "no line on standard error about what was recorded")},
         vk::vksim::run_record,
         {nullptr, nullptr, nullptr, nullptr, nullptr},
         "exit status: COMMAND's (128 + signal when it was killed), 1 when the session file\n"
         "cannot be written or COMMAND cannot be started, 2 for a bad command line\n"},
        {"replay",
         "Plays the scanners recorded in FILE to COMMAND through the real transport libraries\n"
         "(network scanners as with vksim net, USB ones as with vksim usb) and reports the\n"
         "first exchange where COMMAND left the session.",
         {session_option("strict"), session_option("loose"),
          described(sim_option("quiet"), "no lines on standard error about the session played and its end")},
         vk::vksim::run_replay,
         session_option("FILE"),
         "exit status: COMMAND's (128 + signal when it was killed) when it followed the session,\n"
         "3 when it left it, 1 when the session cannot be read, the simulation cannot be set up\n"
         "or COMMAND cannot be started, 2 for a bad command line\n"},
        {"import",
         "Makes a session of a capture (pcap or pcapng: tcpdump or Wireshark on the scanner's\n"
         "network, usbmon on Linux, USBPcap on Windows) that vksim replay plays. Says what it\n"
         "took and what it left out.",
         {capture_option("o"), capture_option("host"), capture_option("device"), capture_option("allow-gaps"),
          capture_option("usb-id"), capture_option("packet"), capture_option("serial")},
         vk::vksim::run_import,
         capture_option("CAPTURE"),
         "exit status: 0 when the session is written (also one cut where the capture's end is\n"
         "missing, with a line saying so), 1 when the capture cannot be read or holds no whole\n"
         "session (a gap names its packets), 2 for a bad command line\n",
         nullptr, false},
        {"export",
         "Writes a session as a pcapng capture for Wireshark: network sessions as Ethernet/IPv4\n"
         "packets, USB sessions as usbmon packets.",
         {[] {
             vk::vksim::OptionDef o = described(capture_option("o"), "the pcapng file written (required)");
             o.arg = "FILE.pcapng";
             return o;
         }()},
         vk::vksim::run_export,
         capture_option("SESSION"),
         "exit status: 0 when the capture is written, 1 when the session cannot be read or the\n"
         "file not written, 2 for a bad command line\n",
         nullptr, false},
    };
    return table;
}

} // namespace

int main(int argc, char **argv)
{
    // Before any thread: the simulators' threads must not take the signals
    // that go to COMMAND.
    vk::vksim::block_forwarded_signals();
    if (argc > 1 && std::string(argv[1]) == "session")
        return vk::vksim::run_session(argc, argv); // files only: no COMMAND, no simulation
    vk::vksim::Options o;
    const vk::vksim::Subcommand *sub = nullptr;
    std::string error;
    if (!vk::vksim::parse_options(argc, argv, subcommands(), &o, &sub, &error))
        return fail(vk::vksim::kExitUsage, error);
    if (o.version) {
        std::printf("vksim %s\n", VK_TOOLS_VERSION);
        return 0;
    }
    if (o.help) {
        std::fputs(vk::vksim::help_text(subcommands(), sub).c_str(), stdout);
        return 0;
    }
    return sub->run(o);
}
