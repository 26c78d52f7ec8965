// The judgements of vkscan doctor as plain functions: which interfaces
// discovery uses, what a combination of answers from one address means,
// who may open a USB node, what libusb's answers say, and what SANE's
// dll back-end reads. The causes the simulators cannot make (a bound
// kernel driver, a node this user may not open while the tests run as
// root, an interface another process holds) are tested here.
#include <gtest/gtest.h>

#include <libusb-1.0/libusb.h>
#include <net/if.h>

#include <cerrno>
#include <set>

#include "Common/internal/ipv4_text.h"
#include "tools/vkscan/doctor/net_judge.h"
#include "tools/vkscan/doctor/sane_judge.h"
#include "tools/vkscan/doctor/usb_judge.h"

using namespace vk::vkscan::doctor;

namespace {

std::uint32_t ip(const char *text)
{
    std::uint32_t address = 0;
    EXPECT_TRUE(vk::parse_ipv4(text, &address)) << text;
    return address;
}

std::string line(const Finding &f)
{
    return finding_line(f);
}

} // namespace

TEST(DoctorNetJudge, InterfacesDiscoveryUsesAndSkips)
{
    const unsigned up = IFF_UP | IFF_RUNNING | IFF_BROADCAST;
    struct Case {
        InterfaceFacts facts;
        InterfaceUse use;
        std::string line;
    } cases[] = {
        {{"eth0", up, ip("192.168.1.5"), ip("255.255.255.0")}, InterfaceUse::Used,
         "net: ok: interface eth0 192.168.1.5/24: discovery broadcasts on it"},
        // The library skips "lo" by its name only.
        {{"lo", IFF_UP | IFF_LOOPBACK, ip("127.0.0.1"), ip("255.0.0.0")}, InterfaceUse::SkippedLoopback,
         "net: note: interface lo 127.0.0.1/8: discovery skips it (loopback)"},
        {{"eth1", IFF_BROADCAST, ip("10.0.0.5"), ip("255.255.0.0")}, InterfaceUse::UsedButDown,
         "net: problem: interface eth1 10.0.0.5/16 is down: discovery's broadcast from it reaches no scanner; bring "
         "the link up (ip link set eth1 up) or connect its cable"},
        {{"eth2", IFF_UP | IFF_BROADCAST, ip("10.0.0.6"), ip("255.255.0.0")}, InterfaceUse::UsedButDown, ""},
        {{"tun0", IFF_UP | IFF_RUNNING | IFF_POINTOPOINT, ip("10.8.0.2"), ip("255.255.255.255")},
         InterfaceUse::UsedNoBroadcast,
         "net: note: interface tun0 10.8.0.2/32 has no IPv4 broadcast address: discovery's broadcast reaches no "
         "scanner behind it; name such a scanner: vkscan doctor A.B.C.D, or a \"net A.B.C.D\" line in vkref.conf"},
        {{"wlan0", up, std::nullopt, 0}, InterfaceUse::SkippedNoIpv4,
         "net: note: interface wlan0: discovery skips it (no IPv4 address); give it an IPv4 address if the scanner "
         "is on that link"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.use, judge_interface(c.facts)) << c.facts.name;
        if (!c.line.empty()) {
            EXPECT_EQ(c.line, line(interface_finding(c.facts)));
        }
    }
}

TEST(DoctorNetJudge, SubnetHoldingAnAddress)
{
    const unsigned up = IFF_UP | IFF_RUNNING | IFF_BROADCAST;
    const std::vector<InterfaceFacts> interfaces = {
        {"lo", IFF_UP, ip("127.0.0.1"), ip("255.0.0.0")},
        {"vk0", up, ip("10.77.0.200"), ip("255.255.255.128")},
        {"eth0", up, ip("192.168.1.5"), ip("255.255.255.0")},
        {"wlan0", up, std::nullopt, 0},
    };
    EXPECT_EQ("", subnet_holding(interfaces, ip("10.77.0.2"))) << "10.77.0.0/25 is another subnet";
    EXPECT_EQ("vk0 10.77.0.200/25", subnet_holding(interfaces, ip("10.77.0.129")));
    EXPECT_EQ("eth0 192.168.1.5/24", subnet_holding(interfaces, ip("192.168.1.20")));
    EXPECT_EQ("", subnet_holding(interfaces, ip("127.0.0.5"))) << "discovery never uses lo";
}

TEST(DoctorNetJudge, ConnectErrorsAreNamed)
{
    EXPECT_EQ(ConnectAnswer::Connected, connect_answer(0, false));
    EXPECT_EQ(ConnectAnswer::Refused, connect_answer(ECONNREFUSED, false));
    EXPECT_EQ(ConnectAnswer::TimedOut, connect_answer(ETIMEDOUT, false));
    EXPECT_EQ(ConnectAnswer::TimedOut, connect_answer(EINPROGRESS, true));
    EXPECT_EQ(ConnectAnswer::Unreachable, connect_answer(EHOSTUNREACH, false));
    EXPECT_EQ(ConnectAnswer::Unreachable, connect_answer(ENETUNREACH, false));
    EXPECT_EQ(ConnectAnswer::Failed, connect_answer(EACCES, false));
}

// Each combination of answers names one cause (the last line).
TEST(DoctorNetJudge, CombinationsNameTheCause)
{
    using P = ProbeAnswer;
    using C = ConnectAnswer;
    struct Case {
        bool listed;
        P probe;
        C connect;
        bool status;
        std::string subnet_of;
        bool reached;
        std::string cause; // the start of the cause's line
    } cases[] = {
        {true, P::Answered, C::Connected, true, "vk0 10.77.0.1/24", true,
         "net: ok: scanner at 10.77.0.2: found by discovery, connects, answers status"},
        {false, P::Answered, C::Connected, true, "", true,
         "net: problem: scanner at 10.77.0.2 answers directly but not discovery's broadcast: it is on another "
         "subnet than every interface of this host; add the line \"net 10.77.0.2\" to vkref.conf"},
        {false, P::Answered, C::Connected, true, "vk0 10.77.0.1/24", true,
         "net: problem: scanner at 10.77.0.2 answers directly but not discovery's broadcast, although vk0 "
         "10.77.0.1/24 holds its subnet: broadcasts are filtered on the way"},
        {false, P::Silent, C::Connected, false, "vk0 10.77.0.1/24", false,
         "net: problem: 10.77.0.2 connects but answers no UDP: a firewall drops the scanner's replies from UDP port "
         "53550"},
        {false, P::Answered, C::Connected, false, "vk0 10.77.0.1/24", false,
         "net: problem: 10.77.0.2 connects and answers the probe, but its status replies do not come back"},
        {true, P::Answered, C::Refused, true, "vk0 10.77.0.1/24", false,
         "net: problem: 10.77.0.2: port closed: the host answers, but nothing takes TCP port 53550"},
        {true, P::Answered, C::TimedOut, true, "vk0 10.77.0.1/24", false,
         "net: problem: 10.77.0.2 answers UDP but its TCP port 53550 times out: a firewall drops it"},
        {false, P::Silent, C::TimedOut, false, "vk0 10.77.0.1/24", false,
         "net: problem: 10.77.0.2 answers nothing and TCP times out"},
        {false, P::Silent, C::Unreachable, false, "vk0 10.77.0.1/24", false,
         "net: problem: 10.77.0.2 answers nothing: wrong address, the scanner is off, or not on this network"},
        {false, P::CannotSend, C::Failed, false, "", false,
         "net: problem: 10.77.0.2 answers nothing: wrong address"},
    };
    for (const Case &c : cases) {
        AddressFacts f;
        f.ip = ip("10.77.0.2");
        f.listed = c.listed;
        f.probe = c.probe;
        f.connect = c.connect;
        f.connect_error = c.connect == C::Connected ? "" : "some reason";
        f.status = c.status;
        f.model = "QM F410TKJv";
        f.subnet_of = c.subnet_of;
        const Findings found = address_findings(f);
        ASSERT_EQ(4u, found.size());
        EXPECT_EQ(c.reached, address_reached(f)) << c.cause;
        EXPECT_EQ(0u, line(found.back()).rfind(c.cause, 0)) << line(found.back());
    }
}

TEST(DoctorUsbJudge, WhoMayOpenANode)
{
    const NodeFacts root_0664{"/dev/bus/usb/001/002", true, 0, 0, 0664, "root", "root"};
    const NodeFacts scanner_0660{"/dev/bus/usb/001/002", true, 0, 71, 0660, "root", "scanner"};
    const NodeFacts user_0600{"/dev/bus/usb/001/002", true, 1000, 1000, 0600, "ann", "ann"};
    struct Case {
        NodeFacts node;
        UserFacts user;
        bool allowed;
    } cases[] = {
        {root_0664, {0, {0}}, true},
        {root_0664, {1000, {1000, 24}}, false}, // others may only read
        {scanner_0660, {1000, {1000, 71}}, true},
        {scanner_0660, {1000, {1000}}, false},
        {user_0600, {1000, {1000}}, true},
        {user_0600, {1001, {1000}}, false}, // the group bits say nothing
        {{"/dev/bus/usb/001/002", true, 0, 0, 0666, "root", "root"}, {1000, {1000}}, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.allowed, node_allows(c.node, c.user)) << node_text(c.node) << " uid " << c.user.uid;
    EXPECT_EQ("/dev/bus/usb/001/002 (root:scanner, mode 0660)", node_text(scanner_0660));
    EXPECT_EQ("/dev/bus/usb/001/002 (0:71, mode 0660)",
              node_text({"/dev/bus/usb/001/002", true, 0, 71, 0660, "", ""}));
}

TEST(DoctorUsbJudge, PermissionFindingNamesTheRule)
{
    const NodeFacts root_0664{"/dev/bus/usb/001/002", true, 0, 0, 0664, "root", "root"};
    const NodeFacts scanner_0660{"/dev/bus/usb/001/002", true, 0, 71, 0660, "root", "scanner"};
    const UserFacts ann{1000, {1000}};
    const std::string dev = "usb:2 (bus 1)";
    EXPECT_EQ("usb: ok: usb:2 (bus 1) node /dev/bus/usb/001/002 (root:root, mode 0664): opens",
              line(open_finding(dev, 0, root_0664, {0, {0}}, std::nullopt, "/usr/lib/udev/rules.d")));
    EXPECT_EQ("usb: problem: usb:2 (bus 1) node /dev/bus/usb/001/002 (root:root, mode 0664): this user (uid 1000) "
              "may not open it; the udev rule 60-tevi-usb.rules (group scanner, mode 0660, uaccess) is in none of "
              "udev's folders; install it (cmake --install puts it in /usr/lib/udev/rules.d), then udevadm control "
              "--reload; udevadm trigger --subsystem-match=usb",
              line(open_finding(dev, LIBUSB_ERROR_ACCESS, root_0664, ann, std::nullopt, "/usr/lib/udev/rules.d")));
    EXPECT_NE(std::string::npos,
              line(open_finding(dev, LIBUSB_ERROR_ACCESS, root_0664, ann, std::nullopt, "/usr/local/lib/udev/rules.d"))
                  .find("copy it to /etc/udev/rules.d (this build installs it in /usr/local/lib/udev/rules.d, "
                        "which udev does not read)"));
    EXPECT_EQ("usb: problem: usb:2 (bus 1) node /dev/bus/usb/001/002 (root:scanner, mode 0660): this user (uid "
              "1000) may not open it; the rule in /etc/udev/rules.d applied, but this user is not in group "
              "scanner; usermod -aG scanner USER, then log in again",
              line(open_finding(dev, LIBUSB_ERROR_ACCESS, scanner_0660, ann, "/etc/udev/rules.d",
                                "/usr/lib/udev/rules.d")));
    EXPECT_NE(std::string::npos,
              line(open_finding(dev, LIBUSB_ERROR_ACCESS, root_0664, ann, "/etc/udev/rules.d", "/etc/udev/rules.d"))
                  .find("the rule is in /etc/udev/rules.d but did not apply to this node"));
    // Not a permission: the node allows this user, libusb failed otherwise.
    EXPECT_EQ("usb: problem: usb:2 (bus 1) node /dev/bus/usb/001/002 (root:root, mode 0664): does not open "
              "(LIBUSB_ERROR_NO_DEVICE); unplug the scanner and plug it in again",
              line(open_finding(dev, LIBUSB_ERROR_NO_DEVICE, root_0664, {0, {0}}, std::nullopt, "/etc")));
}

TEST(DoctorUsbJudge, RuleFolderIsTheFirstHoldingTheRule)
{
    const std::set<std::string> files = {"/run/udev/rules.d/60-tevi-usb.rules", "/lib/udev/rules.d/60-tevi-usb.rules"};
    const auto exists = [&](const std::string &p) { return files.count(p) != 0; };
    EXPECT_EQ("/run/udev/rules.d", rule_folder(udev_rule_folders(), exists).value_or("none"));
    EXPECT_FALSE(rule_folder(udev_rule_folders(), [](const std::string &) { return false; }));
}

TEST(DoctorUsbJudge, DriverClaimAndSerialAnswers)
{
    const std::string dev = "usb:2 (bus 1)";
    struct Case {
        Finding finding;
        std::string line;
    } cases[] = {
        {driver_finding(dev, 0, 0), "usb: ok: usb:2 (bus 1) interface 0: no kernel driver bound"},
        {driver_finding(dev, 0, 1),
         "usb: problem: usb:2 (bus 1) interface 0: a kernel driver is bound to it and keeps the library out; unbind "
         "it (echo the interface's name into its driver's unbind file in sysfs) or blacklist that driver module"},
        {driver_finding(dev, 1, LIBUSB_ERROR_NOT_SUPPORTED),
         "usb: note: usb:2 (bus 1) interface 1: cannot tell whether a kernel driver is bound "
         "(LIBUSB_ERROR_NOT_SUPPORTED)"},
        {claim_finding(dev, 0, 0), "usb: ok: usb:2 (bus 1) interface 0: free (claimed and released again)"},
        {claim_finding(dev, 0, LIBUSB_ERROR_BUSY),
         "usb: problem: usb:2 (bus 1) interface 0: busy: another program holds it; end the other program (a scan, "
         "a SANE front-end or daemon, a second vkscan) and try again"},
        {claim_finding(dev, 3, LIBUSB_ERROR_NOT_FOUND),
         "usb: problem: usb:2 (bus 1) interface 3: the device has no such interface; name another with "
         "--interface N"},
        {serial_finding(dev, true, 6, "SN0001"), "usb: ok: usb:2 (bus 1): serial string \"SN0001\""},
        {serial_finding(dev, true, LIBUSB_ERROR_PIPE, ""),
         "usb: problem: usb:2 (bus 1): the serial string does not read (LIBUSB_ERROR_PIPE); unplug the scanner and "
         "plug it in again: Open_device compares it with enumeration's"},
        {serial_finding(dev, false, 0, ""),
         "usb: note: usb:2 (bus 1): names no serial string (the library then matches an empty one)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.line, line(c.finding));
}

TEST(DoctorSaneJudge, FoldersInSanesOrder)
{
    using V = std::vector<std::string>;
    EXPECT_EQ((V{".", "/etc/sane.d"}), sane_config_folders(nullptr, "/etc/sane.d"));
    EXPECT_EQ((V{"/a"}), sane_config_folders("/a", "/etc/sane.d"));
    EXPECT_EQ((V{"/a", "/b"}), sane_config_folders("/a:/b", "/etc/sane.d"));
    EXPECT_EQ((V{"/a", ".", "/etc/sane.d"}), sane_config_folders("/a:", "/etc/sane.d"));
    EXPECT_EQ((V{"/a", "/b"}), sane_config_folders("/a::/b", "/etc/sane.d"));
    EXPECT_EQ((V{}), sane_config_folders("", "/etc/sane.d"));
}

TEST(DoctorSaneJudge, DllNamesAndTakenFiles)
{
    EXPECT_EQ((std::vector<std::string>{"net", "vkref", "pnm"}),
              dll_names("net\n# vkref\n  vkref   # ours\n\n\tpnm\n#\n"));
    EXPECT_TRUE(dll_d_file_taken("vkref"));
    EXPECT_FALSE(dll_d_file_taken(".vkref"));
    EXPECT_FALSE(dll_d_file_taken("vkref~"));
    EXPECT_TRUE(dll_d_file_taken("vkref.dpkg-new")) << "SANE 1.2.1 reads it";
    EXPECT_TRUE(dll_d_file_taken("vkref.rpmsave"));
}

// The dll.d of the first folder that has one and the dll.conf of the
// first folder that has one are read; later ones are not.
TEST(DoctorSaneJudge, WhichDllConfAndDllDAreRead)
{
    const SaneFolder only_net{"/a", true, {"net"}, false, {}};
    const SaneFolder with_vkref{"/b", true, {"vkref"}, false, {}};
    const SaneFolder dll_d_vkref{"/c", false, {}, true, {{"vkref", {"vkref"}}}};
    const SaneFolder dll_d_other{"/d", false, {}, true, {{"other", {"pnm"}}}};
    struct Case {
        std::vector<SaneFolder> folders;
        bool loads;
        std::string last;
    } cases[] = {
        {{only_net, with_vkref}, false,
         "sane: problem: SANE's dll back-end does not load vkref: no dll.conf or dll.d file it reads names it; add a "
         "line \"vkref\" to /a/dll.conf (or a file /a/dll.d/vkref holding it)"},
        {{with_vkref, only_net}, true, "sane: ok: SANE's dll back-end loads vkref (named in /b/dll.conf)"},
        {{only_net, dll_d_vkref}, true, "sane: ok: SANE's dll back-end loads vkref (named in /c/dll.d/vkref)"},
        {{dll_d_other, dll_d_vkref, only_net}, false,
         "sane: problem: SANE's dll back-end does not load vkref: no dll.conf or dll.d file it reads names it; add a "
         "line \"vkref\" to /a/dll.conf (or a file /d/dll.d/vkref holding it)"},
        {{}, false,
         "sane: problem: SANE_CONFIG_DIR names no folder: SANE's dll back-end loads nothing; set SANE_CONFIG_DIR to "
         "the folder of dll.conf, or unset it"},
    };
    for (const Case &c : cases) {
        bool loads = !c.loads;
        const Findings found = dll_findings(c.folders, &loads);
        EXPECT_EQ(c.loads, loads) << c.last;
        ASSERT_EQ(c.folders.size() + 1, found.size());
        EXPECT_EQ(c.last, line(found.back()));
    }
    bool loads = false;
    const Findings found = dll_findings({only_net, with_vkref}, &loads);
    EXPECT_EQ("sane: note: config folder /a: no dll.d, dll.conf lists net (read)", line(found[0]));
    EXPECT_EQ("sane: note: config folder /b: no dll.d, dll.conf lists vkref (not read: an earlier folder's dll.conf "
              "is)",
              line(found[1]));
}

TEST(DoctorSaneJudge, BackendFileOnTheLoadersPathFirst)
{
    const std::set<std::string> files = {"/build/backend/libsane-vkref.so.1", "/usr/lib/sane/libsane-vkref.so.1"};
    const auto exists = [&](const std::string &p) { return files.count(p) != 0; };
    EXPECT_EQ("sane: ok: libsane-vkref.so.1 is in /build/backend (LD_LIBRARY_PATH)",
              line(backend_file_finding("/x::/build/backend", "/usr/lib/sane", exists)));
    EXPECT_EQ("sane: ok: libsane-vkref.so.1 is in SANE's back-end folder /usr/lib/sane",
              line(backend_file_finding(nullptr, "/usr/lib/sane", exists)));
    EXPECT_EQ("sane: problem: libsane-vkref.so.1 is neither in SANE's back-end folder /opt/sane nor in a folder of "
              "LD_LIBRARY_PATH; install the back-end (cmake --install), or name its folder in LD_LIBRARY_PATH",
              line(backend_file_finding("/x", "/opt/sane", exists)));
}
