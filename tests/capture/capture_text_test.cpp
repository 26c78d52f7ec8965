// The session text an import writes: the large-block writer gives exactly
// the text format_exchange() gives, whatever the block boundaries cut
// through. (The hex encoder itself is checked in tests/record/hex_text_test.cpp.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record/capture/session_text_writer.h"
#include "record/session/session.h"

using vk::session::Exchange;
using vk::session::Kind;

namespace {

std::vector<std::uint8_t> every_byte_value(std::size_t n)
{
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 151 + 7);
    return b;
}

// One exchange of every kind, with a payload long enough to be written in
// place (and one too short to be); kinds whose line shows no payload get
// one too, which must stay out of their line.
std::vector<Exchange> every_kind(std::size_t payload)
{
    std::vector<Exchange> out;
    for (int k = static_cast<int>(Kind::UdpOut); k <= static_cast<int>(Kind::UsbBulkIn); ++k) {
        Exchange e;
        e.kind = static_cast<Kind>(k);
        e.channel = k + 1;
        e.peer = 0x02004d0a;
        e.peer_port = vk::session::kScannerPort;
        e.device = "001/004";
        e.number = 0x81;
        e.length = 65536;
        e.count = static_cast<int>(payload);
        e.request_type = 0xc0;
        e.request = 0x71;
        e.setup_length = 80;
        e.text = "VK 1";
        e.pause_ms = k % 2 ? 120 : 0;
        e.bytes = every_byte_value(payload + static_cast<std::size_t>(k));
        out.push_back(std::move(e));
    }
    return out;
}

TEST(SessionTextWriter, GivesFormatExchangeLinesWhateverTheBlockSize)
{
    std::vector<Exchange> exchanges = every_kind(3000);
    for (auto &e : every_kind(10))
        exchanges.push_back(std::move(e));
    Exchange empty;
    empty.kind = Kind::TcpIn;
    empty.channel = 3;
    exchanges.push_back(empty);
    std::string expected = "vksession 2\n";
    for (const auto &e : exchanges)
        expected += vk::session::format_exchange(e) + "\n";
    expected += "end 3\n";

    for (std::size_t block : {2u, 7u, 1000u, 4096u, 1u << 20}) {
        std::string got;
        std::size_t largest = 0;
        vk::capture::SessionTextWriter writer(
            [&](const char *data, std::size_t len) {
                got.append(data, len);
                largest = std::max(largest, len);
            },
            block);
        writer.text("vksession 2\n");
        for (const auto &e : exchanges)
            writer.exchange(e);
        writer.text("end 3\n");
        EXPECT_LT(got.size(), expected.size()) << "nothing may reach the sink before a block is full";
        writer.flush();
        EXPECT_EQ(got, expected) << "block size " << block;
        EXPECT_LE(largest, block);
    }
}

} // namespace
