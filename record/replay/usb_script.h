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
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Common/structure.h"
#include "record/session/divergence.h"
#include "record/replay/payloads.h"
#include "record/session/session.h"
#include "record/session/session_reader.h"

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
    session::Exchange exchange;                  // the bulk IN it plays
    std::size_t index = 0;                       // its index in the session
    std::chrono::milliseconds delay{0};          // its recorded pause (loose: none)
};

// A session's exchanges, read from the first each time it is called.
using OpenExchanges = std::function<std::unique_ptr<session::ExchangeStream>()>;

class UsbScript {
public:
    class Device;

    // s: the session with its exchanges in memory.
    UsbScript(const session::Session &s, PayloadOf payload, bool loose);
    // header: the session's header and ending (its exchanges need not be
    // held); each device reads them through one stream from open, so
    // that what it holds does not grow with the session's length.
    UsbScript(const session::Session &header, OpenExchanges open, PayloadOf payload, bool loose);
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
// The same of a session whose exchanges are read through open.
std::optional<session::Divergence> never_used(const session::Session &header, const OpenExchanges &open);

class UsbScript::Device {
public:
    const session::UsbDevice &info() const { return *info_; }

    // The scanner's side up to the next bulk OUT of the host becomes due
    // (next_turn() gives it, turn by turn); the control requests, claims
    // and releases on the way become due as the stream passes them.
    void advance();
    // The next thing due that the scanner does, in order (nullptr: none
    // until the next advance()); take_turn() passes it. What lies before
    // it in the session is passed (and noted) by then.
    const ScannerTurn *next_turn();
    void take_turn();
    // The status reply the session has the unit give up to the next bulk
    // OUT (its first status fetch after the last one), if any; known once
    // the stream has passed that fetch.
    std::optional<ResponseDeviceInfo> status_reply() const { return status_reply_; }
    // Every recorded step is played, and the session was cut: nothing more
    // is known of the scanner.
    bool at_cut_end() const;
    bool at_end() const;

    // The shell handed the unit `bytes` bytes of the turn; `unread` is what
    // the unit held of earlier turns just before (what the host had not
    // read of them).
    void handed(const ScannerTurn &t, std::size_t bytes, std::size_t unread);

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
    // data it left unread, held by the unit or due and not handed to it.
    std::optional<session::Divergence> unplayed(const UnitSeen &seen, bool vanished_at_end);

    // An exchange of this device as the script keeps it.
    struct Step {
        session::Exchange exchange;
        std::size_t index = 0; // in the session
    };
    // A claim or release as the script keeps it.
    struct Interface {
        std::size_t index = 0;
        int line = 0, number = 0;
    };
    // Bulk IN data handed to the unit: the end of its bytes counted from
    // the first handed, and its exchange.
    struct Handed {
        std::size_t end = 0, index = 0;
        int line = 0;
    };

private:
    friend class UsbScript;
    Device(const UsbScript &script, const session::UsbDevice &info, OpenExchanges open);
    // The next exchange of this device from stream: false after the last.
    bool next_of_device(session::ExchangeStream &stream, Step *step) const;
    // Notes what an exchange passed between the scanner's turns makes due.
    void pass(const Step &s);
    // Reads on to the host's next bulk OUT (the program wrote `written`),
    // keeping the scanner's turns passed on the way; the divergence when
    // they are more than kMaxSkipped bytes.
    std::optional<session::Divergence> reach_bulk_out(const session::Bytes &written);
    static constexpr std::size_t kMaxSkipped = 4u << 20;
    // The step the program is at: the next bulk OUT, or the device's last exchange.
    const Step *here() const { return bulk_out_ ? &*bulk_out_ : last_ ? &*last_ : nullptr; }
    session::Divergence diverge(const Step *at, std::string what, const session::Bytes *expected = nullptr,
                                const session::Bytes *actual = nullptr) const;
    session::Divergence diverge(std::size_t index, int line, std::string what,
                                const session::Bytes *expected = nullptr, const session::Bytes *actual = nullptr) const;
    // The program wrote while recorded bulk IN data due before the write
    // stayed unread: it stopped reading where its reads had got to, in the
    // data the unit holds (in_pending of what it was handed) or, with all
    // that read, at the first data not handed yet. Asked once the write's
    // place is reached, with the turns due before it kept.
    std::optional<session::Divergence> stopped_reading(std::size_t in_pending, const session::Bytes &written) const;

    const UsbScript *script_;
    const session::UsbDevice *info_;
    // One reader of the device's exchanges, which goes on one scanner's
    // turn at a time and stops at the host's next bulk OUT: a compressed
    // file is decoded once, whatever the session's length.
    std::unique_ptr<session::ExchangeStream> in_;
    std::optional<Step> bulk_out_;    // the next bulk OUT, once reached
    std::optional<Step> last_;        // the last exchange read
    std::optional<ScannerTurn> turn_; // the next turn, when known
    // Turns due before a bulk OUT that the host made first, played after it.
    std::deque<ScannerTurn> skipped_;
    bool ended_ = false; // the reader has passed the device's last exchange
    std::optional<ResponseDeviceInfo> status_reply_;
    std::vector<Step> controls_due_;        // recorded control requests since the last bulk OUT
    std::size_t controls_seen_ = 0;         // class/vendor requests of the unit checked so far
    // Recorded successful interface claims, and releases, played so far.
    std::vector<Interface> claims_due_, releases_due_;
    // Bulk IN items handed to the unit that the host may not have read yet
    // (the earlier ones are dropped: all_read_ is where they ended).
    std::deque<Handed> handed_;
    std::size_t all_read_ = 0;
    std::size_t handed_bytes_ = 0;
    // Bulk IN payload bytes (as recorded) due so far, and handed so far.
    std::size_t due_size_ = 0, handed_size_ = 0;
};

} // namespace vk::replay
