// Reads the text form of a session (see README.md in this folder). Every
// refusal names the line and what is wrong with it.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "record/session/hex.h"
#include "record/session/session.h"
#include "record/session/session_reader.h"
#include "record/session/text_escape.h"

namespace vk::session {
namespace {

// Why a line is refused: none while it is fine. Every reader of a line's
// fields gives one, its value going to an out parameter.
using Refusal = std::optional<std::string>;

// One line split at single spaces; rest(n) is the text after n tokens.
class Line {
public:
    explicit Line(std::string_view text) : text_(text)
    {
        std::size_t i = 0;
        while (i <= text.size()) {
            const std::size_t sp = text.find(' ', i);
            const std::size_t end = sp == std::string_view::npos ? text.size() : sp;
            starts_.push_back(i);
            tokens_.push_back(text.substr(i, end - i));
            if (sp == std::string_view::npos)
                break;
            i = sp + 1;
        }
    }
    std::size_t size() const { return tokens_.size(); }
    std::string_view operator[](std::size_t i) const { return tokens_[i]; }
    std::string_view rest(std::size_t n) const
    {
        return n < tokens_.size() ? text_.substr(starts_[n]) : std::string_view();
    }

private:
    std::string_view text_;
    std::vector<std::string_view> tokens_;
    std::vector<std::size_t> starts_;
};

// A piece of the line as a message quotes it.
std::string quoted(std::string_view t) { return "'" + message_text(t) + "'"; }

// A number from min to max; a refusal states the range.
Refusal number_in(std::string_view t, const char *what, unsigned long long min, unsigned long long max,
                  unsigned long long *out, int base = 10)
{
    unsigned long long v = 0;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
    if (t.empty() || ec != std::errc() || p != t.data() + t.size() || v < min || v > max) {
        char range[64];
        std::snprintf(range, sizeof range, base == 16 ? "%llx to %llx, hex" : "%llu to %llu", min, max);
        return "bad " + std::string(what) + " " + quoted(t) + " (" + range + ")";
    }
    *out = v;
    return std::nullopt;
}

// A number from 0 to max (which T holds) into *out.
template <class T>
Refusal number(std::string_view t, const char *what, unsigned long long max, T *out, int base = 10)
{
    unsigned long long v = 0;
    if (auto refused = number_in(t, what, 0, max, &v, base))
        return refused;
    *out = static_cast<T>(v);
    return std::nullopt;
}

Refusal hex(std::string_view t, Bytes *out)
{
    std::size_t bad = 0;
    if (!from_hex(t, out, &bad)) {
        if (bad >= t.size())
            return "hex payload has an odd number of digits (" + std::to_string(t.size()) + ")";
        return "hex payload has " + quoted(t.substr(bad, 1)) + " at digit " + std::to_string(bad + 1);
    }
    return std::nullopt;
}

Refusal text(std::string_view t, std::string *out)
{
    std::size_t bad = 0;
    if (!unescape_text(t, out, &bad))
        return "broken escape at column " + std::to_string(bad + 1) + " of the text";
    return std::nullopt;
}

Refusal address(std::string_view t, std::uint32_t *out)
{
    if (!parse_ipv4(t, out))
        return "bad IPv4 address " + quoted(t);
    return std::nullopt;
}

Refusal endpoint(std::string_view t, Exchange &e)
{
    const std::size_t colon = t.rfind(':');
    if (colon == std::string_view::npos)
        return "bad address:port " + quoted(t);
    if (auto refused = address(t.substr(0, colon), &e.peer))
        return refused;
    return number(t.substr(colon + 1), "port", 65535, &e.peer_port);
}

Refusal device(std::string_view t, std::string *out)
{
    unsigned bus = 0, addr = 0;
    if (!parse_usb_device_name(t, &bus, &addr))
        return "bad USB device " + quoted(t) + " (BBB/DDD, e.g. 001/002)";
    out->assign(t);
    return std::nullopt;
}

Refusal usb_result(std::string_view t, Result *out)
{
    int code = 0;
    if (!libusb_result_code(t, &code))
        return "unknown result " + quoted(t);
    *out = Result::parse(t);
    return std::nullopt;
}

// Optional "+MS" pause at token i; *next is the index after it.
Refusal pause(const Line &l, std::size_t i, Exchange &e, std::size_t *next)
{
    *next = i;
    if (i < l.size() && !l[i].empty() && l[i][0] == '+') {
        *next = i + 1;
        return number(l[i].substr(1), "pause", 86400000, &e.pause_ms);
    }
    return std::nullopt;
}

Refusal need(const Line &l, std::size_t min, std::size_t max, const char *form)
{
    if (l.size() < min || l.size() > max)
        return std::string("expected '") + form + "'";
    return std::nullopt;
}

// Optional payload at token i, the last one.
Refusal optional_hex(const Line &l, std::size_t i, Bytes *out)
{
    if (i < l.size())
        return hex(l[i], out);
    out->clear();
    return std::nullopt;
}

Refusal channel(const Line &l, Exchange &e) { return number(l[1], "channel", 1000000, &e.channel); }

// The lines of each kind, read into e (its kind set); l[0] is the kind's name.
Refusal udp_out(const Line &l, Exchange &e)
{
    if (auto refused = need(l, 4, 4, "udp-out SOCKET ADDRESS:PORT HEX"))
        return refused;
    if (auto refused = channel(l, e))
        return refused;
    if (auto refused = endpoint(l[2], e))
        return refused;
    return hex(l[3], &e.bytes);
}

Refusal udp_in(const Line &l, Exchange &e)
{
    if (auto refused = need(l, 4, 5, "udp-in SOCKET ADDRESS:PORT [+MS] HEX"))
        return refused;
    if (auto refused = channel(l, e))
        return refused;
    if (auto refused = endpoint(l[2], e))
        return refused;
    std::size_t i = 0;
    if (auto refused = pause(l, 3, e, &i))
        return refused;
    if (auto refused = need(l, i + 1, i + 1, "udp-in SOCKET ADDRESS:PORT [+MS] HEX"))
        return refused;
    return hex(l[i], &e.bytes);
}

Refusal tcp_connect(const Line &l, Exchange &e)
{
    if (auto refused = need(l, 4, 4, "tcp-connect CONNECTION ADDRESS RESULT"))
        return refused;
    if (auto refused = channel(l, e))
        return refused;
    if (auto refused = address(l[2], &e.peer))
        return refused;
    e.peer_port = kScannerPort;
    e.result = Result::parse(l[3]);
    return std::nullopt;
}

Refusal tcp_out(const Line &l, Exchange &e)
{
    if (auto refused = need(l, 3, 3, "tcp-out CONNECTION HEX"))
        return refused;
    if (auto refused = channel(l, e))
        return refused;
    return hex(l[2], &e.bytes);
}

Refusal tcp_in(const Line &l, Exchange &e)
{
    if (auto refused = need(l, 3, 4, "tcp-in CONNECTION [+MS] HEX"))
        return refused;
    if (auto refused = channel(l, e))
        return refused;
    std::size_t i = 0;
    if (auto refused = pause(l, 2, e, &i))
        return refused;
    if (auto refused = need(l, i + 1, i + 1, "tcp-in CONNECTION [+MS] HEX"))
        return refused;
    return hex(l[i], &e.bytes);
}

Refusal tcp_end(const Line &l, Exchange &e) // tcp-eof, tcp-reset
{
    if (auto refused = need(l, 2, 3, e.kind == Kind::TcpEof ? "tcp-eof CONNECTION [+MS]" : "tcp-reset CONNECTION [+MS]"))
        return refused;
    if (auto refused = channel(l, e))
        return refused;
    std::size_t i = 0;
    if (auto refused = pause(l, 2, e, &i))
        return refused;
    if (i != l.size())
        return "bad pause " + quoted(l[2]) + " (+MS)";
    return std::nullopt;
}

Refusal tcp_close(const Line &l, Exchange &e)
{
    if (auto refused = need(l, 2, 2, "tcp-close CONNECTION"))
        return refused;
    return channel(l, e);
}

Refusal usb_open(const Line &l, Exchange &e)
{
    if (auto refused = need(l, 3, 3, "usb-open DEVICE RESULT"))
        return refused;
    if (auto refused = device(l[1], &e.device))
        return refused;
    return usb_result(l[2], &e.result);
}

Refusal usb_close(const Line &l, Exchange &e)
{
    if (auto refused = need(l, 2, 2, "usb-close DEVICE"))
        return refused;
    return device(l[1], &e.device);
}

Refusal usb_interface(const Line &l, Exchange &e) // usb-claim, usb-release
{
    if (auto refused = need(l, 4, 4,
                            e.kind == Kind::UsbClaim ? "usb-claim DEVICE INTERFACE RESULT"
                                                     : "usb-release DEVICE INTERFACE RESULT"))
        return refused;
    if (auto refused = device(l[1], &e.device))
        return refused;
    if (auto refused = number(l[2], "interface", 255, &e.number))
        return refused;
    return usb_result(l[3], &e.result);
}

Refusal usb_string(const Line &l, Exchange &e)
{
    if (l.size() < 4)
        return "expected 'usb-string DEVICE INDEX RESULT [TEXT]'";
    if (auto refused = device(l[1], &e.device))
        return refused;
    if (auto refused = number(l[2], "string index", 255, &e.number))
        return refused;
    if (auto refused = usb_result(l[3], &e.result))
        return refused;
    return text(l.rest(4), &e.text);
}

Refusal usb_control(const Line &l, Exchange &e)
{
    if (auto refused = need(l, 8, 9, "usb-ctrl DEVICE TYPE REQUEST VALUE INDEX LENGTH RESULT [HEX]"))
        return refused;
    if (auto refused = device(l[1], &e.device))
        return refused;
    if (auto refused = number(l[2], "request type", 0xff, &e.request_type, 16))
        return refused;
    if (auto refused = number(l[3], "request", 0xff, &e.request, 16))
        return refused;
    if (auto refused = number(l[4], "value", 0xffff, &e.value, 16))
        return refused;
    if (auto refused = number(l[5], "index", 0xffff, &e.index, 16))
        return refused;
    if (auto refused = number(l[6], "length", 0xffff, &e.setup_length, 16))
        return refused;
    if (!l[7].empty() && l[7][0] >= '0' && l[7][0] <= '9') {
        if (auto refused = number(l[7], "count", 0xffff, &e.count))
            return refused;
    } else if (auto refused = usb_result(l[7], &e.result)) {
        return refused;
    }
    if (auto refused = optional_hex(l, 8, &e.bytes))
        return refused;
    if (e.bytes.size() > e.setup_length)
        return "control data of " + std::to_string(e.bytes.size()) + " bytes is longer than its length " +
               std::to_string(e.setup_length);
    return std::nullopt;
}

Refusal usb_bulk_out(const Line &l, Exchange &e)
{
    if (auto refused = need(l, 5, 6, "usb-out DEVICE ENDPOINT RESULT COUNT [HEX]"))
        return refused;
    if (auto refused = device(l[1], &e.device))
        return refused;
    if (auto refused = number(l[2], "endpoint", 0xff, &e.number, 16))
        return refused;
    if (auto refused = usb_result(l[3], &e.result))
        return refused;
    if (auto refused = number(l[4], "count", 0x7fffffff, &e.count))
        return refused;
    if (auto refused = optional_hex(l, 5, &e.bytes))
        return refused;
    if (static_cast<std::size_t>(e.count) > e.bytes.size())
        return "count " + std::to_string(e.count) + " is more than the " + std::to_string(e.bytes.size()) +
               " bytes written";
    return std::nullopt;
}

Refusal usb_bulk_in(const Line &l, Exchange &e)
{
    if (auto refused = need(l, 5, 7, "usb-in DEVICE ENDPOINT LENGTH RESULT [+MS] [HEX]"))
        return refused;
    if (auto refused = device(l[1], &e.device))
        return refused;
    if (auto refused = number(l[2], "endpoint", 0xff, &e.number, 16))
        return refused;
    if (auto refused = number(l[3], "length", 0x7fffffff, &e.length))
        return refused;
    if (auto refused = usb_result(l[4], &e.result))
        return refused;
    std::size_t i = 0;
    if (auto refused = pause(l, 5, e, &i))
        return refused;
    if (i + 1 < l.size())
        return "expected 'usb-in DEVICE ENDPOINT LENGTH RESULT [+MS] [HEX]'";
    if (auto refused = optional_hex(l, i, &e.bytes))
        return refused;
    if (e.bytes.size() > static_cast<std::size_t>(e.length))
        return std::to_string(e.bytes.size()) + " bytes delivered to a read of " + std::to_string(e.length);
    return std::nullopt;
}

struct ExchangeForm {
    Kind kind;
    Refusal (*read)(const Line &, Exchange &);
};

constexpr ExchangeForm kExchangeForms[] = {
    {Kind::UdpOut, udp_out},         {Kind::UdpIn, udp_in},           {Kind::TcpConnect, tcp_connect},
    {Kind::TcpOut, tcp_out},         {Kind::TcpIn, tcp_in},           {Kind::TcpEof, tcp_end},
    {Kind::TcpReset, tcp_end},       {Kind::TcpClose, tcp_close},     {Kind::UsbOpen, usb_open},
    {Kind::UsbClose, usb_close},     {Kind::UsbClaim, usb_interface}, {Kind::UsbRelease, usb_interface},
    {Kind::UsbString, usb_string},   {Kind::UsbControl, usb_control}, {Kind::UsbBulkOut, usb_bulk_out},
    {Kind::UsbBulkIn, usb_bulk_in},
};

Refusal exchange(const Line &l, Exchange *e)
{
    for (const ExchangeForm &f : kExchangeForms)
        if (l[0] == kind_name(f.kind)) {
            e->kind = f.kind;
            return f.read(l, *e);
        }
    return "unknown line " + quoted(l[0]);
}

// "key=value" at token i with the key given.
Refusal keyed(const Line &l, std::size_t i, std::string_view key, std::string_view *value)
{
    if (i >= l.size() || l[i].substr(0, key.size() + 1) != std::string(key) + "=")
        return "expected '" + std::string(key) + "=' as field " + std::to_string(i + 1);
    *value = l[i].substr(key.size() + 1);
    return std::nullopt;
}

// The number of a "key=value" field.
template <class T>
Refusal keyed_number(const Line &l, std::size_t i, std::string_view key, const char *what, unsigned long long min,
                     unsigned long long max, T *out, int base)
{
    std::string_view value;
    if (auto refused = keyed(l, i, key, &value))
        return refused;
    unsigned long long v = 0;
    if (auto refused = number_in(value, what, min, max, &v, base))
        return refused;
    *out = static_cast<T>(v);
    return std::nullopt;
}

UsbDevice *find_device(Session &s, const std::string &name)
{
    for (auto &u : s.usb)
        if (u.device == name)
            return &u;
    return nullptr;
}

// A header line (net ..., usb device/serial/device-id); *is_header false
// when the line is no header line.
Refusal header(const Line &l, Session &s, bool *is_header)
{
    *is_header = true;
    if (l[0] == "net" && l.size() >= 2 && l[1] == "host") {
        if (auto refused = need(l, 3, 3, "net host ADDRESS/PREFIX"))
            return refused;
        const std::size_t slash = l[2].find('/');
        if (slash == std::string_view::npos)
            return "expected 'net host ADDRESS/PREFIX'";
        if (auto refused = address(l[2].substr(0, slash), &s.host_address))
            return refused;
        return number(l[2].substr(slash + 1), "prefix length", 32, &s.host_prefix);
    }
    if (l[0] == "net" && l.size() >= 2 && l[1] == "scanner") {
        if (auto refused = need(l, 3, 4, "net scanner ADDRESS [DISCOVERY-REPLY-HEX]"))
            return refused;
        NetScanner n;
        if (auto refused = address(l[2], &n.address))
            return refused;
        if (auto refused = optional_hex(l, 3, &n.discovery_reply))
            return refused;
        for (const auto &other : s.scanners)
            if (other.address == n.address)
                return "scanner " + std::string(l[2]) + " is declared twice";
        s.scanners.push_back(n);
        return std::nullopt;
    }
    if (l[0] != "usb" || l.size() < 2 || (l[1] != "device" && l[1] != "serial" && l[1] != "device-id")) {
        *is_header = false;
        if (l[0] == "net")
            return "unknown line " + quoted("net " + std::string(l.size() > 1 ? l[1] : ""));
        return std::nullopt;
    }
    if (l.size() < 3)
        return "expected a device (BBB/DDD) after " + quoted("usb " + std::string(l[1]));
    std::string name;
    if (auto refused = device(l[2], &name))
        return refused;
    if (l[1] == "device") {
        if (auto refused = need(l, 8, 8, "usb device BBB/DDD vendor=HEX product=HEX in=HEX out=HEX packet=N"))
            return refused;
        if (find_device(s, name))
            return "usb device " + name + " is declared twice";
        UsbDevice u;
        u.device = name;
        if (auto refused = keyed_number(l, 3, "vendor", "vendor", 0, 0xffff, &u.vendor, 16))
            return refused;
        if (auto refused = keyed_number(l, 4, "product", "product", 0, 0xffff, &u.product, 16))
            return refused;
        if (auto refused = keyed_number(l, 5, "in", "endpoint", 0, 0xff, &u.in_endpoint, 16))
            return refused;
        if (auto refused = keyed_number(l, 6, "out", "endpoint", 0, 0xff, &u.out_endpoint, 16))
            return refused;
        if (auto refused = keyed_number(l, 7, "packet", "packet size", 1, 65535, &u.packet_size, 10))
            return refused;
        s.usb.push_back(u);
        return std::nullopt;
    }
    UsbDevice *u = find_device(s, name);
    if (!u)
        return "usb " + std::string(l[1]) + " for " + name + " before its 'usb device' line";
    std::string t;
    if (auto refused = text(l.rest(3), &t))
        return refused;
    (l[1] == "serial" ? u->serial : u->device_id) = std::move(t);
    return std::nullopt;
}

// Every exchange refers to what came before it: a connection was connected,
// a USB device was declared.
Refusal check_context(const Exchange &e, const Session &s, std::set<int> &connections, bool usb_checked)
{
    if (e.kind == Kind::TcpConnect) {
        if (!connections.insert(e.channel).second)
            return "connection " + std::to_string(e.channel) + " is connected twice";
        return std::nullopt;
    }
    if (is_tcp(e.kind) && !connections.count(e.channel))
        return "connection " + std::to_string(e.channel) + " has no tcp-connect before it";
    if (is_usb(e.kind) && usb_checked) {
        for (const auto &u : s.usb)
            if (u.device == e.device)
                return std::nullopt;
        return "usb device " + e.device + " is not declared (no 'usb device' line)";
    }
    return std::nullopt;
}

class SessionExchanges : public ExchangeStream {
public:
    explicit SessionExchanges(const Session &s) : s_(s) {}
    bool next(Exchange *e, std::size_t *index) override
    {
        if (next_ >= s_.exchanges.size())
            return false;
        *e = s_.exchanges[next_];
        *index = next_++;
        return true;
    }

private:
    const Session &s_;
    std::size_t next_ = 0;
};

} // namespace

std::unique_ptr<ExchangeStream> exchanges_of(const Session &s) { return std::make_unique<SessionExchanges>(s); }

struct SessionParser::State {
    std::size_t keep_bytes = 0;
    Session s;
    std::set<int> connections;
    int line_no = 0;
    bool ended = false, headed = false, failed = false;
    std::uint64_t offset = 0; // of the next byte fed
    std::string partial;      // a line not yet ended (at most kMaxLineBytes)
    // The line not yet ended is a comment longer than a line may be: the
    // rest of it is passed over up to its line end.
    bool skipping = false;
    std::size_t comment_bytes = 0; // of the header comments kept
    ParseError error;
    // Version 2: serial or device-ID lines of devices not declared yet, and
    // the first exchange of a device not declared yet (their lines).
    std::map<std::string, int> undeclared_text, undeclared_use;
    ExchangeSink sink; // none: the exchanges are kept in s
    std::size_t exchanges = 0;
    int last_line = 0;

    // The line reader's steps, each giving its refusal (none: the text so
    // far is fine). A line is ended (whole in the piece fed, or joined to
    // what was held of it), held until its end comes, or passed over (the
    // rest of an over-long comment); every line is judged as a whole.
    using Verdict = std::optional<ParseError>;
    Verdict read(std::string_view piece);
    Verdict end_line(std::string_view rest, std::uint64_t at);
    Verdict hold(std::string_view piece);
    Verdict judge(std::string_view text, std::uint64_t at);
    // The refusal of the line not judged yet when it is longer than
    // kMaxLineBytes (a comment is not) or holds a NUL byte.
    Verdict oversize_or_nul(std::string_view text, std::size_t held) const;
    // The line's refusal: why it is no line of a session here.
    Refusal line(std::string_view text, std::uint64_t at);
    Refusal header_v2(const Line &l);
    // The refusal of the text as it ended.
    Refusal ending();
};

namespace {

bool is_comment(std::string_view start, bool headed) { return headed && !start.empty() && start[0] == '#'; }

// The header comments kept (the recorded command, ...): the later ones are
// passed over as the others are.
constexpr std::size_t kKeptComments = 64 * 1024;

std::string too_long() { return "the line is longer than " + std::to_string(kMaxLineBytes) + " bytes, the most a session line holds"; }

} // namespace

SessionParser::State::Verdict SessionParser::State::oversize_or_nul(std::string_view text, std::size_t held) const
{
    if (const void *nul = std::memchr(text.data(), '\0', text.size()))
        return ParseError{line_no + 1,
                          "the line holds a NUL byte at column " +
                              std::to_string(held + static_cast<std::size_t>(static_cast<const char *>(nul) - text.data()) +
                                             1) +
                              " (a session is text)"};
    if (held + text.size() > kMaxLineBytes && !is_comment(held ? std::string_view(partial) : text, headed))
        return ParseError{line_no + 1, too_long()};
    return std::nullopt;
}

SessionParser::State::Verdict SessionParser::State::judge(std::string_view text, std::uint64_t at)
{
    if (auto refused = line(text, at))
        return ParseError{line_no, std::move(*refused)};
    return std::nullopt;
}

// A piece of a line whose end has not come yet.
SessionParser::State::Verdict SessionParser::State::hold(std::string_view piece)
{
    if (skipping)
        return std::nullopt;
    if (auto refused = oversize_or_nul(piece, partial.size()))
        return refused;
    if (partial.size() + piece.size() > kMaxLineBytes) {
        // A comment: what a line may hold of it is kept, the rest passed over.
        partial.append(piece.substr(0, kMaxLineBytes - partial.size()));
        skipping = true;
        return std::nullopt;
    }
    partial.append(piece);
    return std::nullopt;
}

// The line ends with rest (its text before the line end, in this piece).
SessionParser::State::Verdict SessionParser::State::end_line(std::string_view rest, std::uint64_t at)
{
    if (partial.empty() && !skipping) {
        if (auto refused = oversize_or_nul(rest, 0))
            return refused;
        return judge(rest.substr(0, kMaxLineBytes), at); // a longer comment is cut
    }
    const bool whole = !skipping;
    if (auto refused = hold(rest))
        return refused;
    const std::uint64_t start = whole ? at - (partial.size() - rest.size()) : 0;
    auto verdict = judge(partial, start);
    partial.clear();
    skipping = false;
    return verdict;
}

SessionParser::State::Verdict SessionParser::State::read(std::string_view chunk)
{
    std::size_t pos = 0;
    while (pos < chunk.size()) {
        const std::size_t nl = chunk.find('\n', pos);
        if (nl == std::string_view::npos)
            return hold(chunk.substr(pos));
        if (auto refused = end_line(chunk.substr(pos, nl - pos), offset + pos))
            return refused;
        pos = nl + 1;
    }
    return std::nullopt;
}

// The version 2 header: lines anywhere, the last one about a thing wins.
Refusal SessionParser::State::header_v2(const Line &l)
{
    bool is_header = false;
    if (l[0] == "net" && !(l.size() >= 2 && l[1] == "scanner"))
        return header(l, s, &is_header); // the host's address, or the refusal of another 'net' line
    if (l[0] == "net") {
        if (auto refused = need(l, 3, 4, "net scanner ADDRESS [DISCOVERY-REPLY-HEX]"))
            return refused;
        std::uint32_t a = 0;
        if (auto refused = address(l[2], &a))
            return refused;
        Bytes reply;
        if (auto refused = optional_hex(l, 3, &reply))
            return refused;
        for (auto &other : s.scanners)
            if (other.address == a) {
                other.discovery_reply = std::move(reply);
                return std::nullopt;
            }
        s.scanners.push_back({a, std::move(reply)});
        return std::nullopt;
    }
    if (l.size() < 3)
        return "expected a device (BBB/DDD) after 'usb " + std::string(l[1]) + "'";
    std::string name;
    if (auto refused = device(l[2], &name))
        return refused;
    UsbDevice *u = find_device(s, name);
    if (l[1] == "device") {
        Session one;
        if (auto refused = header(l, one, &is_header))
            return refused;
        UsbDevice d = one.usb.front();
        if (!u) {
            s.usb.push_back(d);
        } else {
            d.serial = u->serial;
            d.device_id = u->device_id;
            *u = d;
        }
        undeclared_text.erase(name);
        undeclared_use.erase(name);
        return std::nullopt;
    }
    if (!u) {
        UsbDevice placeholder;
        placeholder.device = name;
        s.usb.push_back(placeholder);
        u = &s.usb.back();
        undeclared_text.emplace(name, line_no);
    }
    std::string t;
    if (auto refused = text(l.rest(3), &t))
        return refused;
    (l[1] == "serial" ? u->serial : u->device_id) = std::move(t);
    return std::nullopt;
}

Refusal SessionParser::State::line(std::string_view text, std::uint64_t at)
{
    ++line_no;
    if (!headed) {
        if (!text.empty() && text.back() == '\r')
            return "the file has CRLF line ends (line 1)";
        const Line l(text);
        if (l.size() != 2 || l[0] != "vksession")
            return "not a session file: the first line must be 'vksession " + std::to_string(kVersion) + "'";
        unsigned long long v = 0;
        if (auto refused = number(l[1], "version", 1000000, &v))
            return refused;
        if (v < static_cast<unsigned long long>(kOldestVersion) || v > static_cast<unsigned long long>(kVersion))
            return "session version " + std::to_string(v) + " is not supported (versions " +
                   std::to_string(kOldestVersion) + " to " + std::to_string(kVersion) + " are)";
        s.version = static_cast<int>(v);
        headed = true;
        return std::nullopt;
    }
    if (text.empty())
        return std::nullopt;
    if (text[0] == '#') {
        if (exchanges == 0 && s.usb.empty() && s.scanners.empty() && !s.host_address &&
            comment_bytes + text.size() <= kKeptComments) {
            comment_bytes += text.size();
            s.comments.emplace_back(text.substr(text.size() > 1 && text[1] == ' ' ? 2 : 1));
        }
        return std::nullopt;
    }
    if (ended)
        return s.ending == Ending::Died ? "text after the 'died' line" : "text after the 'end' line";
    if (!text.empty() && (text.back() == ' ' || text.back() == '\r'))
        return "the line ends in white space";
    const Line l(text);
    if (l[0] == "end") {
        if (auto refused = need(l, 2, 2, "end EXCHANGES"))
            return refused;
        std::uint64_t declared_end = 0;
        if (auto refused = number(l[1], "exchange count", 1ull << 40, &declared_end))
            return refused;
        if (declared_end != exchanges)
            return "'end' counts " + std::to_string(declared_end) + " exchanges, the file holds " +
                   std::to_string(exchanges);
        ended = true;
        return std::nullopt;
    }
    if (l[0] == "died" && s.version >= 2) {
        if (auto refused = need(l, 2, 2, "died SIGNAME"))
            return refused;
        const std::string_view sig = l[1];
        const bool named = sig.size() > 3 && sig.substr(0, 3) == "SIG" &&
                           std::all_of(sig.begin() + 3, sig.end(), [](char c) {
                               return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                           });
        if (!named)
            return "bad signal name '" + std::string(sig) + "' (SIGNAME, e.g. SIGSEGV)";
        s.ending = Ending::Died;
        s.signal = std::string(sig);
        ended = true;
        return std::nullopt;
    }
    if (s.version >= 2 && (l[0] == "net" || (l[0] == "usb" && l.size() >= 2 &&
                                             (l[1] == "device" || l[1] == "serial" || l[1] == "device-id"))))
        return header_v2(l);
    bool is_header = false;
    if (auto refused = header(l, s, &is_header))
        return refused;
    if (is_header)
        return exchanges > 0 ? Refusal("device lines belong before the first exchange") : std::nullopt;
    Exchange e;
    if (auto refused = exchange(l, &e))
        return refused;
    e.line = line_no;
    if (s.version >= 2 && is_usb(e.kind)) {
        // Its device line may come later; checked at the end.
        const UsbDevice *u = find_device(s, e.device);
        if (!u || undeclared_text.count(e.device))
            undeclared_use.emplace(e.device, line_no);
        if (auto refused = check_context(e, Session(), connections, /*usb_checked=*/false))
            return refused;
    } else if (auto refused = check_context(e, s, connections, true)) {
        return refused;
    }
    if (e.bytes.size() > keep_bytes) {
        // Left in the text: the payload is the last field of its line.
        e.payload_at = at + (text.size() - 2 * e.bytes.size());
        e.payload_size = e.bytes.size();
        Bytes().swap(e.bytes);
    }
    last_line = line_no;
    if (sink)
        sink(std::move(e), exchanges);
    else
        s.exchanges.push_back(std::move(e));
    ++exchanges;
    return std::nullopt;
}

Refusal SessionParser::State::ending()
{
    if (!partial.empty() || skipping) {
        ++line_no;
        return "the line is cut short (no line end): the file was truncated";
    }
    if (!headed)
        return "not a session file: it is empty";
    if (!undeclared_text.empty() || !undeclared_use.empty()) {
        // The earliest line about a device that never got its 'usb device' line.
        std::pair<int, std::string> first{0, ""};
        for (const auto &[name, line] : undeclared_text)
            if (!first.first || line < first.first)
                first = {line, "usb serial or device-id for " + name + " without a 'usb device' line in the file"};
        for (const auto &[name, line] : undeclared_use)
            if (!first.first || line < first.first)
                first = {line, "usb device " + name + " is not declared (no 'usb device' line)"};
        line_no = first.first;
        return first.second;
    }
    if (!ended) {
        if (s.version < 2) {
            ++line_no;
            return "the file ends without its 'end' line: it was cut short";
        }
        s.ending = Ending::Cut;
    }
    return std::nullopt;
}

SessionParser::SessionParser(std::size_t keep_bytes) : state_(std::make_unique<State>())
{
    state_->keep_bytes = keep_bytes;
}

SessionParser::~SessionParser() = default;

bool SessionParser::feed(std::string_view chunk)
{
    State &st = *state_;
    if (st.failed)
        return false;
    auto refused = st.read(chunk);
    st.offset += chunk.size();
    if (refused) {
        st.failed = true;
        st.error = std::move(*refused);
        return false;
    }
    return true;
}

bool SessionParser::finish()
{
    State &st = *state_;
    if (st.failed)
        return false;
    if (auto refused = st.ending()) {
        st.failed = true;
        st.error = {st.line_no, std::move(*refused)};
        return false;
    }
    return true;
}

const ParseError &SessionParser::error() const { return state_->error; }

Session SessionParser::take() { return std::move(state_->s); }

void SessionParser::send_exchanges_to(ExchangeSink sink) { state_->sink = std::move(sink); }

std::size_t SessionParser::exchange_count() const { return state_->exchanges; }

int SessionParser::last_exchange_line() const { return state_->last_line; }

bool parse_session(std::string_view all, Session *out, ParseError *error)
{
    SessionParser p;
    if (!p.feed(all) || !p.finish()) {
        *error = p.error();
        return false;
    }
    *out = p.take();
    return true;
}

} // namespace vk::session
