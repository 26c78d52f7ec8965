#include "record/replay/usb_script.h"

#include <algorithm>
#include <cstring>

#include "Common/internal/scanner_wire.h"
#include "record/session/host_clock.h"

namespace vk::replay {
namespace {

using session::Bytes;
using session::Divergence;
using session::Exchange;
using session::Kind;
using session::Result;

constexpr std::uint8_t kDirectionIn = 0x80;    // bmRequestType: device to host
constexpr std::uint8_t kClassOrVendor = 0x60;  // bmRequestType: the type bits of a class or vendor request

bool class_or_vendor(std::uint8_t request_type) { return (request_type & kClassOrVendor) != 0; }

// The setup packet and OUT data of a control request, as a report shows it.
Bytes control_bytes(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                    std::uint16_t length, const Bytes &data)
{
    Bytes b(8 + (type & kDirectionIn ? 0 : data.size()));
    b[0] = type;
    b[1] = request;
    b[2] = static_cast<std::uint8_t>(value);
    b[3] = static_cast<std::uint8_t>(value >> 8);
    b[4] = static_cast<std::uint8_t>(index);
    b[5] = static_cast<std::uint8_t>(index >> 8);
    b[6] = static_cast<std::uint8_t>(length);
    b[7] = static_cast<std::uint8_t>(length >> 8);
    if (!(type & kDirectionIn))
        std::copy(data.begin(), data.end(), b.begin() + 8);
    return b;
}

Bytes control_bytes(const ControlRequest &r)
{
    return control_bytes(r.type, r.request, r.value, r.index, r.length, r.data);
}

// The same as compared: without the status request's time stamp (bytes 8-11
// of its data: the host's clock), and without the device-ID request's value
// and index (counts from the configuration descriptor, which the simulated
// unit only approximates).
Bytes comparable(Bytes b)
{
    if (b[0] == kStatusSendType && b[1] == kStatusSendRequest) {
        const Bytes data = session::without_host_clock(Bytes(b.begin() + 8, b.end()));
        std::copy(data.begin(), data.end(), b.begin() + 8);
    }
    if (b[0] == kDeviceIdType && b[1] == kDeviceIdRequest)
        std::memset(b.data() + 2, 0, 4);
    return b;
}

bool is_status_fetch(const Exchange &e)
{
    return e.kind == Kind::UsbControl && e.request_type == kStatusFetchType && e.request == kStatusFetchRequest;
}

// A data turn: what the unit is handed. A read that timed out empty is
// none: the silence is in the next item's pause.
std::optional<ScannerTurn::What> turn_of(const Exchange &e)
{
    if (e.result.ok() || (e.result == Result::Timeout && payload_size(e) > 0))
        return ScannerTurn::Data;
    if (e.result == Result::Pipe)
        return ScannerTurn::Stall;
    if (e.result == Result::NoDevice)
        return ScannerTurn::Vanish;
    return std::nullopt;
}

} // namespace

UsbScript::UsbScript(const session::Session &s, PayloadOf payload, bool loose)
    : UsbScript(s, [&s] { return session::exchanges_of(s); }, std::move(payload), loose)
{
}

UsbScript::UsbScript(const session::Session &header, OpenExchanges open, PayloadOf payload, bool loose)
    : session_(header), payload_(std::move(payload)), loose_(loose)
{
    for (const auto &u : header.usb)
        devices_.push_back(Device(*this, u, open));
}

std::optional<Divergence> never_used(const session::Session &s)
{
    return never_used(s, [&s] { return session::exchanges_of(s); });
}

std::optional<Divergence> never_used(const session::Session &header, const OpenExchanges &open)
{
    // The first exchange of each device: index and line.
    std::vector<std::optional<std::pair<std::size_t, int>>> first(header.usb.size());
    std::size_t found = 0;
    const auto stream = open();
    Exchange e;
    std::size_t index = 0;
    while (found < first.size() && stream->next(&e, &index)) {
        if (!is_usb(e.kind))
            continue;
        for (std::size_t i = 0; i < header.usb.size(); ++i)
            if (!first[i] && header.usb[i].device == e.device) {
                first[i] = {index, e.line};
                ++found;
            }
    }
    for (std::size_t i = 0; i < header.usb.size(); ++i)
        if (first[i])
            return session::divergence_at(first[i]->first, first[i]->second,
                                 "the program never used usb device " + header.usb[i].device, nullptr, nullptr);
    return std::nullopt;
}

UsbScript::Device::Device(const UsbScript &script, const session::UsbDevice &info, OpenExchanges open)
    : script_(&script), info_(&info), in_(open())
{
}

bool UsbScript::Device::next_of_device(session::ExchangeStream &stream, Step *step) const
{
    while (stream.next(&step->exchange, &step->index))
        if (is_usb(step->exchange.kind) && step->exchange.device == info_->device)
            return true;
    return false;
}

Divergence UsbScript::Device::diverge(const Step *at, std::string what, const Bytes *expected,
                                      const Bytes *actual) const
{
    if (!at)
        return session::divergence_at(std::size_t(-1), 0, std::move(what), expected, actual);
    return session::divergence_at(at->index, at->exchange.line, std::move(what), expected, actual);
}

Divergence UsbScript::Device::diverge(std::size_t index, int line, std::string what, const Bytes *expected,
                                      const Bytes *actual) const
{
    return session::divergence_at(index, line, std::move(what), expected, actual);
}

void UsbScript::Device::advance()
{
    if (bulk_out_)
        return; // the host has a bulk OUT to make first
    status_reply_.reset();
    next_turn(); // what comes before the first data of the scanner
}

void UsbScript::Device::pass(const Step &s)
{
    const Exchange &e = s.exchange;
    if (e.kind == Kind::UsbControl && class_or_vendor(e.request_type))
        controls_due_.push_back(s);
    if (e.kind == Kind::UsbClaim && e.result.ok())
        claims_due_.push_back({s.index, e.line, e.number});
    if (e.kind == Kind::UsbRelease)
        releases_due_.push_back({s.index, e.line, e.number});
    if (!status_reply_ && is_status_fetch(e) && payload_size(e) >= sizeof(ResponseDeviceInfo)) {
        const Bytes bytes = script_->payload_(e);
        if (bytes.size() >= sizeof(ResponseDeviceInfo)) {
            ResponseDeviceInfo reply;
            std::memcpy(&reply, bytes.data(), sizeof reply);
            status_reply_ = reply;
        }
    }
}

const ScannerTurn *UsbScript::Device::next_turn()
{
    if (!skipped_.empty() && !turn_) {
        // Data the host wrote its bulk OUT before: played after it, in order.
        turn_ = std::move(skipped_.front());
        skipped_.pop_front();
    }
    // One reader of the device's exchanges: what lies between the scanner's
    // turns (control requests, claims, the status reply) is noted as it is
    // passed, and the reader stops at the host's next bulk OUT.
    while (!turn_ && !bulk_out_ && !ended_) {
        Step s;
        if (!next_of_device(*in_, &s)) {
            ended_ = true;
            break;
        }
        last_ = s;
        if (s.exchange.kind == Kind::UsbBulkOut) {
            bulk_out_ = std::move(s);
            break;
        }
        pass(s);
        if (s.exchange.kind != Kind::UsbBulkIn)
            continue;
        const auto what = turn_of(s.exchange);
        if (!what)
            continue;
        if (*what == ScannerTurn::Data)
            due_size_ += payload_size(s.exchange);
        const std::chrono::milliseconds delay(script_->loose_ ? 0 : s.exchange.pause_ms);
        turn_ = ScannerTurn{*what, std::move(s.exchange), s.index, delay};
    }
    return turn_ ? &*turn_ : nullptr;
}

std::optional<Divergence> UsbScript::Device::reach_bulk_out(const Bytes &written)
{
    // The host acts before the scanner's turns due before its bulk OUT were
    // all handed (a recorded pause not over yet): they are kept, a few MB
    // at most, and played after it.
    std::size_t kept = 0;
    std::deque<ScannerTurn> later;
    while (next_turn()) {
        kept += payload_size(turn_->exchange);
        later.push_back(std::move(*turn_));
        turn_.reset();
        if (kept > kMaxSkipped) {
            const Bytes none;
            const ScannerTurn &t = later.front();
            return diverge(t.index, t.exchange.line,
                           session::stopped_reading(0, payload_size(t.exchange), static_cast<int>(t.index) + 1,
                                                    t.exchange.line, written),
                           &none, &written);
        }
    }
    skipped_ = std::move(later);
    return std::nullopt;
}

void UsbScript::Device::take_turn() { turn_.reset(); }

bool UsbScript::Device::at_cut_end() const { return at_end() && script_->session_.ending != session::Ending::End; }

bool UsbScript::Device::at_end() const { return ended_ && !bulk_out_ && !turn_ && skipped_.empty(); }

void UsbScript::Device::handed(const ScannerTurn &t, std::size_t bytes, std::size_t unread)
{
    // What the host has read (or the unit let go) of the earlier items is
    // never asked about again.
    const std::size_t read = handed_bytes_ > unread ? handed_bytes_ - unread : 0;
    while (!handed_.empty() && handed_.front().end <= read) {
        all_read_ = handed_.front().end;
        handed_.pop_front();
    }
    handed_bytes_ += bytes;
    handed_size_ += payload_size(t.exchange);
    handed_.push_back({handed_bytes_, t.index, t.exchange.line});
}

std::optional<Divergence> UsbScript::Device::stopped_reading(std::size_t pending, const Bytes &written) const
{
    if (pending > handed_bytes_)
        return std::nullopt;
    const Bytes none;
    // Where the host's reads are: in an item the unit still holds part of,
    const std::size_t read = handed_bytes_ - pending;
    std::size_t start = all_read_;
    for (const Handed &h : handed_) {
        if (h.end > read) {
            return diverge(h.index, h.line,
                           session::stopped_reading(read - start, h.end - start, static_cast<int>(h.index) + 1, h.line,
                                                    written),
                           &none, &written);
        }
        start = h.end;
    }
    // or past all it was handed, at the start of the first data due that
    // the unit was not handed yet (its recorded pause was not over when the
    // host wrote). How far ahead of the host's reads the unit was fed does
    // not move the place.
    if (skipped_.empty())
        return std::nullopt;
    const ScannerTurn &t = skipped_.front();
    const std::size_t size = payload_size(t.exchange);
    if (t.what != ScannerTurn::Data || size == 0)
        return std::nullopt;
    return diverge(t.index, t.exchange.line,
                   session::stopped_reading(0, size, static_cast<int>(t.index) + 1, t.exchange.line, written), &none,
                   &written);
}

std::optional<Divergence> UsbScript::Device::bulk_out(const Bytes &b, const UnitSeen &seen)
{
    if (auto d = reach_bulk_out(b))
        return d;
    if (!bulk_out_) {
        if (auto d = stopped_reading(seen.in_pending, b))
            return d;
        const Bytes none;
        return diverge(here(), "the program wrote to " + info_->device + " after the end of the session", &none, &b);
    }
    if (auto d = check_controls(seen))
        return d;
    if (auto d = check_claims(seen, false))
        return d;
    const Bytes wrote = script_->payload_(bulk_out_->exchange);
    if (wrote != b) {
        if (auto d = stopped_reading(seen.in_pending, b))
            return d;
        return diverge(here(), "the program wrote other bytes to " + info_->device, &wrote, &b);
    }
    bulk_out_.reset();
    return std::nullopt;
}

std::optional<Divergence> UsbScript::Device::check_controls(const UnitSeen &unit)
{
    std::vector<const ControlRequest *> seen;
    for (const auto &r : unit.controls)
        if (class_or_vendor(r.type))
            seen.push_back(&r);
    const std::size_t fresh = seen.size() > controls_seen_ ? seen.size() - controls_seen_ : 0;
    if (script_->loose_) {
        controls_seen_ = seen.size();
        controls_due_.clear();
        return std::nullopt;
    }
    const Bytes none;
    for (std::size_t i = 0; i < std::max(fresh, controls_due_.size()); ++i) {
        if (i >= controls_due_.size()) {
            const Bytes got = control_bytes(*seen[controls_seen_ + i]);
            return diverge(here(),
                           "the program made a control request on " + info_->device + " that the session does not hold",
                           &none, &got);
        }
        const Step &due = controls_due_[i];
        const Exchange &e = due.exchange;
        const Bytes want =
            control_bytes(e.request_type, e.request, e.value, e.index, e.setup_length, script_->payload_(e));
        if (i >= fresh)
            return diverge(&due, "the program skipped this control request on " + info_->device, &want, &none);
        const Bytes got = control_bytes(*seen[controls_seen_ + i]);
        if (comparable(got) != comparable(want))
            return diverge(&due, "the program made another control request on " + info_->device, &want, &got);
    }
    controls_seen_ = seen.size();
    controls_due_.clear();
    return std::nullopt;
}

std::optional<Divergence> UsbScript::Device::check_claims(const UnitSeen &unit, bool ended) const
{
    if (script_->loose_)
        return std::nullopt;
    const struct {
        const char *what, *doing;
        std::size_t seen;
        const std::vector<Interface> &due;
    } rows[] = {{"claim", "claiming", unit.claims, claims_due_},
                {"release", "releasing", unit.releases, releases_due_}};
    for (const auto &r : rows) {
        if (r.seen < r.due.size()) {
            const Interface &i = r.due[r.seen];
            return diverge(i.index, i.line,
                           (ended ? std::string("the program ended without ") + r.doing
                                  : std::string("the program did not ") + r.what) +
                               " interface " + std::to_string(i.number) + " of " + info_->device);
        }
        if (r.seen > r.due.size())
            return diverge(here(), std::string("the program made an interface ") + r.what + " on " + info_->device +
                                       " that the session does not hold");
    }
    return std::nullopt;
}

std::optional<Divergence> UsbScript::Device::unplayed(const UnitSeen &seen, bool vanished_at_end)
{
    // Read on to the next bulk OUT (or the end), so that what is due up to
    // there is known, without holding it.
    std::optional<ScannerTurn> first; // the first turn not handed
    while (const ScannerTurn *t = next_turn()) {
        if (!first)
            first = *t;
        take_turn();
    }
    if (auto d = check_controls(seen))
        return d;
    if (auto d = check_claims(seen, true))
        return d;
    if (bulk_out_) {
        // The rest holds a bulk OUT the program never made.
        const Bytes none, wrote = script_->payload_(bulk_out_->exchange);
        return diverge(here(), "the program ended without writing these bytes to " + info_->device, &wrote, &none);
    }
    if (vanished_at_end || script_->loose_)
        return std::nullopt; // a cut session: what the program did not read is not known to be due
    // Unread: what the unit holds, and what it was not handed yet.
    const std::size_t not_handed = due_size_ > handed_size_ ? due_size_ - handed_size_ : 0;
    const std::size_t pending = seen.in_pending + not_handed;
    if (pending == 0)
        return std::nullopt;
    const std::string unread = "the program left " + std::to_string(pending) + " bytes of the scanner's replies on " +
                               info_->device + " unread";
    const std::size_t read = handed_bytes_ - seen.in_pending;
    for (const Handed &h : handed_)
        if (h.end > read)
            return diverge(h.index, h.line, unread);
    if (!first || first->what != ScannerTurn::Data)
        return std::nullopt;
    return diverge(first->index, first->exchange.line, unread);
}

} // namespace vk::replay
