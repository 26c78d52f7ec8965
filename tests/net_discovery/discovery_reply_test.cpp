// Judging discovery replies and filling list entries: plain functions, no
// sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Common/macro.h"
#include "net/discovery_reply.h"

namespace {

using vk::net::ReplyVerdict;

// Feeds datagrams and device lists built in memory to the functions that judge a reply and write
// its list entry. ReplyVerdictTest varies the datagram, sender and netmask against an empty list;
// ReplyListTest keeps a good datagram and varies the list. The DiscoveryEntry tests then check the
// entry's texts, its numeric address and which bytes stay untouched. ip supplies the addresses in
// network byte order, the form that the tested functions take.
std::uint32_t ip(const char *text)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

// An 80-byte reply carrying `model` at byte 16 and `flag` at byte 4.
std::vector<unsigned char> reply_bytes(const std::string &model, unsigned char flag = 0x20, std::size_t size = 80)
{
    std::vector<unsigned char> bytes(size, 0);
    std::memcpy(bytes.data(), "NETC", std::min<std::size_t>(4, size));
    if (size > 4)
        bytes[4] = flag;
    // The size may cut the reply anywhere: with 24 only 8 bytes of name fit after offset 16, so
    // "QM F410TKJv" becomes "QM F410T" with no terminator.
    for (std::size_t i = 0; i < model.size() && 16 + i < size; ++i)
        bytes[16 + i] = static_cast<unsigned char>(model[i]);
    return bytes;
}

std::unique_ptr<Devices> empty_list()
{
    auto list = std::make_unique<Devices>();
    std::memset(list.get(), 0, sizeof *list);
    return list;
}

// Leaves nDeviceCount alone; the caller sets it, which lets a case place an entry beyond the
// count.
void put_entry(Devices &list, int index, int type, const char *address)
{
    list.arrDevice[index].nDeviceType = type;
    std::snprintf(list.arrDevice[index].szIPAddress, sizeof list.arrDevice[index].szIPAddress, "%s", address);
}

struct VerdictCase {
    const char *name;
    std::vector<unsigned char> datagram;
    const char *sender;
    const char *netmask;
    ReplyVerdict verdict;
    const char *model_name; // expected for Accepted
};

// GoogleTest finds PrintTo by argument-dependent lookup and shows the case name instead of dumping
// the bytes of the struct.
void PrintTo(const VerdictCase &c, std::ostream *os) { *os << c.name; }

class ReplyVerdictTest : public testing::TestWithParam<VerdictCase> {};

TEST_P(ReplyVerdictTest, JudgesOneDatagramOnAnEmptyList)
{
    const VerdictCase &c = GetParam();
    auto list = empty_list();
    const auto reply = vk::net::judge_discovery_reply(c.datagram.data(), c.datagram.size(), ip(c.sender),
                                                      ip("10.0.0.1"), ip(c.netmask), *list);
    EXPECT_EQ(reply.verdict, c.verdict);
    if (c.verdict == ReplyVerdict::Accepted) {
        EXPECT_STREQ(reply.model_name, c.model_name);
        EXPECT_STREQ(reply.address_text, c.sender);
    }
}

// The name is copied without a bounds check, so name_at plus its length must not exceed size: 501
// + 9 = 510 fits into 512.
std::vector<unsigned char> long_text_reply(std::size_t size, std::size_t name_at, const char *name)
{
    // No zero byte anywhere after the header: the text runs to the end of
    // what was received.
    std::vector<unsigned char> bytes(size, 'x');
    std::memcpy(bytes.data(), "NETC", 4);
    bytes[4] = 0x20;
    std::memcpy(bytes.data() + name_at, name, std::strlen(name));
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyVerdictTest,
    testing::Values(
        VerdictCase{"Supported", reply_bytes("QM F410TKJv"), "10.0.0.7", "255.255.255.0", ReplyVerdict::Accepted,
                    "QM F410TKJv"},
        VerdictCase{"NameInsideLongerText", reply_bytes("Velkor QM F411TK-2 rev B"), "10.0.0.7", "255.255.255.0",
                    ReplyVerdict::Accepted, "QM F411TK"},
        VerdictCase{"FirstRowInTableOrderWins", reply_bytes("QM F411TK / QM F410TKJv"), "10.0.0.7",
                    "255.255.255.0", ReplyVerdict::Accepted, "QM F410TKJv"},
        VerdictCase{"OtherLetterCase", reply_bytes("qm f410tkjv"), "10.0.0.7", "255.255.255.0",
                    ReplyVerdict::UnsupportedModel, nullptr},
        VerdictCase{"UnknownModel", reply_bytes("QM F999"), "10.0.0.7", "255.255.255.0",
                    ReplyVerdict::UnsupportedModel, nullptr},
        VerdictCase{"RequestFlag", reply_bytes("QM F410TKJv", 0x10), "10.0.0.7", "255.255.255.0",
                    ReplyVerdict::NotAReply, nullptr},
        VerdictCase{"FourBytes", reply_bytes("", 0x20, 4), "10.0.0.7", "255.255.255.0", ReplyVerdict::NotAReply,
                    nullptr},
        VerdictCase{"FiveBytesCarryTheFlag", reply_bytes("", 0x20, 5), "10.0.0.7", "255.255.255.0",
                    ReplyVerdict::UnsupportedModel, nullptr},
        VerdictCase{"NameCutByShortDatagram", reply_bytes("QM F410TKJv", 0x20, 24), "10.0.0.7", "255.255.255.0",
                    ReplyVerdict::UnsupportedModel, nullptr},
        VerdictCase{"NameAtEndOfUnterminated512", long_text_reply(512, 501, "QM F411TK"), "10.0.0.7",
                    "255.255.255.0", ReplyVerdict::Accepted, "QM F411TK"},
        VerdictCase{"NameBeyond512IsNotSeen", long_text_reply(600, 505, "QM F411TK"), "10.0.0.7",
                    "255.255.255.0", ReplyVerdict::UnsupportedModel, nullptr},
        VerdictCase{"OtherSubnet", reply_bytes("QM F410TKJv"), "10.0.1.7", "255.255.255.0", ReplyVerdict::OffSubnet,
                    nullptr},
        VerdictCase{"WiderNetmask", reply_bytes("QM F410TKJv"), "10.0.1.7", "255.255.0.0", ReplyVerdict::Accepted,
                    "QM F410TKJv"},
        VerdictCase{"NarrowNetmask", reply_bytes("QM F410TKJv"), "10.0.0.7", "255.255.255.252",
                    ReplyVerdict::OffSubnet, nullptr},
        VerdictCase{"OffSubnetNotAReply", reply_bytes("QM F410TKJv", 0x00), "192.0.2.9", "255.255.255.0",
                    ReplyVerdict::NotAReply, nullptr}),
    [](const testing::TestParamInfo<VerdictCase> &info) { return std::string(info.param.name); });

// The duplicate check and the room left, against lists the host passed in.
struct ListCase {
    const char *name;
    int count;
    int type_at_2;           // type of the entry at index 2
    const char *address_at_2; // its address text
    ReplyVerdict verdict;
};

void PrintTo(const ListCase &c, std::ostream *os) { *os << c.name; }

class ReplyListTest : public testing::TestWithParam<ListCase> {};

TEST_P(ReplyListTest, JudgesAgainstTheList)
{
    const ListCase &c = GetParam();
    auto list = empty_list();
    put_entry(*list, 0, IPV4, "10.0.0.8");
    put_entry(*list, 1, USB, "");
    put_entry(*list, 2, c.type_at_2, c.address_at_2);
    // The count decides which entries are looked at, whatever the array holds: 3 takes in index 2,
    // 2 leaves it out, and larger counts reach zeroed entries.
    list->nDeviceCount = c.count;
    const auto bytes = reply_bytes("QM F412TKJv");
    const auto reply =
        vk::net::judge_discovery_reply(bytes.data(), bytes.size(), ip("10.0.0.7"), ip("10.0.0.1"),
                                       ip("255.255.255.0"), *list);
    EXPECT_EQ(reply.verdict, c.verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyListTest,
    testing::Values(ListCase{"KnownIpv4Entry", 3, IPV4, "10.0.0.7", ReplyVerdict::AlreadyListed},
                    ListCase{"SameTextOtherType", 3, USB, "10.0.0.7", ReplyVerdict::Accepted},
                    ListCase{"OtherAddress", 3, IPV4, "10.0.0.70", ReplyVerdict::Accepted},
                    ListCase{"EntryPastTheCountIgnored", 2, IPV4, "10.0.0.7", ReplyVerdict::Accepted},
                    ListCase{"LastFreePlace", 255, IPV4, "10.0.0.9", ReplyVerdict::Accepted},
                    ListCase{"Full", 256, IPV4, "10.0.0.9", ReplyVerdict::ListFull},
                    ListCase{"KnownInFullList", 256, IPV4, "10.0.0.7", ReplyVerdict::AlreadyListed},
                    ListCase{"CountAboveCapacity", 1000, IPV4, "10.0.0.7", ReplyVerdict::AlreadyListed},
                    ListCase{"NegativeCount", -1, IPV4, "10.0.0.9", ReplyVerdict::ListFull}),
    [](const testing::TestParamInfo<ListCase> &info) { return std::string(info.param.name); });

TEST(DiscoveryEntry, FillsEveryFieldAndKeepsTheBytesAfterEachText)
{
    DeviceDesc entry;
    std::memset(&entry, 0xAA, sizeof entry);
    vk::net::fill_discovery_entry(entry, ip("10.0.0.7"), "10.0.0.7", "QM F410TKJv");

    EXPECT_EQ(entry.nDeviceType, IPV4);
    EXPECT_STREQ(entry.szModelName, "QM F410TKJv");
    EXPECT_STREQ(entry.szIPAddress, "10.0.0.7");
    EXPECT_STREQ(entry.szDeviceName, "QM_F410TKJv-IP-10.0.0.7");
    const unsigned char id[4] = {10, 0, 0, 7};
    EXPECT_EQ(std::memcmp(&entry.dwID, id, 4), 0);
    // The address takes 8 characters and its terminator, so byte 9 is the first one left alone.
    // The device name has 11 + 4 + 8 = 23 characters, terminator at 23, so there it is byte 24.
    EXPECT_EQ(static_cast<unsigned char>(entry.szIPAddress[9]), 0xAA);
    EXPECT_EQ(static_cast<unsigned char>(entry.szDeviceName[24]), 0xAA);
}

TEST(DiscoveryEntry, LongestAddressAndName)
{
    DeviceDesc entry;
    std::memset(&entry, 0, sizeof entry);
    vk::net::fill_discovery_entry(entry, ip("255.255.255.254"), "255.255.255.254", "QM F412TKJv");
    // An IPv4 text has at most 15 characters: 11 + 4 + 15 = 30, so the device name needs 31 bytes
    // with its terminator.
    EXPECT_STREQ(entry.szDeviceName, "QM_F412TKJv-IP-255.255.255.254");
    EXPECT_STREQ(entry.szIPAddress, "255.255.255.254");
}

TEST(DiscoveryEntry, DottedTextOfNetworkOrderValue)
{
    const struct {
        const char *text;
    } cases[] = {{"0.0.0.0"}, {"10.0.0.7"}, {"192.168.1.20"}, {"255.255.255.255"}, {"1.2.3.4"}};
    for (const auto &c : cases) {
        char text[vk::net::kIpv4TextSize];
        // ip parses the text and format_ipv4 writes it back, so a wrong byte order would show as
        // reversed octets.
        vk::net::format_ipv4(ip(c.text), text);
        EXPECT_STREQ(text, c.text);
    }
}

} // namespace
