// Judging the probe's answer by its sender: plain function, no sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

#include "net/probe_answer.h"

namespace {

using vk::net::ProbeAnswer;

sockaddr_storage v4(const char *text, std::uint16_t port)
{
    sockaddr_storage s{};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin_addr);
    std::memcpy(&s, &a, sizeof a);
    return s;
}

TEST(ProbeAnswer, OnlyTheProbedAddressReachesTheCallback)
{
    in_addr probed{};
    inet_pton(AF_INET, "10.0.0.7", &probed);
    sockaddr_storage six{};
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    std::memcpy(&six, &a6, sizeof a6);

    const struct {
        const char *name;
        ssize_t received;
        sockaddr_storage sender;
        socklen_t size;
        ProbeAnswer want;
    } cases[] = {
        {"probed address", 8, v4("10.0.0.7", 53550), sizeof(sockaddr_in), ProbeAnswer::ForCallback},
        {"other port of the probed address", 3, v4("10.0.0.7", 40000), sizeof(sockaddr_in), ProbeAnswer::ForCallback},
        {"empty from the probed address", 0, v4("10.0.0.7", 53550), sizeof(sockaddr_in), ProbeAnswer::Empty},
        {"neighbour", 8, v4("10.0.0.8", 53550), sizeof(sockaddr_in), ProbeAnswer::Foreign},
        {"empty from a neighbour", 0, v4("10.0.0.8", 53550), sizeof(sockaddr_in), ProbeAnswer::Foreign},
        {"truncated sender address", 8, v4("10.0.0.7", 53550), 4, ProbeAnswer::Foreign},
        {"IPv6 sender", 8, six, sizeof(sockaddr_in6), ProbeAnswer::Foreign},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vk::net::judge_probe_answer(c.received, reinterpret_cast<const sockaddr *>(&c.sender), c.size,
                                              probed.s_addr),
                  c.want)
            << c.name;
    EXPECT_EQ(vk::net::judge_probe_answer(8, nullptr, 0, probed.s_addr), ProbeAnswer::Foreign);
}

} // namespace
