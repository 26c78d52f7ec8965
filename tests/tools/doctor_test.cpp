// vkscan doctor end to end: each cause made real inside vksim's
// namespaces (a firewall of the host side's own, the host moved onto
// another subnet, a closed port), the simulated USB scanner under
// umockdev, and SANE config folders of the test's own. Each case checks
// the line of its finding, not only the exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/tools/run_tool.h"
#include "tests/tools/scratch_dir.h"
#include "tests/tools/tool_paths.h"
#include "tests/support/own_sane_config.h"

using namespace tooltest;

namespace {

// Nothing this program runs reads the machine's SANE folders.
const testing::Environment *const kOwnSaneConfig = testing::AddGlobalTestEnvironment(new vk::test::OwnSaneConfig);

bool has_line(const std::string &out, const std::string &line)
{
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

// A rule of nftables on the host side of vksim net (its own namespace).
std::string nft(const std::string &hook, const std::string &rule)
{
    return "nft add table inet doctor && nft add chain inet doctor c '{ type filter hook " + hook +
           " priority 0; }' && nft add rule inet doctor c " + rule + " && ";
}

struct NetCause {
    const char *name;
    std::string setup;            // shell commands on the host side first
    std::vector<std::string> args; // after "doctor --net"
    int exit_code;
    std::vector<std::string> lines; // each must be a whole line of the output
};

void PrintTo(const NetCause &c, std::ostream *out)
{
    *out << c.name;
}

class DoctorNet : public testing::TestWithParam<NetCause> {};

TEST_P(DoctorNet, NamesTheCause)
{
    const NetCause &c = GetParam();
    std::vector<std::string> argv{kVksim, "net", "--quiet", "--", "sh", "-c",
                                  c.setup + "exec \"$0\" doctor --net \"$@\"", kVkscan};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = run_for(argv, 60000);
    EXPECT_EQ(c.exit_code, r.exit_code) << r.out << r.err;
    for (const std::string &line : c.lines)
        EXPECT_TRUE(has_line(r.out, line)) << "want: " << line << "\ngot:\n" << r.out << r.err;
}

const std::string kLo = "net: note: interface lo 127.0.0.1/8: discovery skips it (loopback)";

INSTANTIATE_TEST_SUITE_P(
    Causes, DoctorNet,
    testing::Values(
        NetCause{"Reached", "", {"10.77.0.2"}, 0,
                 {kLo, "net: ok: interface vk0 10.77.0.1/24: discovery broadcasts on it",
                  "net: ok: discovery found QM F410TKJv at 10.77.0.2",
                  "net: ok: 10.77.0.2 answers the probe (UDP port 53550)",
                  "net: ok: TCP connect to 10.77.0.2 port 53550 succeeds",
                  "net: ok: 10.77.0.2 answers the status query (model QM F410TKJv)",
                  "net: ok: scanner at 10.77.0.2: found by discovery, connects, answers status"}},
        // A link that is down still has its address, and discovery still takes it.
        NetCause{"DownInterface", "ip link add vkd type veth peer name vkdp && ip addr add 10.9.0.1/24 dev vkd && ", {}, 0,
                 {"net: problem: interface vkd 10.9.0.1/24 is down: discovery's broadcast from it reaches no "
                  "scanner; bring the link up (ip link set vkd up) or connect its cable",
                  "net: ok: discovery found QM F410TKJv at 10.77.0.2"}},
        NetCause{"FirewallDropsUdpReplies", nft("input", "udp sport 53550 drop"), {"10.77.0.2"}, 4,
                 {"net: problem: discovery found no scanner",
                  "net: problem: 10.77.0.2 does not answer the probe (UDP port 53550, 5 s)",
                  "net: ok: TCP connect to 10.77.0.2 port 53550 succeeds",
                  "net: problem: 10.77.0.2 connects but answers no UDP: a firewall drops the scanner's replies from "
                  "UDP port 53550; let UDP from 10.77.0.2 port 53550 to this host through the firewall",
                  "no scanner reached"}},
        // The host on 10.77.0.128/25 with an on-link route to the scanner's /24:
        // discovery drops the scanner's reply as off-subnet, unicast works.
        NetCause{"OtherSubnet",
                 "ip addr del 10.77.0.1/24 dev vk0 && ip addr add 10.77.0.200/25 dev vk0 && "
                 "ip route add 10.77.0.0/24 dev vk0 src 10.77.0.200 && ",
                 {"10.77.0.2"}, 0,
                 {"net: ok: interface vk0 10.77.0.200/25: discovery broadcasts on it",
                  "net: problem: discovery found no scanner",
                  "net: problem: scanner at 10.77.0.2 answers directly but not discovery's broadcast: it is on "
                  "another subnet than every interface of this host; add the line \"net 10.77.0.2\" to vkref.conf "
                  "(the back-end then asks it directly), or put the scanner on this host's subnet"}},
        NetCause{"ClosedPort", nft("output", "tcp dport 53550 reject with tcp reset"), {"10.77.0.2"}, 4,
                 {"net: problem: TCP connect to 10.77.0.2 port 53550 is refused",
                  "net: problem: 10.77.0.2: port closed: the host answers, but nothing takes TCP port 53550 (or a "
                  "firewall rejects it); check that 10.77.0.2 is the scanner's address and that its network "
                  "scanning is on"}},
        NetCause{"ConnectDropped", nft("output", "tcp dport 53550 drop"), {"10.77.0.2"}, 4,
                 {"net: problem: TCP connect to 10.77.0.2 port 53550 times out (5 s)",
                  "net: problem: 10.77.0.2 answers UDP but its TCP port 53550 times out: a firewall drops it; let "
                  "TCP to port 53550 of 10.77.0.2 through the firewall"}},
        // Replies to this host's port 53550 (status, discovery) dropped; the
        // probe's reply goes to a port of the system's choice and passes.
        NetCause{"StatusSilent", nft("input", "udp dport 53550 drop"), {"10.77.0.2"}, 4,
                 {"net: ok: 10.77.0.2 answers the probe (UDP port 53550)",
                  "net: problem: 10.77.0.2 does not answer the status query (UDP port 53550, 3 s)",
                  "net: problem: 10.77.0.2 connects and answers the probe, but its status replies do not come "
                  "back: UDP to this host's port 53550 is blocked on the way back, or another program here holds "
                  "that port; let UDP from 10.77.0.2 to local port 53550 through; end other scanner programs while "
                  "checking"}},
        NetCause{"NothingThere", "", {"10.77.0.9"}, 0,
                 {"net: problem: 10.77.0.9 does not answer the probe (UDP port 53550, 5 s)",
                  "net: problem: 10.77.0.9 answers nothing: wrong address, the scanner is off, or not on this "
                  "network; check the scanner's address on its panel and that it is switched on"}}),
    [](const testing::TestParamInfo<NetCause> &info) { return std::string(info.param.name); });

class DoctorFolders : public WithScratchDir<> {
protected:
    DoctorFolders() : WithScratchDir("vkscan_doctor") {}
    void write(const std::string &name, const std::string &text)
    {
        std::filesystem::create_directories(std::filesystem::path(file(name)).parent_path());
        std::ofstream(file(name)) << text;
    }
};

// Without an ADDRESS the network check takes the net lines of the
// vkref.conf the back-end reads.
TEST_F(DoctorFolders, NetChecksTheAddressesOfVkrefConf)
{
    write("conf/vkref.conf", "# a scanner discovery cannot reach\nnet 10.77.0.3\n");
    RunOptions opts;
    opts.timeout_ms = 60000;
    opts.env = {"SANE_CONFIG_DIR=" + file("conf")};
    const RunResult r = run(under_net_sim({"--scanners", "2"}, {"doctor", "--net"}), opts);
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_TRUE(has_line(r.out, "net: ok: scanner at 10.77.0.3: found by discovery, connects, answers status"))
        << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("10.77.0.2:")) << "only the listed address is checked\n" << r.out;
}

// SANE reads the dll.d of the first folder that has one and the dll.conf
// of the first that has one; vkref.conf is the first folder's that holds one.
TEST_F(DoctorFolders, SaneConfigFolderWithoutAndWithVkref)
{
    write("without/dll.conf", "net\n");
    write("with/dll.d/vkref", "vkref\n");
    write("with/vkref.conf", "transports net\nnet 192.0.2.20\n");
    RunOptions opts;
    opts.timeout_ms = 30000;
    opts.env = {"SANE_CONFIG_DIR=" + file("without"), "LD_LIBRARY_PATH=" BACKEND_DIR};
    RunResult r = run(under_net_sim({}, {"doctor", "--sane"}), opts);
    EXPECT_EQ(4, r.exit_code) << "no scanner is reached by a SANE check alone\n" << r.err;
    EXPECT_TRUE(has_line(r.out, "sane: note: config folder " + file("without") + ": no dll.d, dll.conf lists net (read)"))
        << r.out;
    EXPECT_TRUE(has_line(r.out, "sane: problem: SANE's dll back-end does not load vkref: no dll.conf or dll.d file "
                                "it reads names it; add a line \"vkref\" to " + file("without") +
                                "/dll.conf (or a file " + file("without") + "/dll.d/vkref holding it)"))
        << r.out;
    EXPECT_TRUE(has_line(r.out, "sane: note: no vkref.conf in the folders the back-end reads (those of "
                                "SANE_CONFIG_DIR, then " VKREF_CONF_DEFAULT " after a trailing colon or when unset): both "
                                "transports, discovery only"))
        << r.out;

    opts.env[0] = "SANE_CONFIG_DIR=" + file("without") + ":" + file("with");
    r = run(under_net_sim({}, {"doctor", "--sane"}), opts);
    EXPECT_EQ(4, r.exit_code) << r.err;
    EXPECT_TRUE(has_line(r.out, "sane: ok: SANE's dll back-end loads vkref (named in " + file("with") +
                                    "/dll.d/vkref)"))
        << r.out;
    EXPECT_TRUE(has_line(r.out, "sane: ok: libsane-vkref.so.1 is in " BACKEND_DIR " (LD_LIBRARY_PATH)")) << r.out;
    EXPECT_TRUE(has_line(r.out, "sane: note: the back-end reads " + file("with") +
                                    "/vkref.conf: transports net, net 192.0.2.20"))
        << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("net: ")) << "--sane runs no network check\n" << r.out;
}

TEST(DoctorUsb, SimulatedScannerOpens)
{
    const RunResult r = run_for(under_usb_sim({}, {"doctor", "--usb"}), 60000);
    EXPECT_EQ(0, r.exit_code) << r.out << r.err;
    for (const std::string line : {
             "usb: ok: usb:2 (bus 1) interface 0: free (claimed and released again)",
             "usb: ok: usb:2 (bus 1): serial string \"SN0001\"",
             "usb: ok: usb:2: the library opens it (Open_device) and closes it again",
         })
        EXPECT_TRUE(has_line(r.out, line)) << "want: " << line << "\ngot:\n" << r.out;
    // umockdev's node: its owner and mode are the test user's, whatever they are.
    EXPECT_NE(std::string::npos, r.out.find("usb: ok: usb:2 (bus 1) node /dev/bus/usb/001/002 (")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("net: ")) << r.out;
}

// An interface the device lacks: the claim's answer is named.
TEST(DoctorUsb, InterfaceTheDeviceLacks)
{
    const RunResult r = run_for(under_usb_sim({}, {"doctor", "--usb", "--interface", "3"}), 60000);
    EXPECT_EQ(4, r.exit_code) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "usb: problem: usb:2 (bus 1) interface 3: the device has no such interface; name "
                                "another with --interface N"))
        << r.out;
    EXPECT_TRUE(has_line(r.out, "usb: problem: usb:2: the library cannot open it (Open_device); see the lines "
                                "above; vkscan --log doctor --usb shows the library's reason"))
        << r.out;
}

// A stop signal ends the run once the library call it is in returns.
TEST(DoctorCancel, SigintDuringTheProbe)
{
    RunOptions opts;
    opts.timeout_ms = 30000;
    opts.interrupt_when = [](const std::string &err) { return err.find("vksim: ") != std::string::npos; };
    opts.interrupt_delay_ms = 1500; // after discovery's 0.9 s, inside the probe's 5 s
    const RunResult r = run({kVksim, "net", "--", kVkscan, "doctor", "--net", "10.77.0.9"}, opts);
    EXPECT_EQ(130, r.exit_code) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("vkscan: doctor cancelled\n")) << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("10.77.0.9")) << "no finding of the cancelled check\n" << r.out;
}

TEST(DoctorCli, OperandsAndOptions)
{
    // Refused before any check; inside vksim's namespace all the same, so
    // that a doctor that ran its checks could reach no real network.
    RunResult r = run_for(under_net_sim({}, {"doctor", "net:10.77.0.2"}), 10000);
    EXPECT_EQ(2, r.exit_code);
    EXPECT_NE(std::string::npos, r.err.find("(see vkscan doctor --help)")) << r.err;
    r = run_for(under_net_sim({}, {"doctor", "--usb", "10.77.0.2"}), 10000);
    EXPECT_EQ(2, r.exit_code);
    EXPECT_EQ("vkscan: an ADDRESS needs the network check: drop --usb and --sane, or add --net (see vkscan doctor "
              "--help)\n",
              r.err);
    r = run_for(under_net_sim({}, {"doctor", "--lib", "/nonexistent.so"}), 10000);
    EXPECT_EQ(2, r.exit_code);
    EXPECT_EQ("vkscan: --lib names one library: add --net or --usb (see vkscan doctor --help)\n", r.err);
    r = run_for(under_net_sim({}, {"doctor", "--help"}), 10000);
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ(0u, r.out.find("usage: vkscan [options] doctor [ADDRESS...] [--net] [--usb] [--sane]\n")) << r.out;
}

} // namespace
