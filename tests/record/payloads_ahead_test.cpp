// The network payloads a replay reads ahead of their turn: each take gives
// the exchange's own bytes whatever the order of asking, what waits stays
// within the bound, and no order of asking (nor a payload nobody takes)
// holds a taker or the end for ever.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "record/replay/payloads_ahead.h"
#include "record/session/session.h"

namespace {

using vk::replay::PayloadsAhead;
using vk::session::Bytes;
using vk::session::Exchange;
using vk::session::Kind;
using vk::session::Session;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayload = 1000;

// Exchange i (of `kinds`) has payload_size kPayload, left in the "file",
// each byte its index: the file's reading below makes them.
Session session_of(const std::vector<Kind> &kinds, int connections = 1)
{
    Session s;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        Exchange e;
        e.kind = kinds[i];
        e.channel = 1 + static_cast<int>(i) % connections;
        e.line = static_cast<int>(i) + 2;
        e.payload_size = kPayload;
        e.payload_at = i * 2 * kPayload;
        s.exchanges.push_back(e);
    }
    return s;
}

Bytes expected(std::size_t i) { return Bytes(kPayload, static_cast<std::uint8_t>(i)); }

// The session file as the read-ahead sees it: counts its reads, and notes
// the most bytes held while it read.
struct File {
    const Session *s = nullptr;
    PayloadsAhead *ahead = nullptr;
    std::atomic<int> reads{0};
    std::atomic<std::size_t> most_held{0};
    std::atomic<int> reused{0}; // reads handed a buffer with room already

    vk::replay::PayloadInto reader()
    {
        return [this](const Exchange &e, Bytes *out) {
            ++reads;
            if (out->capacity() >= kPayload)
                ++reused;
            if (ahead) {
                const std::size_t held = ahead->held_bytes();
                std::size_t seen = most_held.load();
                while (held > seen && !most_held.compare_exchange_weak(seen, held)) {
                }
            }
            const std::size_t i = static_cast<std::size_t>(&e - s->exchanges.data());
            out->assign(kPayload, static_cast<std::uint8_t>(i));
        };
    }
};

std::vector<std::size_t> indexes(std::size_t n)
{
    std::vector<std::size_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = i;
    return v;
}

TEST(PayloadsAhead, EveryOrderOfTakingGivesEachExchangeItsOwnBytesWithinTheBound)
{
    constexpr std::size_t kCount = 40;
    struct Case {
        const char *name;
        std::size_t bound;
        std::vector<std::size_t> order;
    };
    std::vector<std::size_t> reversed = indexes(kCount);
    std::reverse(reversed.begin(), reversed.end());
    std::vector<std::size_t> evens_first;
    for (std::size_t i = 0; i < kCount; i += 2)
        evens_first.push_back(i);
    for (std::size_t i = 1; i < kCount; i += 2)
        evens_first.push_back(i);
    const Case cases[] = {
        {"in the file's order, room for all", 64 * kPayload, indexes(kCount)},
        {"in the file's order, room for four", 4 * kPayload, indexes(kCount)},
        {"in the file's order, room for none", 0, indexes(kCount)},
        {"last first, room for four", 4 * kPayload, reversed},
        // Two connections, one played before the other.
        {"one connection, then the other", 4 * kPayload, evens_first},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Session s = session_of(std::vector<Kind>(kCount, Kind::TcpIn), 2);
        File file;
        file.s = &s;
        PayloadsAhead ahead(s, file.reader(), c.bound);
        file.ahead = &ahead;
        ahead.start();
        for (std::size_t i : c.order) {
            Bytes b;
            ahead.append_to(s.exchanges[i], &b);
            ASSERT_EQ(b, expected(i)) << "exchange " << i;
        }
        // Every payload read once, by the reader or at once.
        EXPECT_EQ(static_cast<int>(kCount), file.reads.load());
        EXPECT_LE(file.most_held.load(), c.bound + kPayload);
        EXPECT_EQ(ahead.held_bytes(), 0u);
    }
}

TEST(PayloadsAhead, KindsNotReadAheadAndForeignExchangesAreReadAtOnce)
{
    const Session s = session_of({Kind::UdpIn, Kind::TcpIn, Kind::UsbBulkIn});
    File file;
    file.s = &s;
    PayloadsAhead ahead(s, file.reader(), 1 << 20);
    // Not started: every take reads at once, and adds the bytes; the
    // buffer read into is the one the next read fills.
    for (std::size_t i = 0; i < s.exchanges.size(); ++i) {
        Bytes b = {7};
        ahead.append_to(s.exchanges[i], &b);
        Bytes want = expected(i);
        want.insert(want.begin(), 7);
        EXPECT_EQ(b, want);
    }
    EXPECT_EQ(file.reused.load(), 2);
    Exchange kept;
    kept.kind = Kind::TcpIn;
    kept.bytes = {1, 2, 3};
    const Session empty;
    PayloadsAhead none(empty, [](const Exchange &e, Bytes *out) { *out = e.bytes; }, 1 << 20);
    none.start();
    EXPECT_EQ(none.take(kept), kept.bytes);
}

TEST(PayloadsAhead, PayloadsNobodyTakesHoldNeitherATakerNorTheEnd)
{
    // Connection 1's payloads fill the bound and are never taken (the
    // program never opened it); connection 2's are taken all the same.
    constexpr std::size_t kCount = 24;
    const Session s = session_of(std::vector<Kind>(kCount, Kind::TcpIn), 2);
    File file;
    file.s = &s;
    const auto started = Clock::now();
    {
        PayloadsAhead ahead(s, file.reader(), 3 * kPayload);
        file.ahead = &ahead;
        ahead.start();
        for (std::size_t i = 1; i < kCount; i += 2) {
            Bytes b;
            ahead.append_to(s.exchanges[i], &b);
            ASSERT_EQ(b, expected(i)) << "exchange " << i;
        }
        EXPECT_LE(ahead.held_bytes(), 4 * kPayload);
        // Forgotten, the reader goes on to the end of the file.
        for (std::size_t i = 0; i < kCount; i += 2)
            ahead.forget(s.exchanges[i]);
        EXPECT_EQ(ahead.held_bytes(), 0u);
        // Going away with the reader held or not.
    }
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
}

TEST(PayloadsAhead, TakersOnSeveralThreadsAtOnceEachGetTheirOwn)
{
    // Four connections played at once, as the scanners' threads play them.
    constexpr int kConnections = 4;
    constexpr std::size_t kCount = 400;
    const Session s = session_of(std::vector<Kind>(kCount, Kind::TcpIn), kConnections);
    File file;
    file.s = &s;
    PayloadsAhead ahead(s, file.reader(), 8 * kPayload);
    file.ahead = &ahead;
    ahead.start();
    std::atomic<int> wrong{0};
    std::vector<std::thread> players;
    for (int c = 0; c < kConnections; ++c)
        players.emplace_back([&, c] {
            for (std::size_t i = static_cast<std::size_t>(c); i < kCount; i += kConnections) {
                const Bytes b = i % 2 ? ahead.take(s.exchanges[i]) : [&] {
                    Bytes a;
                    ahead.append_to(s.exchanges[i], &a);
                    return a;
                }();
                if (b != expected(i))
                    ++wrong;
            }
        });
    for (std::thread &t : players)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(static_cast<int>(kCount), file.reads.load()) << "a payload was read twice";
    EXPECT_LE(file.most_held.load(), 9 * kPayload);
}

} // namespace
