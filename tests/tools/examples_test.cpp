// The example hosts in examples/ against the simulated scanners: each one
// builds from the public header alone and runs the host's call order.
#include <gtest/gtest.h>

#include "tests/tools/run_tool.h"
#include "tests/tools/tool_paths.h"

using namespace tooltest;

TEST(Examples, NetHostListsAndAsksTheFirstScanner)
{
    const RunResult r = run_for({kVksim, "net", "--quiet", "--scanners", "2", "--model", "QM F410TKB", "--high-error",
                                 "4", "--", NET_HOST},
                                30000);
    ASSERT_EQ(0, r.exit_code) << r.out << r.err;
    EXPECT_EQ("2 scanners found\n"
              "  QM_F410TKB-IP-10.77.0.2  QM F410TKB  10.77.0.2\n"
              "  QM_F410TKB-IP-10.77.0.3  QM F410TKB  10.77.0.3\n"
              "status of 10.77.0.2: model \"QM F410TKB\", high error 0x04 (scanner error)\n",
              r.out);
}

TEST(Examples, UsbHostListsAndAsksTheScanner)
{
    const RunResult r = run_for({kVksim, "usb", "--quiet", "--model", "QM F411TK", "--", USB_HOST}, 30000);
    ASSERT_EQ(0, r.exit_code) << r.out << r.err;
    EXPECT_EQ("1 scanner found\n"
              "  QM_F411TK-USB No 1  QM F411TK  usb:2\n"
              "status of usb:2: model \"QM F411TK\", high error 0x00\n",
              r.out);
}
