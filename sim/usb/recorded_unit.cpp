#include "sim/usb/recorded_unit.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "record/session/divergence.h"
#include "record/replay/run_pace.h"
#include "record/replay/usb_report.h"
#include "record/replay/usb_script.h"
#include "record/session/session_file.h"
#include "sim/usb/usbsim.h"

namespace vk::usbsim {
namespace {

using session::Bytes;
using session::Exchange;

// Payloads larger than this (most bulk IN packets) are read from the
// session file when played.
constexpr std::size_t kKeptPayload = 128;
// Bulk IN bytes handed to a unit ahead of the host's reads.
constexpr std::size_t kFeedAhead = 4 << 20;
constexpr auto kFeedSlice = std::chrono::milliseconds(2);

// One recorded device played by one unit.
struct Played {
    replay::UsbScript::Device *script = nullptr;
    Unit *unit = nullptr;
    // The host's last bulk OUT or the last pause played: a recorded pause
    // counts from there, as the recorder measured it.
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    bool vanished_at_end = false;
};

replay::UnitSeen seen_by(const Unit &unit)
{
    replay::UnitSeen seen;
    for (auto &r : unit.control_requests())
        seen.controls.push_back({r.bmRequestType, r.bRequest, r.wValue, r.wIndex, r.wLength, std::move(r.data)});
    seen.claims = static_cast<std::size_t>(unit.claims());
    seen.releases = static_cast<std::size_t>(unit.releases());
    seen.in_pending = unit.in_bytes_pending();
    return seen;
}

UnitConfig unit_config(const session::UsbDevice &u)
{
    unsigned bus = 0, address = 0;
    session::parse_usb_device_name(u.device, &bus, &address);
    UnitConfig config;
    config.bus = static_cast<std::uint8_t>(bus);
    config.address = static_cast<std::uint8_t>(address);
    config.vendor = u.vendor;
    config.product = u.product;
    config.serial = u.serial;
    config.device_id = u.device_id;
    config.packet_size = static_cast<std::uint16_t>(u.packet_size);
    config.in_endpoint = u.in_endpoint;
    config.out_endpoint = u.out_endpoint;
    return config;
}

class Replay {
public:
    Replay(std::string shown_name, const std::string &report, bool loose)
        : file_(std::move(shown_name)), report_(report), loose_(loose)
    {
    }
    ~Replay() { stop_feeder(); }

    bool open(const std::string &path, session::ParseError *error)
    {
        // The exchanges stay in the file: the script reads them as it plays.
        if (!source_.open(path, kKeptPayload, error, true, /*keep_exchanges=*/false))
            return false;
        script_ = std::make_unique<replay::UsbScript>(
            source_.session(), [this] { return source_.exchanges(); },
            [this](const Exchange &e) { return source_.payload(e); }, loose_);
        return true;
    }
    void add_units();
    void finish();

    std::mutex mu;

private:
    void run_feeder();
    void feed(Played &d);
    void feed_one(Played &d);
    void advance(Played &d);
    void bulk_out(Played &d, const Bytes &b);
    void diverge(const session::Divergence &d);
    void mark_played();
    void stop_feeder();

    const std::string file_;
    const replay::UsbReport report_;
    const bool loose_;
    session::SessionFile source_;
    std::unique_ptr<replay::UsbScript> script_;
    std::vector<Played> devices_;
    std::condition_variable wake_;
    bool stopped_ = false;
    bool played_ = false;
    bool ending_ = false; // the feeder thread stops
    std::thread feeder_;
    pid_t feeder_pid_ = 0; // the process the feeder thread runs in (a forked child has none)
    std::chrono::steady_clock::time_point next_due_; // when the feeder looks again
};

// Hands the unit the bulk IN items due while it holds less than
// kFeedAhead, and a stall or a vanish when its turn comes; at the end of a
// cut session the unit then vanishes.
void Replay::feed(Played &d)
{
    while (const replay::ScannerTurn *t = d.script->next_turn()) {
        if (t->what == replay::ScannerTurn::Stall) {
            d.unit->queue_stall(t->delay);
            d.script->take_turn();
            continue;
        }
        if (t->what == replay::ScannerTurn::Vanish) {
            d.unit->queue_vanish(t->delay);
            d.script->take_turn();
            continue;
        }
        if (d.unit->in_bytes_pending() >= kFeedAhead)
            break;
        if (t->delay.count() > 0) {
            const auto now = std::chrono::steady_clock::now(), due = d.since + t->delay;
            if (now < due) {
                next_due_ = std::min(next_due_, due);
                break; // the feeder comes back then
            }
            // The next pause counts from this one's deadline, or from now
            // when the host held it back longer.
            d.since = replay::pause_mark(due, now);
        }
        feed_one(d);
    }
    if (!d.script->next_turn() && d.script->at_cut_end() && !d.vanished_at_end && !stopped_) {
        // Nothing more is known of the scanner: it goes where the session ends.
        d.vanished_at_end = true;
        d.unit->queue_vanish();
        report_.mark_cut();
    }
}

void Replay::run_feeder()
{
    std::unique_lock lock(mu);
    while (!ending_) {
        next_due_ = std::chrono::steady_clock::now() + kFeedSlice;
        if (!stopped_)
            for (auto &d : devices_)
                feed(d);
        wake_.wait_until(lock, next_due_);
    }
}

void Replay::add_units()
{
    for (auto &device : script_->devices()) {
        Played d;
        d.script = &device;
        d.unit = &Simulator::get().add(unit_config(device.info()));
        devices_.push_back(std::move(d));
    }
    for (auto &d : devices_) {
        Played *dp = &d;
        d.unit->on_bulk_out([this, dp](Unit &, const Bytes &b) { bulk_out(*dp, b); });
        std::lock_guard lock(mu);
        advance(d);
    }
    feeder_pid_ = ::getpid();
    feeder_ = std::thread([this] { run_feeder(); });
}

// The scanner's side up to the next bulk OUT of the host becomes due.
void Replay::advance(Played &d)
{
    d.script->advance();
    if (const auto reply = d.script->status_reply())
        d.unit->set_status_reply(*reply);
    feed(d);
}

void Replay::feed_one(Played &d)
{
    const replay::ScannerTurn &t = *d.script->next_turn();
    Bytes bytes = source_.payload(t.exchange);
    d.script->handed(t, bytes.size(), d.unit->in_bytes_pending());
    d.script->take_turn();
    // The script reads on to the next turn first: a status reply recorded
    // after this data is the unit's before the host has read the data.
    d.script->next_turn();
    if (const auto reply = d.script->status_reply())
        d.unit->set_status_reply(*reply);
    d.unit->queue_in(std::move(bytes), std::chrono::milliseconds(0));
}

void Replay::diverge(const session::Divergence &d)
{
    if (stopped_)
        return;
    stopped_ = true;
    report_.write(session::format_divergence(d, file_));
    for (auto &other : devices_)
        other.unit->queue_vanish();
}

void Replay::mark_played()
{
    if (played_)
        return;
    played_ = true;
    report_.mark_played();
}

void Replay::bulk_out(Played &d, const Bytes &b)
{
    std::lock_guard lock(mu);
    if (stopped_)
        return;
    mark_played();
    if (d.script->at_end() && d.vanished_at_end)
        return; // past the end of a cut session: the unit is gone
    if (const auto divergence = d.script->bulk_out(b, seen_by(*d.unit))) {
        diverge(*divergence);
        return;
    }
    d.since = std::chrono::steady_clock::now();
    advance(d);
}

void Replay::stop_feeder()
{
    {
        std::lock_guard lock(mu);
        ending_ = true;
    }
    wake_.notify_all();
    if (feeder_.joinable() && feeder_pid_ == ::getpid())
        feeder_.join();
}

void Replay::finish()
{
    stop_feeder();
    std::lock_guard lock(mu);
    bool opened = played_;
    for (auto &d : devices_)
        opened = opened || d.unit->opens() > 0;
    if (stopped_ || !opened)
        return; // a process of the replay that never used the scanner
    mark_played();
    for (auto &d : devices_) {
        if (const auto divergence = d.script->unplayed(seen_by(*d.unit), d.vanished_at_end)) {
            diverge(*divergence);
            return;
        }
    }
}

Replay *g_replay = nullptr;

// A fork while the feeder thread holds the lock would leave the child's
// copy locked for good: the lock is taken around the fork.
void lock_for_fork()
{
    if (g_replay)
        g_replay->mu.lock();
}

void unlock_after_fork()
{
    if (g_replay)
        g_replay->mu.unlock();
}

} // namespace

bool start_usb_replay(const std::string &session_file, const std::string &shown_name, bool loose,
                      const std::string &report_file, std::string *error)
{
    auto r = std::make_unique<Replay>(shown_name, report_file, loose);
    session::ParseError pe;
    if (!r->open(session_file, &pe)) {
        *error = session::located(session_file, pe);
        return false;
    }
    r->add_units();
    g_replay = r.release();
    pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
    return true;
}

void finish_usb_replay()
{
    if (g_replay)
        g_replay->finish();
}

} // namespace vk::usbsim
