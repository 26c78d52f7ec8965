// closing_scanner BYTES -- COMMAND...: a network scanner of the simulator's
// command set that closes its connection after the reply header and BYTES
// bytes of the image, at 10.77.0.2 in a private scanner namespace; COMMAND
// runs in the private host namespace (10.77.0.1). Exits with COMMAND's
// status. A recording made through it holds a scanner that closed
// mid-image.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/net/namespaces.h"
#include "sim/net/sim_scanner.h"
#include "sim/net/topology.h"
#include "sim/scan/scan_command.h"
#include "sim/scan/scan_reply.h"
#include "sim/scan/test_chart.h"

extern char **environ;

int main(int argc, char **argv)
{
    if (argc < 4 || std::string(argv[2]) != "--") {
        std::fputs("usage: closing_scanner BYTES -- COMMAND...\n", stderr);
        return 2;
    }
    const std::size_t cut = std::strtoul(argv[1], nullptr, 10);
    std::string why;
    if (!vk::netsim::isolate_process(&why)) {
        std::fprintf(stderr, "closing_scanner: %s\n", why.c_str());
        return 1;
    }
    vk::netsim::Topology topology;
    if (!topology.ok() || !topology.add_default_link()) {
        std::fprintf(stderr, "closing_scanner: %s\n", topology.error().c_str());
        return 1;
    }
    vk::netsim::ScannerConfig config;
    config.tcp_addresses = {vk::netsim::ipv4(vk::netsim::Topology::kScannerAddr)};
    config.on_connection = [cut](vk::netsim::Connection &c) {
        if (!c.wait_received(vk::simscan::kCommandSize, 10000))
            return;
        const std::vector<std::uint8_t> in = c.received();
        vk::simscan::ScanCommand cmd;
        if (vk::simscan::decode_command(in.data(), in.size(), &cmd) != vk::simscan::CommandKind::Scan)
            return;
        std::uint8_t head[vk::simscan::kReplySize];
        vk::simscan::encode_reply({vk::simscan::kReplyOk, cmd.width, cmd.height}, head);
        std::vector<std::uint8_t> image(cut);
        vk::simscan::fill_chart(cmd.width, cmd.height, 0, image.data(), image.size());
        if (c.send(head, sizeof head) && c.send(image.data(), image.size()))
            c.close_write();
        c.idle(10000);
    };
    config.udp = true;
    config.on_datagram = vk::netsim::reply_with(vk::netsim::status_reply(0));
    vk::netsim::SimScanner scanner(std::move(config));
    if (!scanner.ok()) {
        std::fprintf(stderr, "closing_scanner: %s\n", scanner.error().c_str());
        return 1;
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[3], nullptr, nullptr, argv + 3, environ) != 0) {
        std::perror("closing_scanner: cannot start the command");
        return 1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
