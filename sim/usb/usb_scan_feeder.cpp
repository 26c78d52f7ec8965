#include "sim/usb/usb_scan_feeder.h"

#include <algorithm>
#include <chrono>

#include "Common/internal/clock.h"

namespace vk::usbsim {
namespace {

constexpr std::size_t kChunk = 16 * 1024;     // one queued item
constexpr std::size_t kAhead = 2 * kChunk;    // queued and not yet read, at most
constexpr std::uint64_t kRefillMs = 2;        // while the host has not read the queue

} // namespace

UsbScanFeeder::UsbScanFeeder(Unit &unit, vk::simscan::SessionConfig config)
    : unit_(unit), session_(std::move(config))
{
    unit_.on_bulk_out([this](Unit &, const Bytes &b) { on_command(b); });
    thread_ = std::thread([this] { run(); });
}

void UsbScanFeeder::stop()
{
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void UsbScanFeeder::on_command(const Bytes &bytes)
{
    {
        std::lock_guard lock(mu_);
        session_.receive(bytes.data(), bytes.size(), vk::now_ms());
    }
    cv_.notify_all();
}

void UsbScanFeeder::run()
{
    std::uint32_t ended_seen = 0;
    Bytes chunk;
    std::unique_lock lock(mu_);
    while (!stopping_) {
        if (gone_) {
            cv_.wait(lock);
            continue;
        }
        if (session_.vanished()) {
            gone_ = true;
            unit_.queue_vanish();
            continue;
        }
        if (session_.jobs_ended() != ended_seen && !session_.streaming()) {
            ended_seen = session_.jobs_ended();
            unit_.queue_in({}); // zero-length packet: the job is over
            continue;
        }
        if (!session_.streaming()) {
            cv_.wait(lock);
            continue;
        }
        std::uint64_t wait = kRefillMs;
        if (unit_.in_bytes_pending() < kAhead) {
            chunk.resize(kChunk);
            chunk.resize(session_.produce(chunk.data(), chunk.size(), vk::now_ms()));
            if (!chunk.empty()) {
                unit_.queue_in(chunk);
                continue;
            }
            wait = std::max<std::uint64_t>(1, session_.wait_ms(vk::now_ms()));
        }
        cv_.wait_for(lock, std::chrono::milliseconds(wait));
    }
}

} // namespace vk::usbsim
