#include "record/replay/usb_script.h"

#include <algorithm>
#include <cstring>

#include "Common/internal/scanner_wire.h"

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
    if (b[0] == kStatusSendType && b[1] == kStatusSendRequest && b.size() >= 20)
        std::memset(b.data() + 8 + kTimestampOffset, 0, 4);
    if (b[0] == kDeviceIdType && b[1] == kDeviceIdRequest)
        std::memset(b.data() + 2, 0, 4);
    return b;
}

bool is_status_fetch(const Exchange &e)
{
    return e.kind == Kind::UsbControl && e.request_type == kStatusFetchType && e.request == kStatusFetchRequest;
}

} // namespace

UsbScript::UsbScript(const session::Session &s, PayloadOf payload, bool loose)
    : session_(s), payload_(std::move(payload)), loose_(loose)
{
    for (const auto &u : s.usb) {
        Device d(*this, u);
        for (std::size_t i = 0; i < s.exchanges.size(); ++i)
            if (is_usb(s.exchanges[i].kind) && s.exchanges[i].device == u.device)
                d.steps_.push_back(i);
        devices_.push_back(std::move(d));
    }
}

std::optional<Divergence> never_used(const session::Session &s)
{
    for (const auto &u : s.usb)
        for (const Exchange &e : s.exchanges)
            if (is_usb(e.kind) && e.device == u.device)
                return session::divergence_at(s, &e, "the program never used usb device " + u.device);
    return std::nullopt;
}

std::size_t UsbScript::Device::here(std::size_t step) const
{
    return steps_.empty() ? 0 : steps_[std::min(step, steps_.size() - 1)];
}

Divergence UsbScript::Device::diverge(std::size_t index, std::string what, const Bytes *expected,
                                      const Bytes *actual) const
{
    return session::divergence_at(script_->session_, &ex(index), std::move(what), expected, actual);
}

std::optional<ResponseDeviceInfo> UsbScript::Device::status_reply() const
{
    for (std::size_t s = next_; s < steps_.size() && at(s).kind != Kind::UsbBulkOut; ++s) {
        const Exchange &e = at(s);
        if (!is_status_fetch(e) || payload_size(e) < sizeof(ResponseDeviceInfo))
            continue;
        const Bytes bytes = script_->payload_(e);
        if (bytes.size() < sizeof(ResponseDeviceInfo))
            continue;
        ResponseDeviceInfo reply;
        std::memcpy(&reply, bytes.data(), sizeof reply);
        return reply;
    }
    return std::nullopt;
}

std::vector<ScannerTurn> UsbScript::Device::advance()
{
    std::vector<ScannerTurn> turns;
    for (; next_ < steps_.size(); ++next_) {
        const Exchange &e = at(next_);
        if (e.kind == Kind::UsbBulkOut)
            break;
        if (e.kind == Kind::UsbControl && class_or_vendor(e.request_type))
            controls_due_.push_back(next_);
        if (e.kind == Kind::UsbClaim && e.result.ok())
            claims_due_.push_back(steps_[next_]);
        if (e.kind == Kind::UsbRelease)
            releases_due_.push_back(steps_[next_]);
        if (e.kind != Kind::UsbBulkIn)
            continue;
        const std::chrono::milliseconds delay(script_->loose_ ? 0 : e.pause_ms);
        if (e.result.ok() || (e.result == Result::Timeout && payload_size(e) > 0))
            turns.push_back({ScannerTurn::Data, &e, delay});
        else if (e.result == Result::Pipe)
            turns.push_back({ScannerTurn::Stall, &e, delay});
        else if (e.result == Result::NoDevice)
            turns.push_back({ScannerTurn::Vanish, &e, delay});
        // A read that timed out empty: the silence is in the next item's pause.
    }
    return turns;
}

bool UsbScript::Device::at_cut_end() const { return at_end() && script_->session_.ending != session::Ending::End; }

void UsbScript::Device::handed(const Exchange &e, std::size_t bytes)
{
    handed_bytes_ += bytes;
    handed_.emplace_back(handed_bytes_, static_cast<std::size_t>(&e - script_->session_.exchanges.data()));
}

std::optional<Divergence> UsbScript::Device::stopped_reading(std::size_t pending, const Bytes &written) const
{
    if (pending == 0 || pending > handed_bytes_)
        return std::nullopt;
    const std::size_t read = handed_bytes_ - pending;
    std::size_t start = 0;
    for (const auto &[end, index] : handed_) {
        if (end > read) {
            const Bytes none;
            return diverge(index,
                           session::stopped_reading(read - start, end - start, static_cast<int>(index) + 1,
                                                    ex(index).line, written),
                           &none, &written);
        }
        start = end;
    }
    return std::nullopt;
}

std::optional<Divergence> UsbScript::Device::bulk_out(const Bytes &b, const UnitSeen &seen)
{
    if (at_end()) {
        if (auto d = stopped_reading(seen.in_pending, b))
            return d;
        const Bytes none;
        return diverge(steps_.empty() ? 0 : steps_.back(),
                       "the program wrote to " + info_->device + " after the end of the session", &none, &b);
    }
    if (auto d = check_controls(seen))
        return d;
    if (auto d = check_claims(seen, false))
        return d;
    const Bytes wrote = script_->payload_(at(next_));
    if (wrote != b) {
        if (auto d = stopped_reading(seen.in_pending, b))
            return d;
        return diverge(steps_[next_], "the program wrote other bytes to " + info_->device, &wrote, &b);
    }
    ++next_;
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
            return diverge(here(next_),
                           "the program made a control request on " + info_->device + " that the session does not hold",
                           &none, &got);
        }
        const Exchange &e = at(controls_due_[i]);
        const Bytes want =
            control_bytes(e.request_type, e.request, e.value, e.index, e.setup_length, script_->payload_(e));
        if (i >= fresh)
            return diverge(steps_[controls_due_[i]], "the program skipped this control request on " + info_->device,
                           &want, &none);
        const Bytes got = control_bytes(*seen[controls_seen_ + i]);
        if (comparable(got) != comparable(want))
            return diverge(steps_[controls_due_[i]], "the program made another control request on " + info_->device,
                           &want, &got);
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
        const std::vector<std::size_t> &due;
    } rows[] = {{"claim", "claiming", unit.claims, claims_due_},
                {"release", "releasing", unit.releases, releases_due_}};
    for (const auto &r : rows) {
        if (r.seen < r.due.size())
            return diverge(r.due[r.seen],
                           (ended ? std::string("the program ended without ") + r.doing
                                  : std::string("the program did not ") + r.what) +
                               " interface " + std::to_string(ex(r.due[r.seen]).number) + " of " + info_->device);
        if (r.seen > r.due.size())
            return diverge(here(next_), std::string("the program made an interface ") + r.what + " on " +
                                            info_->device + " that the session does not hold");
    }
    return std::nullopt;
}

std::optional<Divergence> UsbScript::Device::unplayed(const UnitSeen &seen, bool vanished_at_end,
                                                      std::size_t not_handed, const Exchange *first_not_handed)
{
    if (auto d = check_controls(seen))
        return d;
    if (auto d = check_claims(seen, true))
        return d;
    if (!at_end()) {
        // The rest holds a bulk OUT the program never made.
        const Bytes none, wrote = script_->payload_(at(next_));
        return diverge(steps_[next_], "the program ended without writing these bytes to " + info_->device, &wrote,
                       &none);
    }
    if (vanished_at_end || script_->loose_)
        return std::nullopt; // a cut session: what the program did not read is not known to be due
    // Unread: what the unit holds, and what it was not handed yet.
    const std::size_t pending = seen.in_pending + not_handed;
    if (pending == 0)
        return std::nullopt;
    const std::size_t read = handed_bytes_ - seen.in_pending;
    const Exchange *left = first_not_handed;
    for (const auto &[end, index] : handed_)
        if (end > read) {
            left = &ex(index);
            break;
        }
    if (!left)
        return std::nullopt;
    return session::divergence_at(script_->session_, left,
                                  "the program left " + std::to_string(pending) +
                                      " bytes of the scanner's replies on " + info_->device + " unread");
}

} // namespace vk::replay
