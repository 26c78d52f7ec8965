// The USB side of a replay as session semantics alone, without a device:
// built from a recorded session, it says per device what the scanner does
// up to the host's next bulk OUT (the bulk IN data with their pauses, a
// stall, a disappearance, the status reply), judges each bulk OUT, the
// control requests and the interface claims the program made, and tells
// what it left unplayed. Each judgement that finds the program off the
// session returns the divergence to report. The shell that runs the
// simulated unit (sim/usb/recorded_unit.h) asks it at every bulk OUT and
// tells it what it handed to the unit.
//
// Not thread-safe: the shell holds its lock around every call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "Common/structure.h"
#include "record/divergence.h"
#include "record/replay/payloads.h"
#include "record/session.h"

namespace vk::replay {

// A control request as the program made it.
struct ControlRequest {
    std::uint8_t type = 0, request = 0;
    std::uint16_t value = 0, index = 0, length = 0;
    session::Bytes data; // OUT data
};

// What the program did to a device so far, as the unit saw it.
struct UnitSeen {
    std::vector<ControlRequest> controls; // every control request, in order
    std::size_t claims = 0, releases = 0;
    std::size_t in_pending = 0; // bulk IN bytes handed to the unit and not read
};

// One thing the scanner does before the host's next bulk OUT.
struct ScannerTurn {
    enum What { Data, Stall, Vanish } what = Data;
    const session::Exchange *exchange = nullptr; // the bulk IN it plays
    std::chrono::milliseconds delay{0};          // its recorded pause (loose: none)
};

class UsbScript {
public:
    class Device;

    UsbScript(const session::Session &s, PayloadOf payload, bool loose);
    UsbScript(const UsbScript &) = delete;
    UsbScript &operator=(const UsbScript &) = delete;

    const session::Session &session() const { return session_; }
    bool loose() const { return loose_; }
    session::Bytes payload(const session::Exchange &e) const { return payload_(e); }
    std::vector<Device> &devices() { return devices_; }

private:
    const session::Session &session_;
    const PayloadOf payload_;
    const bool loose_;
    std::vector<Device> devices_;
};

// A program that never used the session's devices: reported at the first
// exchange of the first device that has one.
std::optional<session::Divergence> never_used(const session::Session &s);

class UsbScript::Device {
public:
    const session::UsbDevice &info() const { return *info_; }

    // The scanner's side up to the next bulk OUT of the host, in order; the
    // control requests, claims and releases on the way become due.
    std::vector<ScannerTurn> advance();
    // The status reply the session has the unit give up to the next bulk
    // OUT (from its status fetch), if any.
    std::optional<ResponseDeviceInfo> status_reply() const;
    // Every recorded step is played, and the session was cut: nothing more
    // is known of the scanner.
    bool at_cut_end() const;
    bool at_end() const { return next_ >= steps_.size(); }

    // The shell handed the unit the bytes of bulk IN e.
    void handed(const session::Exchange &e, std::size_t bytes);

    // The program wrote b in a bulk OUT: the divergence, or none (the step
    // is played; advance() gives what follows).
    std::optional<session::Divergence> bulk_out(const session::Bytes &b, const UnitSeen &seen);
    // Strict: the class and vendor control requests since the last check
    // are the due ones.
    std::optional<session::Divergence> check_controls(const UnitSeen &seen);
    // Strict: the interface claims and releases so far are those of the
    // session, in number (the unit has the one interface). ended: the
    // program has ended.
    std::optional<session::Divergence> check_claims(const UnitSeen &seen, bool ended) const;
    // At the program's end: a bulk OUT it never made, or (strict) scanner
    // data it left unread: `not_handed` bytes not yet given to the unit,
    // from `first_not_handed` (nullptr: none).
    std::optional<session::Divergence> unplayed(const UnitSeen &seen, bool vanished_at_end, std::size_t not_handed,
                                                const session::Exchange *first_not_handed);

private:
    friend class UsbScript;
    Device(const UsbScript &script, const session::UsbDevice &info) : script_(&script), info_(&info) {}
    const session::Exchange &at(std::size_t step) const { return script_->session_.exchanges[steps_[step]]; }
    const session::Exchange &ex(std::size_t index) const { return script_->session_.exchanges[index]; }
    std::size_t here(std::size_t step) const;
    session::Divergence diverge(std::size_t index, std::string what, const session::Bytes *expected = nullptr,
                                const session::Bytes *actual = nullptr) const;
    // The program wrote while recorded bulk IN data stayed unread: it
    // stopped reading there.
    std::optional<session::Divergence> stopped_reading(std::size_t in_pending, const session::Bytes &written) const;

    const UsbScript *script_;
    const session::UsbDevice *info_;
    std::vector<std::size_t> steps_;        // exchanges of this device
    std::size_t next_ = 0;                  // first step not played
    std::vector<std::size_t> controls_due_; // recorded control requests since the last bulk OUT
    std::size_t controls_seen_ = 0;         // class/vendor requests of the unit checked so far
    // Recorded successful interface claims, and releases, played so far.
    std::vector<std::size_t> claims_due_, releases_due_;
    // Bulk IN bytes handed to the unit: cumulative end and exchange index of each item.
    std::vector<std::pair<std::size_t, std::size_t>> handed_;
    std::size_t handed_bytes_ = 0;
};

} // namespace vk::replay
