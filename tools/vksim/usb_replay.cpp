#include "tools/vksim/usb_replay.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "record/divergence.h"
#include "record/session.h"
#include "record/session_file.h"
#include "sim/usb/usbsim.h"

namespace vk::vksim {
namespace {

using vk::session::Bytes;
using vk::session::Exchange;
using vk::session::Kind;

using vk::kDeviceIdRequest;
using vk::kDeviceIdType;
using vk::kStatusFetchRequest;
using vk::kStatusFetchType;
using vk::kStatusSendRequest;
using vk::kStatusSendType;

// Payloads larger than this (most bulk IN packets) are read from the
// session file when played.
constexpr std::size_t kKeptPayload = 128;
// Bulk IN bytes handed to a unit ahead of the host's reads.
constexpr std::size_t kFeedAhead = 4 << 20;
constexpr auto kFeedSlice = std::chrono::milliseconds(2);

bool class_or_vendor(std::uint8_t request_type) { return (request_type & 0x60) != 0; }

// The setup packet and OUT data of a control request, as a report shows it.
Bytes control_bytes(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                    std::uint16_t length, const Bytes &data)
{
    Bytes b(8 + (type & 0x80 ? 0 : data.size()));
    b[0] = type;
    b[1] = request;
    b[2] = static_cast<std::uint8_t>(value);
    b[3] = static_cast<std::uint8_t>(value >> 8);
    b[4] = static_cast<std::uint8_t>(index);
    b[5] = static_cast<std::uint8_t>(index >> 8);
    b[6] = static_cast<std::uint8_t>(length);
    b[7] = static_cast<std::uint8_t>(length >> 8);
    if (!(type & 0x80))
        std::copy(data.begin(), data.end(), b.begin() + 8);
    return b;
}

// The same as compared: without the status request's time stamp (bytes 8-11
// of its data: the host's clock), and without the device-ID request's value
// and index (counts from the configuration descriptor, which the simulated
// unit only approximates).
Bytes comparable(Bytes b)
{
    if (b[0] == kStatusSendType && b[1] == kStatusSendRequest && b.size() >= 20)
        std::memset(b.data() + 16, 0, 4);
    if (b[0] == kDeviceIdType && b[1] == kDeviceIdRequest)
        std::memset(b.data() + 2, 0, 4);
    return b;
}

struct Device {
    const vk::session::UsbDevice *info = nullptr;
    vk::usbsim::Unit *unit = nullptr;
    std::vector<std::size_t> steps; // exchanges of this device
    std::size_t next = 0;           // first step not played
    std::vector<std::size_t> controls_due; // recorded control requests since the last bulk OUT
    std::size_t controls_seen = 0;  // class/vendor requests of the unit checked so far
    // Recorded successful interface claims, and releases, played so far.
    std::vector<std::size_t> claims_due, releases_due;
    // Bulk IN bytes queued: cumulative end and exchange index of each item.
    std::vector<std::pair<std::size_t, std::size_t>> queued;
    std::size_t queued_bytes = 0;
    // Bulk IN items due up to the next bulk OUT, not handed to the unit yet:
    // step and delay. They go in as the host reads (kFeedAhead ahead).
    std::deque<std::pair<std::size_t, std::chrono::milliseconds>> to_feed;
    std::size_t to_feed_bytes = 0;
    // The host's last bulk OUT or the last pause played: a recorded pause
    // counts from there, as the recorder measured it.
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    bool vanished_at_end = false;
};

class Replay {
public:
    std::string file, report;
    bool loose = false;
    vk::session::SessionFile source;
    vk::session::Session &session = source.session();
    std::vector<Device> devices;
    std::mutex mu;
    std::condition_variable wake;
    bool stopped = false;
    bool played = false;
    bool ending = false; // the feeder thread stops
    std::thread feeder;
    pid_t feeder_pid = 0; // the process the feeder thread runs in (a forked child has none)
    std::chrono::steady_clock::time_point next_due; // when the feeder looks again

    ~Replay() { stop_feeder(); }

    std::size_t payload_size(const Exchange &e) const { return e.payload_size ? e.payload_size : e.bytes.size(); }

    // Hands the unit the bulk IN items due while it holds less than
    // kFeedAhead; at the end of a cut session the unit then vanishes.
    void feed(Device &d)
    {
        while (!d.to_feed.empty() && d.unit->in_bytes_pending() < kFeedAhead) {
            const auto pause = d.to_feed.front().second;
            if (pause.count() > 0) {
                const auto now = std::chrono::steady_clock::now();
                if (now < d.since + pause) {
                    next_due = std::min(next_due, d.since + pause);
                    break; // the feeder comes back then
                }
                d.since = now;
            }
            feed_one(d, std::chrono::milliseconds(0));
        }
        if (d.to_feed.empty() && d.next >= d.steps.size() && !d.vanished_at_end && !stopped &&
            session.ending != vk::session::Ending::End) {
            // Nothing more is known of the scanner: it goes where the session ends.
            d.vanished_at_end = true;
            d.unit->queue_vanish();
            const int fd = ::open(cut_marker(report).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0)
                ::close(fd);
        }
    }

    void run_feeder()
    {
        std::unique_lock lock(mu);
        while (!ending) {
            next_due = std::chrono::steady_clock::now() + kFeedSlice;
            if (!stopped)
                for (auto &d : devices)
                    feed(d);
            wake.wait_until(lock, next_due);
        }
    }

    void add_units()
    {
        for (const auto &u : session.usb) {
            unsigned bus = 0, address = 0;
            vk::session::parse_usb_device_name(u.device, &bus, &address);
            vk::usbsim::UnitConfig config;
            config.bus = static_cast<std::uint8_t>(bus);
            config.address = static_cast<std::uint8_t>(address);
            config.vendor = u.vendor;
            config.product = u.product;
            config.serial = u.serial;
            config.device_id = u.device_id;
            config.packet_size = static_cast<std::uint16_t>(u.packet_size);
            config.in_endpoint = u.in_endpoint;
            config.out_endpoint = u.out_endpoint;
            Device d;
            d.info = &u;
            d.unit = &vk::usbsim::Simulator::get().add(config);
            for (std::size_t i = 0; i < session.exchanges.size(); ++i)
                if (session.exchanges[i].kind >= Kind::UsbOpen && session.exchanges[i].device == u.device)
                    d.steps.push_back(i);
            devices.push_back(std::move(d));
        }
        for (auto &d : devices) {
            Device *dp = &d;
            d.unit->on_bulk_out([this, dp](vk::usbsim::Unit &, const Bytes &b) { bulk_out(*dp, b); });
            std::lock_guard lock(mu);
            advance(d);
        }
        feeder_pid = ::getpid();
        feeder = std::thread([this] { run_feeder(); });
    }

    const Exchange &at(const Device &d, std::size_t step) const { return session.exchanges[d.steps[step]]; }

    // Queues the scanner's side up to the next bulk OUT of the host.
    void advance(Device &d)
    {
        std::uint64_t silence = 0;
        bool status_set = false;
        for (std::size_t s = d.next; s < d.steps.size(); ++s) {
            const Exchange &e = at(d, s);
            if (!status_set && e.kind == Kind::UsbControl && e.request_type == kStatusFetchType &&
                e.request == kStatusFetchRequest && payload_size(e) >= sizeof(ResponseDeviceInfo)) {
                ResponseDeviceInfo reply;
                std::memcpy(&reply, source.payload(e).data(), sizeof reply);
                d.unit->set_status_reply(reply);
                status_set = true;
            }
            if (e.kind == Kind::UsbBulkOut)
                break;
        }
        for (; d.next < d.steps.size(); ++d.next) {
            const Exchange &e = at(d, d.next);
            if (e.kind == Kind::UsbBulkOut)
                return;
            if (e.kind == Kind::UsbControl && class_or_vendor(e.request_type))
                d.controls_due.push_back(d.next);
            if (e.kind == Kind::UsbClaim && e.result == "ok")
                d.claims_due.push_back(d.steps[d.next]);
            if (e.kind == Kind::UsbRelease)
                d.releases_due.push_back(d.steps[d.next]);
            if (e.kind != Kind::UsbBulkIn)
                continue;
            const auto delay = std::chrono::milliseconds(loose ? 0 : e.pause_ms + silence);
            silence = 0;
            if (e.result == "ok" || (e.result == "timeout" && payload_size(e) > 0)) {
                d.to_feed.emplace_back(d.next, delay);
                d.to_feed_bytes += payload_size(e);
            } else if (e.result == "pipe" || e.result == "no-device") {
                feed_all(d); // the data before it goes first
                if (e.result == "pipe")
                    d.unit->queue_stall(delay);
                else
                    d.unit->queue_vanish(delay);
            }
            // A read that timed out empty: the silence is in the next item's pause.
        }
        feed(d);
    }

    // Before a stall or a vanish: every item due goes in first, in order.
    void feed_all(Device &d)
    {
        while (!d.to_feed.empty())
            feed_one(d, d.to_feed.front().second);
    }

    void feed_one(Device &d, std::chrono::milliseconds delay)
    {
        const std::size_t step = d.to_feed.front().first;
        d.to_feed.pop_front();
        const Exchange &e = at(d, step);
        Bytes bytes = source.payload(e);
        d.to_feed_bytes -= payload_size(e);
        d.queued_bytes += bytes.size();
        d.queued.emplace_back(d.queued_bytes, d.steps[step]);
        d.unit->queue_in(std::move(bytes), delay);
    }

    void diverge(Device &d, std::size_t exchange_index, std::string what, const Bytes *expected,
                 const Bytes *actual)
    {
        if (stopped)
            return;
        stopped = true;
        vk::session::Divergence dv;
        dv.exchange = static_cast<int>(exchange_index) + 1;
        dv.line = session.exchanges[exchange_index].line;
        dv.what = std::move(what);
        if (expected && actual) {
            dv.bytes = true;
            dv.expected = *expected;
            dv.actual = *actual;
        }
        write_report(vk::session::format_divergence(dv, file));
        for (auto &other : devices)
            other.unit->queue_vanish();
        (void)d;
    }

    void write_report(const std::string &text)
    {
        const int fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            return; // another process of the replay reported first
        const ssize_t ignored = ::write(fd, text.data(), text.size());
        (void)ignored;
        ::close(fd);
    }

    void mark_played()
    {
        if (played)
            return;
        played = true;
        const int fd = ::open(played_marker(report).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            ::close(fd);
    }

    // Strict: the class and vendor requests since the last check are those
    // of the session.
    bool check_controls(Device &d, std::size_t upto_step)
    {
        std::vector<vk::usbsim::ControlRequest> seen;
        for (auto &r : d.unit->control_requests())
            if (class_or_vendor(r.bmRequestType))
                seen.push_back(std::move(r));
        const std::size_t fresh = seen.size() > d.controls_seen ? seen.size() - d.controls_seen : 0;
        if (loose) {
            d.controls_seen = seen.size();
            d.controls_due.clear();
            return true;
        }
        for (std::size_t i = 0; i < std::max(fresh, d.controls_due.size()); ++i) {
            if (i >= d.controls_due.size()) {
                const auto &r = seen[d.controls_seen + i];
                const Bytes got = control_bytes(r.bmRequestType, r.bRequest, r.wValue, r.wIndex, r.wLength, r.data);
                const Bytes none;
                diverge(d, d.steps[std::min(upto_step, d.steps.size() - 1)],
                        "the program made a control request on " + d.info->device + " that the session does not hold",
                        &none, &got);
                return false;
            }
            const Exchange &e = session.exchanges[d.steps[d.controls_due[i]]];
            const Bytes want =
                control_bytes(e.request_type, e.request, e.value, e.index, e.setup_length, source.payload(e));
            if (i >= fresh) {
                const Bytes none;
                diverge(d, d.steps[d.controls_due[i]],
                        "the program skipped this control request on " + d.info->device, &want, &none);
                return false;
            }
            const auto &r = seen[d.controls_seen + i];
            const Bytes got = control_bytes(r.bmRequestType, r.bRequest, r.wValue, r.wIndex, r.wLength, r.data);
            if (comparable(got) != comparable(want)) {
                diverge(d, d.steps[d.controls_due[i]],
                        "the program made another control request on " + d.info->device, &want, &got);
                return false;
            }
        }
        d.controls_seen = seen.size();
        d.controls_due.clear();
        return true;
    }

    // Strict: the interface claims and releases so far are those of the
    // session (in number; the simulated unit has the one interface 0).
    // `ended`: the program has ended (at the end of its process).
    bool check_claims(Device &d, std::size_t upto_step, bool ended)
    {
        if (loose)
            return true;
        const std::size_t here = d.steps.empty() ? 0 : d.steps[std::min(upto_step, d.steps.size() - 1)];
        const struct {
            const char *what, *doing;
            std::size_t seen;
            const std::vector<std::size_t> &due;
        } rows[] = {{"claim", "claiming", static_cast<std::size_t>(d.unit->claims()), d.claims_due},
                    {"release", "releasing", static_cast<std::size_t>(d.unit->releases()), d.releases_due}};
        for (const auto &r : rows) {
            if (r.seen < r.due.size()) {
                const Exchange &e = session.exchanges[r.due[r.seen]];
                diverge(d, r.due[r.seen],
                        (ended ? std::string("the program ended without ") + r.doing
                               : std::string("the program did not ") + r.what) +
                            " interface " + std::to_string(e.number) + " of " + d.info->device,
                        nullptr, nullptr);
                return false;
            }
            if (r.seen > r.due.size()) {
                diverge(d, here,
                        std::string("the program made an interface ") + r.what + " on " + d.info->device +
                            " that the session does not hold",
                        nullptr, nullptr);
                return false;
            }
        }
        return true;
    }

    // The program wrote while recorded bulk IN data stayed unread: it
    // stopped reading there. True when so (and reported).
    bool stopped_reading(Device &d, const Bytes &written)
    {
        const std::size_t pending = d.unit->in_bytes_pending();
        if (pending == 0 || pending > d.queued_bytes)
            return false;
        const std::size_t read = d.queued_bytes - pending;
        std::size_t start = 0;
        for (const auto &[end, index] : d.queued) {
            if (end > read) {
                const Exchange &e = session.exchanges[index];
                const Bytes none;
                diverge(d, index,
                        vk::session::stopped_reading(read - start, end - start, static_cast<int>(index) + 1, e.line,
                                                     written),
                        &none, &written);
                return true;
            }
            start = end;
        }
        return false;
    }

    void bulk_out(Device &d, const Bytes &b)
    {
        std::lock_guard lock(mu);
        if (stopped)
            return;
        mark_played();
        if (d.next >= d.steps.size() && d.vanished_at_end)
            return; // past the end of a cut session: the unit is gone
        if (d.next >= d.steps.size()) {
            if (stopped_reading(d, b))
                return;
            const Bytes none;
            diverge(d, d.steps.empty() ? 0 : d.steps.back(),
                    "the program wrote to " + d.info->device + " after the end of the session", &none, &b);
            return;
        }
        if (!check_controls(d, d.next) || !check_claims(d, d.next, false))
            return;
        const Exchange &e = at(d, d.next);
        const Bytes wrote = source.payload(e);
        if (wrote != b && stopped_reading(d, b))
            return;
        if (wrote != b) {
            diverge(d, d.steps[d.next], "the program wrote other bytes to " + d.info->device, &wrote, &b);
            return;
        }
        ++d.next;
        d.since = std::chrono::steady_clock::now();
        advance(d);
    }

    void stop_feeder()
    {
        {
            std::lock_guard lock(mu);
            ending = true;
        }
        wake.notify_all();
        if (feeder.joinable() && feeder_pid == ::getpid())
            feeder.join();
    }

    void finish()
    {
        stop_feeder();
        std::lock_guard lock(mu);
        bool opened = played;
        for (auto &d : devices)
            opened = opened || d.unit->opens() > 0;
        if (stopped || !opened)
            return; // a process of the replay that never used the scanner
        mark_played();
        for (auto &d : devices) {
            if (!check_controls(d, d.next) || !check_claims(d, d.next, true))
                return;
            if (d.next < d.steps.size()) {
                // The rest holds a bulk OUT the program never made.
                const Exchange &e = at(d, d.next);
                const Bytes none, wrote = source.payload(e);
                diverge(d, d.steps[d.next], "the program ended without writing these bytes to " + d.info->device,
                        &wrote, &none);
                return;
            }
            if (d.vanished_at_end)
                continue; // a cut session: what the program did not read is not known to be due
            // Unread: what the unit holds, and what it was not handed yet.
            const std::size_t held = d.unit->in_bytes_pending();
            const std::size_t pending = held + d.to_feed_bytes;
            if (!loose && pending > 0) {
                const std::size_t read = d.queued_bytes - held;
                bool found = false;
                std::size_t index = 0;
                for (const auto &[end, at_index] : d.queued)
                    if (end > read) {
                        found = true;
                        index = at_index;
                        break;
                    }
                if (!found && !d.to_feed.empty()) {
                    found = true;
                    index = d.steps[d.to_feed.front().first];
                }
                if (found) {
                    diverge(d, index,
                            "the program left " + std::to_string(pending) + " bytes of the scanner's replies on " +
                                d.info->device + " unread",
                            nullptr, nullptr);
                    return;
                }
            }
        }
    }
};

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
    auto *r = new Replay;
    r->file = shown_name;
    r->report = report_file;
    r->loose = loose;
    vk::session::ParseError pe;
    if (!r->source.open(session_file, kKeptPayload, &pe)) {
        *error = vk::session::located(session_file, pe);
        delete r;
        return false;
    }
    r->add_units();
    g_replay = r;
    pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
    return true;
}

void finish_usb_replay()
{
    if (g_replay)
        g_replay->finish();
}

} // namespace vk::vksim
