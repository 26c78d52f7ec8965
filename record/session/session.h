// A recorded scanner session: what the transport libraries and the
// scanner(s) said to each other, as plain data. The text form (one exchange
// a line, payloads in hex) is described in record/README.md; parse_session()
// reads it and format_session() writes it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/internal/ipv4_text.h"
#include "Common/internal/scanner_wire.h"

namespace vk::session {

using Bytes = std::vector<std::uint8_t>;

inline constexpr int kVersion = 2;
// Version 1 files (written all at once at exit) are still read.
inline constexpr int kOldestVersion = 1;
using vk::kScannerPort;
// The longest line a session holds, without its line end: every reader
// refuses a longer one, and every writer keeps its lines within it.
inline constexpr std::size_t kMaxLineBytes = std::size_t(4) << 20;
// The writers split the bytes of one TCP send or receive into lines of at
// most this many (the same bytes in other pieces, to replay and diff); the
// other payloads are bounded by their kind (a datagram, a control
// transfer, a USB packet) well below a line.
inline constexpr std::size_t kMaxTcpPayloadBytes = std::size_t(1) << 20;
// Scanner-side silences shorter than this are not written down.
inline constexpr std::uint64_t kPauseThresholdMs = 50;

enum class Kind {
    // network
    UdpOut,     // host datagram to the scanner port: channel (socket), peer = destination
    UdpIn,      // datagram to the host: channel, peer = sender
    TcpConnect, // channel (connection), peer = scanner, result
    TcpOut,     // bytes the host sent
    TcpIn,      // bytes the host received
    TcpEof,     // the scanner ended its sending side
    TcpReset,   // the scanner reset the connection
    TcpClose,   // the host closed the connection
    // USB
    UsbOpen,    // result
    UsbClose,
    UsbClaim,   // number = interface, result
    UsbRelease, // number = interface, result
    UsbString,  // number = string index, result, text
    UsbControl, // setup, result (count or error), bytes: OUT data or IN reply
    UsbBulkOut, // number = endpoint, result, count = bytes taken, bytes = the host's buffer
    UsbBulkIn,  // number = endpoint, length = asked, result, bytes = delivered
};

// The kinds of a TCP connection (tcp-connect to tcp-close), and of a USB device.
constexpr bool is_tcp(Kind k)
{
    switch (k) {
    case Kind::TcpConnect:
    case Kind::TcpOut:
    case Kind::TcpIn:
    case Kind::TcpEof:
    case Kind::TcpReset:
    case Kind::TcpClose:
        return true;
    default:
        return false;
    }
}
constexpr bool is_usb(Kind k)
{
    switch (k) {
    case Kind::UsbOpen:
    case Kind::UsbClose:
    case Kind::UsbClaim:
    case Kind::UsbRelease:
    case Kind::UsbString:
    case Kind::UsbControl:
    case Kind::UsbBulkOut:
    case Kind::UsbBulkIn:
        return true;
    default:
        return false;
    }
}

// What an exchange came to (its RESULT field), read once from its name:
// "ok", a time-out, a libusb error name, or a name of its own (an errno name
// of a connect, "error-N" for a libusb code the names do not know), kept as
// written so that the text is written back the same.
class Result {
public:
    enum Code : std::uint8_t {
        Ok, Timeout, Io, InvalidParam, Access, NoDevice, NotFound, Busy, Overflow, Pipe, Interrupted, NoMem,
        NotSupported, Other,
        Named, // none of the above: name() is the word as written
    };
    Result() = default;
    Result(Code code) : code_(code) {}
    Result(const Result &other) { *this = other; }
    Result(Result &&) = default;
    Result &operator=(const Result &other)
    {
        code_ = other.code_;
        named_ = other.named_ ? std::make_unique<std::string>(*other.named_) : nullptr;
        return *this;
    }
    Result &operator=(Result &&) = default;
    // The result a name stands for; any word that is no libusb name is Named.
    static Result parse(std::string_view name);
    Code code() const { return code_; }
    bool ok() const { return code_ == Ok; }
    // A time-out as libusb or a connect's errno tells it ("timeout", "ETIMEDOUT").
    bool timed_out() const { return code_ == Timeout || (code_ == Named && named_ && *named_ == "ETIMEDOUT"); }
    // As written in the session.
    std::string name() const;
    bool operator==(const Result &other) const
    {
        return code_ == other.code_ && (code_ != Named || name() == other.name());
    }

private:
    Code code_ = Ok;
    // Named only; held apart, so that the common results take no room for it.
    std::unique_ptr<std::string> named_;
};

// The small fields first, so that they pack: a USB replay of a big scan
// holds hundreds of thousands of these.
struct Exchange {
    Kind kind = Kind::TcpOut;
    int line = 0;              // line in the text it was parsed from (0: not parsed)
    int channel = 0;           // network: connection or socket number
    std::uint32_t peer = 0;    // network: IPv4 address, network byte order
    int number = 0;            // interface, string index or endpoint
    int length = 0;            // USB IN: bytes asked
    int count = 0;             // USB OUT: bytes taken; control: bytes moved
    std::uint16_t peer_port = 0;
    std::uint8_t request_type = 0, request = 0;
    std::uint16_t value = 0, index = 0, setup_length = 0;
    Result result;             // Ok unless the line says otherwise
    std::string device;        // USB: "BBB/DDD"
    std::uint64_t pause_ms = 0; // scanner side: silence before this (0: none noted)
    Bytes bytes;
    std::string text;           // usb-string
    // A payload left in the session text by the reader (bytes empty): where
    // its hex starts in the text, and its size in bytes. 0: none.
    std::uint64_t payload_at = 0;
    std::size_t payload_size = 0;

    bool operator==(const Exchange &) const = default;
};

// The lines of one TCP send or receive, e with all its bytes: put(line)
// for each, in order, each of at most kMaxTcpPayloadBytes, the first
// keeping its pause; e itself when it fits in one.
template <class Put>
void put_tcp_lines(Exchange e, Put &&put)
{
    if (e.bytes.size() <= kMaxTcpPayloadBytes) {
        put(std::move(e));
        return;
    }
    const Bytes all = std::move(e.bytes);
    e.bytes.clear();
    for (std::size_t at = 0; at < all.size(); at += kMaxTcpPayloadBytes) {
        Exchange part = e;
        part.pause_ms = at == 0 ? e.pause_ms : 0;
        const auto from = all.begin() + static_cast<std::ptrdiff_t>(at);
        part.bytes.assign(from, from + static_cast<std::ptrdiff_t>(std::min(all.size() - at, kMaxTcpPayloadBytes)));
        put(std::move(part));
    }
}

struct NetScanner {
    std::uint32_t address = 0;
    Bytes discovery_reply; // its answer to the broadcast request; empty: none heard
    bool operator==(const NetScanner &) const = default;
};

struct UsbDevice {
    std::string device; // "BBB/DDD"
    std::uint16_t vendor = 0, product = 0;
    std::uint8_t in_endpoint = kBulkInEndpoint, out_endpoint = kBulkOutEndpoint;
    int packet_size = 512;
    std::optional<std::string> serial;
    std::optional<std::string> device_id;
    bool operator==(const UsbDevice &) const = default;
};

// How a session file ends: 'end N' (the program exited), 'died SIGNAME'
// (the recorder saw it die of that signal), or nothing (version 2: the
// program was killed, or the copy stops at a line end).
enum class Ending { End, Died, Cut };

struct Session {
    int version = kVersion;
    Ending ending = Ending::End;
    std::string signal;                // Died: "SIGSEGV", ...
    std::vector<std::string> comments; // header comments, without "# "
    std::uint32_t host_address = 0;    // 0: not known
    int host_prefix = 24;
    std::vector<NetScanner> scanners;
    std::vector<UsbDevice> usb;
    std::vector<Exchange> exchanges; // exchange n is exchanges[n - 1]
    bool operator==(const Session &) const = default;
};

struct ParseError {
    int line = 0; // 1-based; the line after the last for a file cut short
    std::string reason;
};

// Reads a session text; false with *error (line and reason) when the text is
// not a whole, well-formed session.
bool parse_session(std::string_view text, Session *out, ParseError *error);

std::string format_exchange(const Exchange &e);
// A whole session in one piece (header first, `end` last), as version 1 has it.
std::string format_session(const Session &s);
// The header lines, without their line end.
std::string format_host_line(std::uint32_t address, int prefix);
std::string format_scanner_line(const NetScanner &n);
std::string format_usb_device_line(const UsbDevice &u);
// `usb serial D TEXT` (what "serial") and `usb device-id D TEXT`.
std::string format_usb_text_line(const char *what, const std::string &device, const std::string &text);
// The parts of format_session(), for a writer that streams the exchanges:
// the version and header lines (s.exchanges are not looked at), and the
// closing line.
std::string format_header(const Session &s);
std::string format_end(std::size_t exchanges);

// Names of the exchange kinds as written ("tcp-out", ...).
const char *kind_name(Kind k);

// "BBB/DDD" of a bus and address.
std::string usb_device_name(unsigned bus, unsigned address);
// false for text that is not "BBB/DDD" with both parts 0-255.
bool parse_usb_device_name(std::string_view text, unsigned *bus, unsigned *address);

// Result name of a libusb return code ("ok" for 0 and above).
std::string libusb_result_name(int code);
// The result of a libusb return code.
Result libusb_result(int code);
// The libusb return code of a result name; false for an unknown one.
bool libusb_result_code(std::string_view name, int *code);

// Dotted IPv4 text (Common/internal/ipv4_text.h).
using vk::ipv4_text;
using vk::parse_ipv4;

} // namespace vk::session
