// Reads the text form of a session (see README.md in this folder). Every
// refusal names the line and what is wrong with it.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "record/session/hex.h"
#include "record/session/session.h"
#include "record/session/session_reader.h"
#include "record/session/text_escape.h"

namespace vk::session {
namespace {

struct Failure {
    std::string reason;
};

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
unsigned long long number_in(std::string_view t, const char *what, unsigned long long min, unsigned long long max,
                             int base = 10)
{
    unsigned long long v = 0;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
    if (t.empty() || ec != std::errc() || p != t.data() + t.size() || v < min || v > max) {
        char range[64];
        std::snprintf(range, sizeof range, base == 16 ? "%llx to %llx, hex" : "%llu to %llu", min, max);
        throw Failure{"bad " + std::string(what) + " " + quoted(t) + " (" + range + ")"};
    }
    return v;
}

unsigned long long number(std::string_view t, const char *what, unsigned long long max, int base = 10)
{
    return number_in(t, what, 0, max, base);
}

Bytes hex(std::string_view t)
{
    Bytes b;
    std::size_t bad = 0;
    if (!from_hex(t, &b, &bad)) {
        if (bad >= t.size())
            throw Failure{"hex payload has an odd number of digits (" + std::to_string(t.size()) + ")"};
        throw Failure{"hex payload has " + quoted(t.substr(bad, 1)) + " at digit " + std::to_string(bad + 1)};
    }
    return b;
}

std::string text(std::string_view t)
{
    std::string out;
    std::size_t bad = 0;
    if (!unescape_text(t, &out, &bad))
        throw Failure{"broken escape at column " + std::to_string(bad + 1) + " of the text"};
    return out;
}

std::uint32_t address(std::string_view t)
{
    std::uint32_t a = 0;
    if (!parse_ipv4(t, &a))
        throw Failure{"bad IPv4 address " + quoted(t)};
    return a;
}

void endpoint(std::string_view t, Exchange &e)
{
    const std::size_t colon = t.rfind(':');
    if (colon == std::string_view::npos)
        throw Failure{"bad address:port " + quoted(t)};
    e.peer = address(t.substr(0, colon));
    e.peer_port = static_cast<std::uint16_t>(number(t.substr(colon + 1), "port", 65535));
}

std::string device(std::string_view t)
{
    unsigned bus = 0, addr = 0;
    if (!parse_usb_device_name(t, &bus, &addr))
        throw Failure{"bad USB device " + quoted(t) + " (BBB/DDD, e.g. 001/002)"};
    return std::string(t);
}

Result usb_result(std::string_view t)
{
    int code = 0;
    if (!libusb_result_code(t, &code))
        throw Failure{"unknown result " + quoted(t)};
    return Result::parse(t);
}

// Optional "+MS" pause at token i; returns the index after it.
std::size_t pause(const Line &l, std::size_t i, Exchange &e)
{
    if (i < l.size() && !l[i].empty() && l[i][0] == '+') {
        e.pause_ms = number(l[i].substr(1), "pause", 86400000);
        return i + 1;
    }
    return i;
}

void need(const Line &l, std::size_t min, std::size_t max, const char *form)
{
    if (l.size() < min || l.size() > max)
        throw Failure{std::string("expected '") + form + "'"};
}

// Optional payload at token i, the last one.
Bytes optional_hex(const Line &l, std::size_t i) { return i < l.size() ? hex(l[i]) : Bytes(); }

void channel(const Line &l, Exchange &e) { e.channel = static_cast<int>(number(l[1], "channel", 1000000)); }

// The lines of each kind, read into e (its kind set); l[0] is the kind's name.
void udp_out(const Line &l, Exchange &e)
{
    need(l, 4, 4, "udp-out SOCKET ADDRESS:PORT HEX");
    channel(l, e);
    endpoint(l[2], e);
    e.bytes = hex(l[3]);
}

void udp_in(const Line &l, Exchange &e)
{
    need(l, 4, 5, "udp-in SOCKET ADDRESS:PORT [+MS] HEX");
    channel(l, e);
    endpoint(l[2], e);
    const std::size_t i = pause(l, 3, e);
    need(l, i + 1, i + 1, "udp-in SOCKET ADDRESS:PORT [+MS] HEX");
    e.bytes = hex(l[i]);
}

void tcp_connect(const Line &l, Exchange &e)
{
    need(l, 4, 4, "tcp-connect CONNECTION ADDRESS RESULT");
    channel(l, e);
    e.peer = address(l[2]);
    e.peer_port = kScannerPort;
    e.result = Result::parse(l[3]);
}

void tcp_out(const Line &l, Exchange &e)
{
    need(l, 3, 3, "tcp-out CONNECTION HEX");
    channel(l, e);
    e.bytes = hex(l[2]);
}

void tcp_in(const Line &l, Exchange &e)
{
    need(l, 3, 4, "tcp-in CONNECTION [+MS] HEX");
    channel(l, e);
    const std::size_t i = pause(l, 2, e);
    need(l, i + 1, i + 1, "tcp-in CONNECTION [+MS] HEX");
    e.bytes = hex(l[i]);
}

void tcp_end(const Line &l, Exchange &e) // tcp-eof, tcp-reset
{
    need(l, 2, 3, e.kind == Kind::TcpEof ? "tcp-eof CONNECTION [+MS]" : "tcp-reset CONNECTION [+MS]");
    channel(l, e);
    if (pause(l, 2, e) != l.size())
        throw Failure{"bad pause " + quoted(l[2]) + " (+MS)"};
}

void tcp_close(const Line &l, Exchange &e)
{
    need(l, 2, 2, "tcp-close CONNECTION");
    channel(l, e);
}

void usb_open(const Line &l, Exchange &e)
{
    need(l, 3, 3, "usb-open DEVICE RESULT");
    e.device = device(l[1]);
    e.result = usb_result(l[2]);
}

void usb_close(const Line &l, Exchange &e)
{
    need(l, 2, 2, "usb-close DEVICE");
    e.device = device(l[1]);
}

void usb_interface(const Line &l, Exchange &e) // usb-claim, usb-release
{
    need(l, 4, 4,
         e.kind == Kind::UsbClaim ? "usb-claim DEVICE INTERFACE RESULT" : "usb-release DEVICE INTERFACE RESULT");
    e.device = device(l[1]);
    e.number = static_cast<int>(number(l[2], "interface", 255));
    e.result = usb_result(l[3]);
}

void usb_string(const Line &l, Exchange &e)
{
    if (l.size() < 4)
        throw Failure{"expected 'usb-string DEVICE INDEX RESULT [TEXT]'"};
    e.device = device(l[1]);
    e.number = static_cast<int>(number(l[2], "string index", 255));
    e.result = usb_result(l[3]);
    e.text = text(l.rest(4));
}

void usb_control(const Line &l, Exchange &e)
{
    need(l, 8, 9, "usb-ctrl DEVICE TYPE REQUEST VALUE INDEX LENGTH RESULT [HEX]");
    e.device = device(l[1]);
    e.request_type = static_cast<std::uint8_t>(number(l[2], "request type", 0xff, 16));
    e.request = static_cast<std::uint8_t>(number(l[3], "request", 0xff, 16));
    e.value = static_cast<std::uint16_t>(number(l[4], "value", 0xffff, 16));
    e.index = static_cast<std::uint16_t>(number(l[5], "index", 0xffff, 16));
    e.setup_length = static_cast<std::uint16_t>(number(l[6], "length", 0xffff, 16));
    if (!l[7].empty() && l[7][0] >= '0' && l[7][0] <= '9') {
        e.count = static_cast<int>(number(l[7], "count", 0xffff));
    } else {
        e.result = usb_result(l[7]);
    }
    e.bytes = optional_hex(l, 8);
    if (e.bytes.size() > e.setup_length)
        throw Failure{"control data of " + std::to_string(e.bytes.size()) + " bytes is longer than its length " +
                      std::to_string(e.setup_length)};
}

void usb_bulk_out(const Line &l, Exchange &e)
{
    need(l, 5, 6, "usb-out DEVICE ENDPOINT RESULT COUNT [HEX]");
    e.device = device(l[1]);
    e.number = static_cast<int>(number(l[2], "endpoint", 0xff, 16));
    e.result = usb_result(l[3]);
    e.count = static_cast<int>(number(l[4], "count", 0x7fffffff));
    e.bytes = optional_hex(l, 5);
    if (static_cast<std::size_t>(e.count) > e.bytes.size())
        throw Failure{"count " + std::to_string(e.count) + " is more than the " + std::to_string(e.bytes.size()) +
                      " bytes written"};
}

void usb_bulk_in(const Line &l, Exchange &e)
{
    need(l, 5, 7, "usb-in DEVICE ENDPOINT LENGTH RESULT [+MS] [HEX]");
    e.device = device(l[1]);
    e.number = static_cast<int>(number(l[2], "endpoint", 0xff, 16));
    e.length = static_cast<int>(number(l[3], "length", 0x7fffffff));
    e.result = usb_result(l[4]);
    const std::size_t i = pause(l, 5, e);
    if (i + 1 < l.size())
        throw Failure{"expected 'usb-in DEVICE ENDPOINT LENGTH RESULT [+MS] [HEX]'"};
    e.bytes = optional_hex(l, i);
    if (e.bytes.size() > static_cast<std::size_t>(e.length))
        throw Failure{std::to_string(e.bytes.size()) + " bytes delivered to a read of " + std::to_string(e.length)};
}

struct ExchangeForm {
    Kind kind;
    void (*read)(const Line &, Exchange &);
};

constexpr ExchangeForm kExchangeForms[] = {
    {Kind::UdpOut, udp_out},         {Kind::UdpIn, udp_in},           {Kind::TcpConnect, tcp_connect},
    {Kind::TcpOut, tcp_out},         {Kind::TcpIn, tcp_in},           {Kind::TcpEof, tcp_end},
    {Kind::TcpReset, tcp_end},       {Kind::TcpClose, tcp_close},     {Kind::UsbOpen, usb_open},
    {Kind::UsbClose, usb_close},     {Kind::UsbClaim, usb_interface}, {Kind::UsbRelease, usb_interface},
    {Kind::UsbString, usb_string},   {Kind::UsbControl, usb_control}, {Kind::UsbBulkOut, usb_bulk_out},
    {Kind::UsbBulkIn, usb_bulk_in},
};

Exchange exchange(const Line &l)
{
    Exchange e;
    for (const ExchangeForm &f : kExchangeForms)
        if (l[0] == kind_name(f.kind)) {
            e.kind = f.kind;
            f.read(l, e);
            return e;
        }
    throw Failure{"unknown line " + quoted(l[0])};
}

// "key=value" at token i with the key given.
std::string_view keyed(const Line &l, std::size_t i, std::string_view key)
{
    if (i >= l.size() || l[i].substr(0, key.size() + 1) != std::string(key) + "=")
        throw Failure{"expected '" + std::string(key) + "=' as field " + std::to_string(i + 1)};
    return l[i].substr(key.size() + 1);
}

UsbDevice *find_device(Session &s, const std::string &name)
{
    for (auto &u : s.usb)
        if (u.device == name)
            return &u;
    return nullptr;
}

// A header line (net ..., usb device/serial/device-id); false when the line
// is no header line.
bool header(const Line &l, Session &s)
{
    if (l[0] == "net" && l.size() >= 2 && l[1] == "host") {
        need(l, 3, 3, "net host ADDRESS/PREFIX");
        const std::size_t slash = l[2].find('/');
        if (slash == std::string_view::npos)
            throw Failure{"expected 'net host ADDRESS/PREFIX'"};
        s.host_address = address(l[2].substr(0, slash));
        s.host_prefix = static_cast<int>(number(l[2].substr(slash + 1), "prefix length", 32));
        return true;
    }
    if (l[0] == "net" && l.size() >= 2 && l[1] == "scanner") {
        need(l, 3, 4, "net scanner ADDRESS [DISCOVERY-REPLY-HEX]");
        NetScanner n;
        n.address = address(l[2]);
        n.discovery_reply = optional_hex(l, 3);
        for (const auto &other : s.scanners)
            if (other.address == n.address)
                throw Failure{"scanner " + std::string(l[2]) + " is declared twice"};
        s.scanners.push_back(n);
        return true;
    }
    if (l[0] != "usb" || l.size() < 2 || (l[1] != "device" && l[1] != "serial" && l[1] != "device-id"))
        return l[0] == "net" ? throw Failure{"unknown line " + quoted("net " + std::string(l.size() > 1 ? l[1] : ""))}
                             : false;
    if (l.size() < 3)
        throw Failure{"expected a device (BBB/DDD) after " + quoted("usb " + std::string(l[1]))};
    const std::string name = device(l[2]);
    if (l[1] == "device") {
        need(l, 8, 8, "usb device BBB/DDD vendor=HEX product=HEX in=HEX out=HEX packet=N");
        if (find_device(s, name))
            throw Failure{"usb device " + name + " is declared twice"};
        UsbDevice u;
        u.device = name;
        u.vendor = static_cast<std::uint16_t>(number(keyed(l, 3, "vendor"), "vendor", 0xffff, 16));
        u.product = static_cast<std::uint16_t>(number(keyed(l, 4, "product"), "product", 0xffff, 16));
        u.in_endpoint = static_cast<std::uint8_t>(number(keyed(l, 5, "in"), "endpoint", 0xff, 16));
        u.out_endpoint = static_cast<std::uint8_t>(number(keyed(l, 6, "out"), "endpoint", 0xff, 16));
        u.packet_size = static_cast<int>(number_in(keyed(l, 7, "packet"), "packet size", 1, 65535));
        s.usb.push_back(u);
        return true;
    }
    UsbDevice *u = find_device(s, name);
    if (!u)
        throw Failure{"usb " + std::string(l[1]) + " for " + name + " before its 'usb device' line"};
    (l[1] == "serial" ? u->serial : u->device_id) = text(l.rest(3));
    return true;
}

// Every exchange refers to what came before it: a connection was connected,
// a USB device was declared.
void check_context(const Exchange &e, const Session &s, std::set<int> &connections, bool usb_checked)
{
    if (e.kind == Kind::TcpConnect) {
        if (!connections.insert(e.channel).second)
            throw Failure{"connection " + std::to_string(e.channel) + " is connected twice"};
        return;
    }
    if (is_tcp(e.kind) && !connections.count(e.channel))
        throw Failure{"connection " + std::to_string(e.channel) + " has no tcp-connect before it"};
    if (is_usb(e.kind) && usb_checked) {
        for (const auto &u : s.usb)
            if (u.device == e.device)
                return;
        throw Failure{"usb device " + e.device + " is not declared (no 'usb device' line)"};
    }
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
    std::string partial;      // a line not yet ended
    ParseError error;
    // Version 2: serial or device-ID lines of devices not declared yet, and
    // the first exchange of a device not declared yet (their lines).
    std::map<std::string, int> undeclared_text, undeclared_use;
    ExchangeSink sink; // none: the exchanges are kept in s
    std::size_t exchanges = 0;
    int last_line = 0;

    void line(std::string_view text, std::uint64_t at);
    void header_v2(const Line &l);
};

// The version 2 header: lines anywhere, the last one about a thing wins.
void SessionParser::State::header_v2(const Line &l)
{
    if (l[0] == "net" && !(l.size() >= 2 && l[1] == "scanner")) {
        header(l, s); // the host's address, or the refusal of another 'net' line
        return;
    }
    if (l[0] == "net") {
        need(l, 3, 4, "net scanner ADDRESS [DISCOVERY-REPLY-HEX]");
        const std::uint32_t a = address(l[2]);
        for (auto &other : s.scanners)
            if (other.address == a) {
                other.discovery_reply = optional_hex(l, 3);
                return;
            }
        s.scanners.push_back({a, optional_hex(l, 3)});
        return;
    }
    if (l.size() < 3)
        throw Failure{"expected a device (BBB/DDD) after 'usb " + std::string(l[1]) + "'"};
    const std::string name = device(l[2]);
    UsbDevice *u = find_device(s, name);
    if (l[1] == "device") {
        Session one;
        header(l, one);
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
        return;
    }
    if (!u) {
        UsbDevice placeholder;
        placeholder.device = name;
        s.usb.push_back(placeholder);
        u = &s.usb.back();
        undeclared_text.emplace(name, line_no);
    }
    (l[1] == "serial" ? u->serial : u->device_id) = text(l.rest(3));
}

void SessionParser::State::line(std::string_view text, std::uint64_t at)
{
    ++line_no;
    if (!headed) {
        if (!text.empty() && text.back() == '\r')
            throw Failure{"the file has CRLF line ends (line 1)"};
        const Line l(text);
        if (l.size() != 2 || l[0] != "vksession")
            throw Failure{"not a session file: the first line must be 'vksession " + std::to_string(kVersion) + "'"};
        const auto v = number(l[1], "version", 1000000);
        if (v < static_cast<unsigned long long>(kOldestVersion) || v > static_cast<unsigned long long>(kVersion))
            throw Failure{"session version " + std::to_string(v) + " is not supported (versions " +
                          std::to_string(kOldestVersion) + " to " + std::to_string(kVersion) + " are)"};
        s.version = static_cast<int>(v);
        headed = true;
        return;
    }
    if (text.empty())
        return;
    if (text[0] == '#') {
        if (exchanges == 0 && s.usb.empty() && s.scanners.empty() && !s.host_address)
            s.comments.emplace_back(text.substr(text.size() > 1 && text[1] == ' ' ? 2 : 1));
        return;
    }
    if (ended)
        throw Failure{s.ending == Ending::Died ? "text after the 'died' line" : "text after the 'end' line"};
    if (!text.empty() && (text.back() == ' ' || text.back() == '\r'))
        throw Failure{"the line ends in white space"};
    const Line l(text);
    if (l[0] == "end") {
        need(l, 2, 2, "end EXCHANGES");
        const std::uint64_t declared_end = number(l[1], "exchange count", 1ull << 40);
        if (declared_end != exchanges)
            throw Failure{"'end' counts " + std::to_string(declared_end) + " exchanges, the file holds " +
                          std::to_string(exchanges)};
        ended = true;
        return;
    }
    if (l[0] == "died" && s.version >= 2) {
        need(l, 2, 2, "died SIGNAME");
        const std::string_view sig = l[1];
        const bool named = sig.size() > 3 && sig.substr(0, 3) == "SIG" &&
                           std::all_of(sig.begin() + 3, sig.end(), [](char c) {
                               return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                           });
        if (!named)
            throw Failure{"bad signal name '" + std::string(sig) + "' (SIGNAME, e.g. SIGSEGV)"};
        s.ending = Ending::Died;
        s.signal = std::string(sig);
        ended = true;
        return;
    }
    if (s.version >= 2 && (l[0] == "net" || (l[0] == "usb" && l.size() >= 2 &&
                                             (l[1] == "device" || l[1] == "serial" || l[1] == "device-id")))) {
        header_v2(l);
        return;
    }
    if (header(l, s)) {
        if (exchanges > 0)
            throw Failure{"device lines belong before the first exchange"};
        return;
    }
    Exchange e = exchange(l);
    e.line = line_no;
    if (s.version >= 2 && is_usb(e.kind)) {
        // Its device line may come later; checked at the end.
        const UsbDevice *u = find_device(s, e.device);
        if (!u || undeclared_text.count(e.device))
            undeclared_use.emplace(e.device, line_no);
        check_context(e, Session(), connections, /*usb_checked=*/false);
    } else {
        check_context(e, s, connections, true);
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
    try {
        std::size_t pos = 0;
        while (pos < chunk.size()) {
            const std::size_t nl = chunk.find('\n', pos);
            if (nl == std::string_view::npos) {
                st.partial.append(chunk.substr(pos));
                break;
            }
            if (st.partial.empty()) {
                st.line(chunk.substr(pos, nl - pos), st.offset + pos);
            } else {
                st.partial.append(chunk.substr(pos, nl - pos));
                const std::uint64_t at = st.offset + pos - (st.partial.size() - (nl - pos));
                st.line(st.partial, at);
                st.partial.clear();
            }
            pos = nl + 1;
        }
        st.offset += chunk.size();
    } catch (const Failure &f) {
        st.failed = true;
        st.error = {st.line_no, f.reason};
        return false;
    }
    return true;
}

bool SessionParser::finish()
{
    State &st = *state_;
    if (st.failed)
        return false;
    try {
        if (!st.partial.empty()) {
            ++st.line_no;
            throw Failure{"the line is cut short (no line end): the file was truncated"};
        }
        if (!st.headed)
            throw Failure{"not a session file: it is empty"};
        if (!st.undeclared_text.empty() || !st.undeclared_use.empty()) {
            // The earliest line about a device that never got its 'usb device' line.
            std::pair<int, std::string> first{0, ""};
            for (const auto &[name, line] : st.undeclared_text)
                if (!first.first || line < first.first)
                    first = {line, "usb serial or device-id for " + name + " without a 'usb device' line in the file"};
            for (const auto &[name, line] : st.undeclared_use)
                if (!first.first || line < first.first)
                    first = {line, "usb device " + name + " is not declared (no 'usb device' line)"};
            st.line_no = first.first;
            throw Failure{first.second};
        }
        if (!st.ended) {
            if (st.s.version < 2) {
                ++st.line_no;
                throw Failure{"the file ends without its 'end' line: it was cut short"};
            }
            st.s.ending = Ending::Cut;
        }
    } catch (const Failure &f) {
        st.failed = true;
        st.error = {st.line_no, f.reason};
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
