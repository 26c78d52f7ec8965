// getIpType: address-family numbers of numeric texts, 0 for anything else.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "net/velkor_net.h"

namespace {

// One table drives getIpType: host names must give 0 rather than be resolved, a trailing blank
// spoils an otherwise valid address, and a null pointer is accepted as input and gives 0 too.
TEST(AddressFamily, NumericTextsOnly)
{
    const struct {
        const char *text;
        int family;
    } cases[] = {
        {"192.168.1.20", AF_INET}, {"10.0.0.7", AF_INET},     {"::1", AF_INET6},
        {"fe80::1", AF_INET6},     {"2001:db8::42", AF_INET6}, {"localhost", 0},
        {"scanner.invalid", 0},    {"10.0.0.7 ", 0},          {"", 0},
        {nullptr, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(getIpType(c.text), c.family) << (c.text ? c.text : "(null)");
}

} // namespace
