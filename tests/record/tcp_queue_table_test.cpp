// The kernel's TCP table as replay reads it: the receive queue of one
// connection, found by both its ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "sim/net/tcp_queue_table.h"

using vk::netsim::tcp_receive_queue;

namespace {

std::uint32_t ip(const char *text)
{
    in_addr a{};
    EXPECT_EQ(1, inet_pton(AF_INET, text, &a)) << text;
    return a.s_addr;
}

// 10.77.0.1:41000 -> 10.77.0.2:53550 with 0x3d4 bytes unread; a listener
// and the same host port to another scanner beside it.
const char *const kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000:D12E 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 9219 1\n"
    "   1: 01004D0A:A028 03004D0A:D12E 01 00000000:00000010 00:00000000 00000000     0        0 9220 1\n"
    "   2: 01004D0A:A028 02004D0A:D12E 01 00000000:000003D4 00:00000000 00000000     0        0 9221 1\n";

} // namespace

TEST(TcpQueueTable, FindsTheConnectionByBothEnds)
{
    struct Case {
        const char *name;
        std::string table;
        const char *remote;
        std::uint16_t local_port;
        bool found;
        std::size_t queued;
    };
    const std::string head_only = std::string(kTable).substr(0, std::string(kTable).find('\n') + 1);
    const Case cases[] = {
        {"the connection", kTable, "10.77.0.2", 41000, true, 0x3d4},
        {"the other scanner", kTable, "10.77.0.3", 41000, true, 0x10},
        {"another host port", kTable, "10.77.0.2", 41001, false, 0},
        {"header only", head_only, "10.77.0.2", 41000, false, 0},
        {"no line end", std::string(kTable).substr(0, std::string(kTable).size() - 1), "10.77.0.2", 41000, true, 0x3d4},
        {"broken queue", "   2: 01004D0A:A028 02004D0A:D12E 01 00000000:00zz03D4 00:0\n", "10.77.0.2", 41000, false, 0},
        {"empty", "", "10.77.0.2", 41000, false, 0},
    };
    for (const Case &c : cases) {
        std::size_t queued = 0;
        EXPECT_EQ(c.found, tcp_receive_queue(c.table, ip("10.77.0.1"), c.local_port, ip(c.remote), 53550, &queued))
            << c.name;
        if (c.found) {
            EXPECT_EQ(c.queued, queued) << c.name;
        }
    }
}
