#include "record/session/session_diff.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "record/session/divergence.h"
#include "record/session/host_clock.h"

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

bool imported(const Session &s)
{
    return std::any_of(s.comments.begin(), s.comments.end(),
                       [](const std::string &c) { return c.rfind("imported from: ", 0) == 0; });
}

// A compared stream: "c ADDRESS ORDINAL" for the ORDINAL-th connection to
// ADDRESS, "u DEVICE" for a USB device (the key orders the report).
struct StreamKey {
    bool connection = false;
    std::uint32_t peer = 0;
    int ordinal = 0;
    std::string device;
    std::string label;
};

// What a first read of a session gives the comparison: its streams by key,
// what is not compared (and, captured, left out as no capture carries it),
// and the discovery request its replies answer (its first broadcast).
struct Census {
    std::map<std::string, StreamKey> streams;
    std::uint64_t not_compared = 0, not_carried = 0;
    Bytes discovery_request;
};

Census census_of(const SessionFile &f, bool captured)
{
    Census c;
    const Session &s = f.session();
    std::map<std::uint32_t, int> ordinal;
    bool asked = false;
    const auto in = f.exchanges();
    Exchange e;
    std::size_t index = 0;
    while (in->next(&e, &index)) {
        if (!asked && e.kind == Kind::UdpOut &&
            std::none_of(s.scanners.begin(), s.scanners.end(),
                         [&](const NetScanner &n) { return n.address == e.peer; })) {
            c.discovery_request = f.payload(e);
            asked = true;
        }
        if (clocked(e)) {
            ++c.not_compared;
            continue;
        }
        if (captured && !carried_by_captures(e)) {
            ++c.not_carried;
            continue;
        }
        if (e.kind == Kind::TcpConnect) {
            const int n = ++ordinal[e.peer];
            StreamKey &k = c.streams["c " + ipv4_text(e.peer) + " " + std::to_string(n)];
            k = {true, e.peer, n, "", "connection " + std::to_string(e.channel) + " to " + ipv4_text(e.peer)};
        } else if (!is_tcp(e.kind)) {
            StreamKey &k = c.streams["u " + e.device];
            k.device = e.device;
            k.label = "usb " + e.device;
        }
    }
    return c;
}

// An exchange as read, with its index in the session.
struct Item {
    Exchange e;
    std::size_t index = 0;
};

// The exchanges of one stream of a file, read forward from its start.
class KeyedExchanges {
public:
    KeyedExchanges(const SessionFile &f, const StreamKey &key, bool captured)
        : in_(f.exchanges()), key_(key), captured_(captured)
    {
    }
    bool next(Item *x)
    {
        while (in_->next(&x->e, &x->index)) {
            const Exchange &e = x->e;
            if (clocked(e) || (captured_ && !carried_by_captures(e)))
                continue;
            if (!key_.connection) {
                if (!is_tcp(e.kind) && e.device == key_.device)
                    return true;
                continue;
            }
            if (e.kind == Kind::TcpConnect) {
                // A channel is another connection's from its connect on.
                if (e.peer == key_.peer && ++connects_ == key_.ordinal) {
                    channel_ = e.channel;
                    live_ = true;
                    return true;
                }
                if (live_ && e.channel == channel_)
                    live_ = false;
                continue;
            }
            if (live_ && is_tcp(e.kind) && e.channel == channel_)
                return true;
        }
        return false;
    }

private:
    std::unique_ptr<ExchangeStream> in_;
    const StreamKey &key_;
    bool captured_;
    int connects_ = 0, channel_ = 0;
    bool live_ = false;
};

// A stream's turns: the bytes one side sent until the other acted, joined
// into one run, or a single exchange; read with one exchange of look-ahead.
class Turns {
public:
    Turns(const SessionFile &f, const StreamKey &key, bool captured) : in_(f, key, captured) {}
    // The first exchange of the next turn.
    bool next_turn(Item *first)
    {
        while (next_in_run(first)) {
        } // what is left of the last turn
        if (!peek())
            return false;
        *first = take();
        kind_ = first->e.kind;
        joined_ = joins(first->e);
        return true;
    }
    bool joined() const { return joined_; }
    Kind kind() const { return kind_; }
    // The next exchange of this turn's run.
    bool next_in_run(Item *x)
    {
        if (!joined_ || !peek() || !joins(ahead_->e) || ahead_->e.kind != kind_)
            return false;
        *x = take();
        return true;
    }

private:
    bool peek()
    {
        if (!ahead_) {
            Item x;
            if (in_.next(&x))
                ahead_ = std::move(x);
        }
        return ahead_.has_value();
    }
    Item take()
    {
        Item x = std::move(*ahead_);
        ahead_.reset();
        return x;
    }

    KeyedExchanges in_;
    std::optional<Item> ahead_;
    Kind kind_ = Kind::TcpOut;
    bool joined_ = false;
};

// An exchange of a run: which it is, and where its bytes start in the run.
struct Mark {
    std::size_t index = 0;
    int line = 0;
    std::uint64_t start = 0;
};

Mark mark_of(const Item &x, std::uint64_t start) { return {x.index, x.e.line, start}; }

std::string where(const Mark &m)
{
    return "exchange " + std::to_string(m.index + 1) + " (line " + std::to_string(m.line) + ")";
}
std::string where(const Item &x) { return where(mark_of(x, 0)); }

// The bytes of one side's run read forward, those from a point on kept (the
// other side's exchange being compared): what is held is bounded by an
// exchange of each side.
class RunBytes {
public:
    RunBytes(const SessionFile &f, Turns &t, const Item &first) : f_(f), t_(t) { add(first); }
    // Bytes before `from` are not asked for again.
    void drop_before(std::uint64_t from)
    {
        if (from > kept_at_) {
            const std::uint64_t n = std::min<std::uint64_t>(from - kept_at_, kept_.size());
            kept_.erase(kept_.begin(), kept_.begin() + static_cast<long>(n));
            kept_at_ += n;
        }
        while (marks_.size() > 1 && marks_[1].start <= from)
            marks_.pop_front();
    }
    // Bytes [from, from + len) of the run, fewer at its end.
    Bytes range(std::uint64_t from, std::size_t len)
    {
        while (kept_at_ + kept_.size() < from + len && more()) {
        }
        Bytes out;
        if (from >= kept_at_ + kept_.size())
            return out;
        const auto skip = static_cast<std::size_t>(from - kept_at_);
        const std::size_t take = std::min(len, kept_.size() - skip);
        out.assign(kept_.begin() + static_cast<long>(skip), kept_.begin() + static_cast<long>(skip + take));
        return out;
    }
    // The rest of the run read (its sizes only): its size, the exchange
    // holding byte `at` (the last one starting at or before it) and the last.
    std::uint64_t finish(std::uint64_t at, Mark *holding, Mark *last)
    {
        *holding = marks_.front();
        for (const Mark &m : marks_)
            if (m.start <= at)
                *holding = m;
        *last = marks_.back();
        for (Item x; t_.next_in_run(&x);) {
            *last = mark_of(x, advance(x));
            if (last->start <= at)
                *holding = *last;
        }
        return end_;
    }

private:
    std::uint64_t advance(const Item &x)
    {
        const std::uint64_t start = end_;
        end_ += size_of(x.e);
        return start;
    }
    void add(const Item &x)
    {
        marks_.push_back(mark_of(x, advance(x)));
        Bytes p = f_.payload(x.e);
        p.resize(static_cast<std::size_t>(end_ - marks_.back().start));
        kept_.insert(kept_.end(), p.begin(), p.end());
    }
    bool more()
    {
        Item x;
        if (!t_.next_in_run(&x))
            return false;
        add(x);
        return true;
    }

    const SessionFile &f_;
    Turns &t_;
    std::deque<Mark> marks_; // from the last starting at or before the kept bytes
    Bytes kept_;
    std::uint64_t kept_at_ = 0, end_ = 0;
};

// One exchange as a line, without its pause, its payload shortened.
std::string shown(const SessionFile &f, const Item &x)
{
    Exchange e = x.e;
    e.pause_ms = 0;
    e.bytes = f.payload(e);
    std::string line = format_exchange(e);
    if (line.size() > 100)
        line = line.substr(0, 96) + " ...";
    return line;
}

// The same exchange as compared: no pause, no line, the payload itself.
Exchange comparable(const SessionFile &f, const Item &x)
{
    Exchange e = x.e;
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

// A difference at an exchange no capture carries, where a session came
// from one: said as such.
std::string not_carried_note(const SessionFile &a, const Item &xa, const SessionFile &b, const Item &xb,
                             const std::string &na, const std::string &nb)
{
    const bool in_a = !carried_by_captures(xa.e), in_b = !carried_by_captures(xb.e);
    const bool from_a = imported(a.session()), from_b = imported(b.session());
    if ((!in_a && !in_b) || (!from_a && !from_b))
        return "";
    const std::string which = from_a && from_b ? na + " and " + nb + " were" : (from_a ? na : nb) + " was";
    return "  not carried by captures: " + which +
           " imported from a capture, which shows no USB opens, closes, interface claims or releases"
           " (--captured leaves them out)\n";
}

// The first difference of two joined runs, read in step (the run of B is
// read ahead of A's by at most an exchange of A); empty when they agree.
std::string run_difference(const SessionFile &a, Turns &ta, const Item &ia, const SessionFile &b, Turns &tb,
                           const Item &ib, const std::string &na, const std::string &nb)
{
    RunBytes bb(b, tb, ib);
    Item cur = ia;
    Mark ma = mark_of(ia, 0);
    std::uint64_t at = 0;
    bool differ = false;
    Bytes wa;
    for (;;) {
        Bytes pa = a.payload(cur.e);
        bb.drop_before(ma.start);
        const Bytes pb = bb.range(at, pa.size());
        const auto m = std::mismatch(pa.begin(), pa.end(), pb.begin(), pb.end());
        if (m.first != pa.end() || pb.size() < pa.size()) {
            at += static_cast<std::uint64_t>(m.first - pa.begin());
            differ = true;
            wa = std::move(pa);
            break;
        }
        at += pa.size();
        Item next;
        if (!ta.next_in_run(&next)) { // B goes on after the last of A, or ends with it
            wa = std::move(pa);
            break;
        }
        ma = mark_of(next, ma.start + size_of(cur.e));
        cur = std::move(next);
    }
    const std::uint64_t from = ma.start;
    const Bytes wb = bb.range(from, wa.size() + (differ ? 0 : 24));
    std::uint64_t a_total = from + size_of(cur.e);
    Mark a_last = ma;
    for (Item x; ta.next_in_run(&x); a_total += size_of(x.e))
        a_last = mark_of(x, a_total);
    Mark kb, b_last;
    const std::uint64_t b_total = bb.finish(at, &kb, &b_last);
    if (!differ && b_total == a_total)
        return "";
    const std::string in_b = at < b_total ? nb + " " + where(kb) + " byte " + std::to_string(at - kb.start)
                                          : nb + "'s run ends there, after " + where(b_last);
    const std::string in_a = at < a_total ? na + " " + where(ma) + " byte " + std::to_string(at - from)
                                          : na + "'s run ends there, after " + where(a_last);
    return "  " + std::string(turn_name(ia.e.kind)) + " differ at byte " + std::to_string(at) + " of their run (" + na +
           " " + std::to_string(a_total) + " bytes from " + where(ia) + ", " + nb + " " + std::to_string(b_total) +
           " bytes from " + where(ib) + "): " + in_a + ", " + in_b + "\n" + hex_diff(wa, wb, na.c_str(), nb.c_str());
}

// The first difference of a stream in the two files, both read forward in
// step; empty when they agree.
std::string first_difference(const SessionFile &a, const SessionFile &b, const StreamKey &key, bool captured,
                             const std::string &na, const std::string &nb)
{
    Turns ta(a, key, captured), tb(b, key, captured);
    for (;;) {
        Item ia, ib;
        const bool in_a = ta.next_turn(&ia), in_b = tb.next_turn(&ib);
        if (!in_a && !in_b)
            return "";
        if (!in_a)
            return "  " + na + " ends here; " + nb + " goes on at " + where(ib) + ": " + shown(b, ib) + "\n";
        if (!in_b)
            return "  " + nb + " ends here; " + na + " goes on at " + where(ia) + ": " + shown(a, ia) + "\n";
        if (ta.kind() != tb.kind() || ta.joined() != tb.joined())
            return "  " + na + " " + where(ia) + ": " + shown(a, ia) + "\n  " + nb + " " + where(ib) + ": " +
                   shown(b, ib) + "\n" + not_carried_note(a, ia, b, ib, na, nb);
        if (!ta.joined()) {
            const Exchange ea = comparable(a, ia), eb = comparable(b, ib);
            if (ea == eb)
                continue;
            std::string out = "  " + na + " " + where(ia) + ": " + shown(a, ia) + "\n  " + nb + " " + where(ib) +
                              ": " + shown(b, ib) + "\n";
            if (ea.bytes != eb.bytes)
                out += hex_diff(ea.bytes, eb.bytes, na.c_str(), nb.c_str());
            return out + not_carried_note(a, ia, b, ib, na, nb);
        }
        std::string out = run_difference(a, ta, ia, b, tb, ib, na, nb);
        if (!out.empty())
            return out;
    }
}

std::string header_differences(const SessionFile &fa, const Bytes &ask_a, const SessionFile &fb, const Bytes &ask_b,
                               const std::string &na, const std::string &nb, bool exact)
{
    const Session &a = fa.session(), &b = fb.session();
    // A reply's echo of the request's time stamp is the host's clock.
    const auto reply = [&](const Bytes &r, const Bytes &ask) { return exact ? r : without_host_clock(r, &ask); };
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
            if (n.address == m.address &&
                reply(n.discovery_reply, ask_a) != reply(m.discovery_reply, ask_b))
                out += "  discovery reply of " + ipv4_text(n.address) + (exact ? "" : " (echoed time stamps left out)") +
                       ":\n" +
                       hex_diff(reply(n.discovery_reply, ask_a), reply(m.discovery_reply, ask_b), na.c_str(),
                                nb.c_str());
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

bool carried_by_captures(const Exchange &e)
{
    switch (e.kind) {
    case Kind::UsbOpen:
    case Kind::UsbClose:
    case Kind::UsbClaim:
    case Kind::UsbRelease:
        return false;
    default:
        return true;
    }
}

SessionDiff diff_sessions(const SessionFile &a, const SessionFile &b, const std::string &na, const std::string &nb,
                          const DiffRules &rules)
{
    // A first read of each gives their streams; then each stream is read
    // in step from both, so that what is held does not grow with the
    // exchanges.
    SessionDiff d;
    const Census ca = census_of(a, rules.captured), cb = census_of(b, rules.captured);
    std::size_t differing = 0, compared = 0;
    const std::string head =
        header_differences(a, ca.discovery_request, b, cb.discovery_request, na, nb, rules.exact);
    if (!head.empty()) {
        d.text += "header:\n" + head;
        d.same = false;
    }
    std::vector<const std::map<std::string, StreamKey>::value_type *> keys;
    for (const auto &k : ca.streams)
        keys.push_back(&k);
    for (const auto &k : cb.streams)
        if (!ca.streams.count(k.first))
            keys.push_back(&k);
    for (const auto *k : keys) {
        ++compared;
        const bool in_a = ca.streams.count(k->first) != 0, in_b = cb.streams.count(k->first) != 0;
        std::string text;
        if (!in_a)
            text = "  only in " + nb + "\n";
        else if (!in_b)
            text = "  only in " + na + "\n";
        else
            text = first_difference(a, b, k->second, rules.captured, na, nb);
        if (text.empty())
            continue;
        ++differing;
        d.same = false;
        d.text += k->second.label + ":\n" + text;
    }
    if (a.session().ending != b.session().ending || a.session().signal != b.session().signal) {
        d.same = false;
        d.text += "ending: " + na + " " + ending(a.session()) + ", " + nb + " " + ending(b.session()) + "\n";
    }
    d.text += "summary: " + (d.same ? std::string("no difference") :
                                      std::to_string(differing) + " of " + std::to_string(compared) +
                                          " connections and devices differ" + (head.empty() ? "" : ", and the header")) +
              "; " + na + " " + std::to_string(a.exchange_count()) + " exchanges, " + nb + " " +
              std::to_string(b.exchange_count()) + "; not compared (they follow the host's clock): " +
              std::to_string(ca.not_compared) + " and " + std::to_string(cb.not_compared) +
              " datagrams, status requests and empty time-outs" +
              (rules.captured ? "; not carried by captures: " + std::to_string(ca.not_carried) + " and " +
                                    std::to_string(cb.not_carried) + " USB opens, closes, claims and releases"
                              : std::string()) +
              "\n";
    if (const std::string why = a.read_failure(); !why.empty())
        d.error = na + ": " + why;
    else if (const std::string why_b = b.read_failure(); !why_b.empty())
        d.error = nb + ": " + why_b;
    return d;
}

} // namespace vk::session
