#include "record/session/session_diff.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "record/session/divergence.h"

namespace vk::session {
namespace {

std::size_t size_of(const Exchange &e) { return e.payload_size ? e.payload_size : e.bytes.size(); }

bool clocked(const Exchange &e)
{
    if (e.kind == Kind::UdpOut || e.kind == Kind::UdpIn)
        return true;
    if (e.kind == Kind::UsbControl &&
        ((e.request_type == kStatusSendType && e.request == kStatusSendRequest) ||
         (e.request_type == kStatusFetchType && e.request == kStatusFetchRequest)))
        return true; // status send and fetch: the host's idle time and clock
    return e.kind == Kind::UsbBulkIn && e.result == vk::session::Result::Timeout && size_of(e) == 0;
}

// Byte runs that a turn joins: consecutive exchanges of one of these kinds
// that carry bytes.
bool joins(const Exchange &e)
{
    switch (e.kind) {
    case Kind::TcpOut:
    case Kind::TcpIn:
        return true;
    case Kind::UsbBulkOut:
    case Kind::UsbBulkIn:
        return e.result.ok() && size_of(e) > 0;
    default:
        return false;
    }
}

struct Turn {
    Kind kind;
    bool joined = false;
    std::vector<std::size_t> items; // exchange indexes
};

struct Stream {
    std::string label;
    std::vector<Turn> turns;
};

// The compared streams of a session by key: "c ADDRESS ORDINAL" for
// connections, "u DEVICE" for USB devices; also counts what is not compared.
std::map<std::string, Stream> streams_of(const Session &s, std::uint64_t *not_compared)
{
    std::map<std::string, Stream> out;
    std::map<int, std::string> key_of_channel;
    std::map<std::uint32_t, int> ordinal;
    for (std::size_t i = 0; i < s.exchanges.size(); ++i) {
        const Exchange &e = s.exchanges[i];
        if (clocked(e)) {
            ++*not_compared;
            continue;
        }
        std::string key;
        if (e.kind == Kind::TcpConnect) {
            key = "c " + ipv4_text(e.peer) + " " + std::to_string(++ordinal[e.peer]);
            key_of_channel[e.channel] = key;
            out[key].label = "connection " + std::to_string(e.channel) + " to " + ipv4_text(e.peer);
        } else if (is_tcp(e.kind)) {
            key = key_of_channel[e.channel];
        } else {
            key = "u " + e.device;
            out[key].label = "usb " + e.device;
        }
        auto &turns = out[key].turns;
        if (joins(e) && !turns.empty() && turns.back().joined && turns.back().kind == e.kind) {
            turns.back().items.push_back(i);
            continue;
        }
        turns.push_back({e.kind, joins(e), {i}});
    }
    return out;
}

// The bytes of a joined turn, read forward.
class TurnBytes {
public:
    TurnBytes(const SessionFile &f, const Turn &t) : f_(f), t_(t)
    {
        std::uint64_t at = 0;
        for (std::size_t i : t.items) {
            starts_.push_back(at);
            at += size_of(f.session().exchanges[i]);
        }
        total_ = at;
    }
    std::uint64_t total() const { return total_; }
    // The item holding byte `at` (the last one past the end).
    std::size_t item_at(std::uint64_t at) const
    {
        const auto it = std::upper_bound(starts_.begin(), starts_.end(), at);
        return static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, (it - starts_.begin()) - 1));
    }
    std::uint64_t start(std::size_t item) const { return starts_[item]; }
    std::size_t exchange(std::size_t item) const { return t_.items[item]; }
    Bytes range(std::uint64_t from, std::size_t len)
    {
        Bytes out;
        for (std::size_t k = item_at(from); k < t_.items.size() && out.size() < len; ++k) {
            if (k != cached_) {
                cache_ = f_.payload(f_.session().exchanges[t_.items[k]]);
                cached_ = k;
            }
            const std::uint64_t skip = from + out.size() - starts_[k];
            if (skip >= cache_.size())
                continue;
            const std::size_t take = std::min<std::size_t>(len - out.size(), cache_.size() - skip);
            out.insert(out.end(), cache_.begin() + static_cast<long>(skip),
                       cache_.begin() + static_cast<long>(skip + take));
        }
        return out;
    }

private:
    const SessionFile &f_;
    const Turn &t_;
    std::vector<std::uint64_t> starts_;
    std::uint64_t total_ = 0;
    std::size_t cached_ = SIZE_MAX;
    Bytes cache_;
};

// One exchange as a line, without its pause, its payload shortened.
std::string shown(const SessionFile &f, std::size_t i)
{
    Exchange e = f.session().exchanges[i];
    e.pause_ms = 0;
    e.bytes = f.payload(e);
    std::string line = format_exchange(e);
    if (line.size() > 100)
        line = line.substr(0, 96) + " ...";
    return line;
}

std::string where(const Session &s, std::size_t i)
{
    return "exchange " + std::to_string(i + 1) + " (line " + std::to_string(s.exchanges[i].line) + ")";
}

// The same exchange as compared: no pause, no line, the payload itself.
Exchange comparable(const SessionFile &f, std::size_t i)
{
    Exchange e = f.session().exchanges[i];
    e.bytes = f.payload(e);
    e.pause_ms = 0;
    e.line = 0;
    e.payload_at = 0;
    e.payload_size = 0;
    e.channel = 0; // connections are matched by address and order
    return e;
}

const char *turn_name(Kind k)
{
    switch (k) {
    case Kind::TcpOut:
    case Kind::UsbBulkOut:
        return "the host's bytes";
    default:
        return "the scanner's bytes";
    }
}

// The first difference of two streams; empty when they agree.
std::string first_difference(const SessionFile &a, const Stream &sa, const SessionFile &b, const Stream &sb,
                             const std::string &na, const std::string &nb)
{
    const Session &A = a.session(), &B = b.session();
    const std::size_t n = std::max(sa.turns.size(), sb.turns.size());
    for (std::size_t t = 0; t < n; ++t) {
        if (t >= sa.turns.size())
            return "  " + na + " ends here; " + nb + " goes on at " + where(B, sb.turns[t].items.front()) + ": " +
                   shown(b, sb.turns[t].items.front()) + "\n";
        if (t >= sb.turns.size())
            return "  " + nb + " ends here; " + na + " goes on at " + where(A, sa.turns[t].items.front()) + ": " +
                   shown(a, sa.turns[t].items.front()) + "\n";
        const Turn &ta = sa.turns[t], &tb = sb.turns[t];
        const std::size_t ia = ta.items.front(), ib = tb.items.front();
        if (ta.kind != tb.kind || ta.joined != tb.joined)
            return "  " + na + " " + where(A, ia) + ": " + shown(a, ia) + "\n  " + nb + " " + where(B, ib) + ": " +
                   shown(b, ib) + "\n";
        if (!ta.joined) {
            const Exchange ea = comparable(a, ia), eb = comparable(b, ib);
            if (ea == eb)
                continue;
            std::string out = "  " + na + " " + where(A, ia) + ": " + shown(a, ia) + "\n  " + nb + " " +
                              where(B, ib) + ": " + shown(b, ib) + "\n";
            if (ea.bytes != eb.bytes)
                out += hex_diff(ea.bytes, eb.bytes, na.c_str(), nb.c_str());
            return out;
        }
        TurnBytes ba(a, ta), bb(b, tb);
        std::uint64_t at = 0;
        bool differ = false;
        std::size_t item = 0;
        for (; item < ta.items.size(); ++item) {
            const Bytes pa = a.payload(A.exchanges[ta.items[item]]);
            const Bytes pb = bb.range(at, pa.size());
            const auto m = std::mismatch(pa.begin(), pa.end(), pb.begin(), pb.end());
            if (m.first != pa.end() || pb.size() < pa.size()) {
                at += static_cast<std::uint64_t>(m.first - pa.begin());
                differ = true;
                break;
            }
            at += pa.size();
        }
        if (!differ && bb.total() == ba.total())
            continue;
        if (!differ)
            item = ta.items.size() - 1; // B goes on after the last of A
        const std::uint64_t from = ba.start(item);
        const Bytes wa = ba.range(from, static_cast<std::size_t>(size_of(A.exchanges[ta.items[item]])));
        const Bytes wb = bb.range(from, wa.size() + (differ ? 0 : 24));
        std::string in_b;
        if (at < bb.total()) {
            const std::size_t kb = bb.item_at(at);
            in_b = nb + " " + where(B, bb.exchange(kb)) + " byte " + std::to_string(at - bb.start(kb));
        } else {
            in_b = nb + "'s run ends there, after " + where(B, tb.items.back());
        }
        std::string in_a = at < ba.total() ? na + " " + where(A, ba.exchange(item)) + " byte " + std::to_string(at - from)
                                           : na + "'s run ends there, after " + where(A, ta.items.back());
        return "  " + std::string(turn_name(ta.kind)) + " differ at byte " + std::to_string(at) + " of their run (" +
               na + " " + std::to_string(ba.total()) + " bytes from " + where(A, ia) + ", " + nb + " " +
               std::to_string(bb.total()) + " bytes from " + where(B, ib) + "): " + in_a + ", " + in_b + "\n" +
               hex_diff(wa, wb, na.c_str(), nb.c_str());
    }
    return "";
}

std::string header_differences(const Session &a, const Session &b, const std::string &na, const std::string &nb)
{
    std::string out;
    if (a.host_address != b.host_address || a.host_prefix != b.host_prefix)
        out += "  host address: " + na + " " + ipv4_text(a.host_address) + "/" + std::to_string(a.host_prefix) + ", " +
               nb + " " + ipv4_text(b.host_address) + "/" + std::to_string(b.host_prefix) + "\n";
    auto scanners = [](const Session &s) {
        std::string t;
        for (const auto &n : s.scanners)
            t += (t.empty() ? "" : " ") + ipv4_text(n.address);
        return t.empty() ? std::string("none") : t;
    };
    if (scanners(a) != scanners(b))
        out += "  network scanners: " + na + " " + scanners(a) + ", " + nb + " " + scanners(b) + "\n";
    for (const auto &n : a.scanners)
        for (const auto &m : b.scanners)
            if (n.address == m.address && n.discovery_reply != m.discovery_reply)
                out += "  discovery reply of " + ipv4_text(n.address) + ":\n" +
                       hex_diff(n.discovery_reply, m.discovery_reply, na.c_str(), nb.c_str());
    for (const auto &u : a.usb) {
        const auto it = std::find_if(b.usb.begin(), b.usb.end(), [&](const auto &v) { return v.device == u.device; });
        if (it == b.usb.end())
            out += "  usb device " + u.device + " only in " + na + "\n";
        else if (!(u == *it))
            out += "  usb device " + u.device + ": its identifiers, endpoints, serial or device ID differ\n";
    }
    for (const auto &u : b.usb)
        if (std::none_of(a.usb.begin(), a.usb.end(), [&](const auto &v) { return v.device == u.device; }))
            out += "  usb device " + u.device + " only in " + nb + "\n";
    return out;
}

std::string ending(const Session &s)
{
    switch (s.ending) {
    case Ending::End:
        return "ends with 'end'";
    case Ending::Died:
        return "the program died of " + s.signal;
    case Ending::Cut:
        return "cut short";
    }
    return "";
}

} // namespace

SessionDiff diff_sessions(const SessionFile &a, const SessionFile &b, const std::string &na, const std::string &nb)
{
    SessionDiff d;
    std::uint64_t skipped_a = 0, skipped_b = 0;
    const auto sa = streams_of(a.session(), &skipped_a), sb = streams_of(b.session(), &skipped_b);
    std::size_t differing = 0, compared = 0;
    const std::string head = header_differences(a.session(), b.session(), na, nb);
    if (!head.empty()) {
        d.text += "header:\n" + head;
        d.same = false;
    }
    std::vector<std::string> keys;
    for (const auto &[k, s] : sa)
        keys.push_back(k);
    for (const auto &[k, s] : sb)
        if (!sa.count(k))
            keys.push_back(k);
    const Stream none;
    for (const auto &k : keys) {
        ++compared;
        const auto ia = sa.find(k), ib = sb.find(k);
        const Stream &x = ia != sa.end() ? ia->second : none, &y = ib != sb.end() ? ib->second : none;
        const std::string label = ia != sa.end() ? x.label : y.label;
        std::string text;
        if (ia == sa.end())
            text = "  only in " + nb + "\n";
        else if (ib == sb.end())
            text = "  only in " + na + "\n";
        else
            text = first_difference(a, x, b, y, na, nb);
        if (text.empty())
            continue;
        ++differing;
        d.same = false;
        d.text += label + ":\n" + text;
    }
    if (a.session().ending != b.session().ending || a.session().signal != b.session().signal) {
        d.same = false;
        d.text += "ending: " + na + " " + ending(a.session()) + ", " + nb + " " + ending(b.session()) + "\n";
    }
    d.text += "summary: " + (d.same ? std::string("no difference") :
                                      std::to_string(differing) + " of " + std::to_string(compared) +
                                          " connections and devices differ" + (head.empty() ? "" : ", and the header")) +
              "; " + na + " " + std::to_string(a.session().exchanges.size()) + " exchanges, " + nb + " " +
              std::to_string(b.session().exchanges.size()) + "; not compared (they follow the host's clock): " +
              std::to_string(skipped_a) + " and " + std::to_string(skipped_b) +
              " datagrams, status requests and empty time-outs\n";
    return d;
}

} // namespace vk::session
