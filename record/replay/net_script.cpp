#include "record/replay/net_script.h"

#include <arpa/inet.h>

#include <algorithm>

#include "Common/internal/scanner_wire.h"
#include "record/session/host_clock.h"

namespace vk::replay {
namespace {

using session::Bytes;
using session::Divergence;
using session::Exchange;
using session::Kind;

// Loose: the most sent in one go. No more than the shell sends a piece at
// a time: a larger join only copies more through memory the cache no
// longer holds, and measured slower than the lines one by one.
constexpr std::size_t kLooseJoinBytes = 64 * 1024;

// A recorded reply that echoed its request's time stamp echoes the new one.
Bytes echoed(const Bytes &reply, const Bytes &recorded_request, const Bytes &request)
{
    Bytes out = reply;
    if (request.size() >= session::kHostClockAt + session::kHostClockSize &&
        session::echoes_host_clock(reply, recorded_request))
        std::copy_n(request.begin() + session::kHostClockAt, session::kHostClockSize,
                    out.begin() + session::kHostClockAt);
    return out;
}

std::string connection_name(int number) { return "connection " + std::to_string(number); }

} // namespace

NetScript::NetScript(const session::Session &s, PayloadOf payload, bool loose, AppendPayload append)
    : session_(s), payload_(std::move(payload)), loose_(loose),
      append_(append ? std::move(append) : [this](const Exchange &e, Bytes *out) {
          const Bytes b = payload_(e);
          out->insert(out->end(), b.begin(), b.end());
      })
{
    collect(s);
    choose_host_address(s);
}

NetScript::~NetScript() = default;

// The connections with their steps, and the recorded answers to each kind
// of unicast request.
void NetScript::collect(const session::Session &s)
{
    std::map<int, std::size_t> by_number;
    std::map<int, RequestKey> socket_key;
    for (std::size_t i = 0; i < s.exchanges.size(); ++i) {
        const Exchange &e = s.exchanges[i];
        if (e.kind == Kind::TcpConnect) {
            if (!e.result.ok())
                continue;
            by_number[e.channel] = connections_.size();
            connections_.push_back(Connection(*this, e.channel, e.peer));
        } else if (is_tcp(e.kind)) {
            const auto it = by_number.find(e.channel);
            if (it != by_number.end())
                connections_[it->second].steps_.push_back(i);
        } else if (e.kind == Kind::UdpOut) {
            if (is_scanner(e.peer)) {
                const RequestKey key{e.peer, payload_size(e)};
                unicast_[key].push_back({&e, {}});
                socket_key[e.channel] = key;
            } else {
                socket_key.erase(e.channel);
            }
        } else if (e.kind == Kind::UdpIn) {
            const auto it = socket_key.find(e.channel);
            if (it != socket_key.end() && e.peer == it->second.first)
                unicast_[it->second].back().replies.push_back(&e);
        }
    }
}

void NetScript::choose_host_address(const session::Session &s)
{
    host_ = s.host_address;
    prefix_ = s.host_prefix;
    if (host_ || s.scanners.empty())
        return;
    prefix_ = 24;
    const std::uint32_t base = ntohl(s.scanners.front().address) & 0xffffff00u;
    for (std::uint32_t last = 1; last < 255 && !host_; ++last)
        if (!is_scanner(htonl(base | last)))
            host_ = htonl(base | last);
}

bool NetScript::is_scanner(std::uint32_t address) const
{
    return std::any_of(session_.scanners.begin(), session_.scanners.end(),
                       [&](const auto &s) { return s.address == address; });
}

std::vector<std::uint32_t> NetScript::accepting() const
{
    std::vector<std::uint32_t> out;
    for (const auto &s : session_.scanners)
        if (std::any_of(session_.exchanges.begin(), session_.exchanges.end(), [&](const Exchange &e) {
                return e.kind == Kind::TcpConnect && e.peer == s.address && e.result.ok();
            }))
            out.push_back(s.address);
    return out;
}

std::vector<std::uint32_t> NetScript::timing_out() const
{
    const std::vector<std::uint32_t> taking = accepting();
    std::vector<std::uint32_t> out;
    for (const auto &s : session_.scanners)
        if (std::find(taking.begin(), taking.end(), s.address) == taking.end() &&
            std::any_of(session_.exchanges.begin(), session_.exchanges.end(), [&](const Exchange &e) {
                return e.kind == Kind::TcpConnect && e.peer == s.address && e.result.timed_out();
            }))
            out.push_back(s.address);
    return out;
}

NetScript::Opened NetScript::open(std::uint32_t address)
{
    Opened o;
    {
        std::lock_guard lock(mu_);
        for (auto &candidate : connections_)
            if (candidate.address_ == address && !candidate.taken_) {
                candidate.taken_ = true;
                o.connection = &candidate;
                return o;
            }
    }
    if (session_.ending != session::Ending::End) {
        // More than a cut session holds.
        cut_reached_ = true;
        o.session_end = true;
        return o;
    }
    o.divergence = session::divergence_at(session_, nullptr,
                                          "the program opened one more connection to " +
                                              session::ipv4_text(address) + " than the session holds");
    return o;
}

void NetScript::played(Connection &c)
{
    if (session_.ending == session::Ending::End)
        return;
    // A cut session: once every connection is played, nothing more is
    // known of the scanners, and the program is stopped there.
    std::lock_guard lock(mu_);
    c.played_ = true;
    if (std::all_of(connections_.begin(), connections_.end(), [](const Connection &x) { return x.played_; }))
        cut_reached_ = true;
}

void NetScript::ended(Connection &c)
{
    std::lock_guard lock(mu_);
    c.done_ = c.next_ == c.steps_.size();
}

bool NetScript::busy() const
{
    std::lock_guard lock(mu_);
    return std::any_of(connections_.begin(), connections_.end(),
                       [](const Connection &c) { return c.taken_ && !c.done_; });
}

Answer NetScript::discovery_answer(const Bytes &request) const
{
    // Every scanner that answered the broadcast then answers now.
    const Exchange *recorded = nullptr;
    for (const auto &e : session_.exchanges)
        if (e.kind == Kind::UdpOut && !is_scanner(e.peer)) {
            recorded = &e;
            break;
        }
    Answer a;
    for (const auto &s : session_.scanners)
        if (!s.discovery_reply.empty())
            a.replies.push_back(
                {s.address, recorded ? echoed(s.discovery_reply, payload_(*recorded), request) : s.discovery_reply});
    return a;
}

Answer NetScript::answer(std::uint32_t to, const Bytes &request)
{
    if (!is_status_request(request.data(), request.size()))
        return {};
    if (!is_scanner(to))
        return discovery_answer(request);
    std::lock_guard lock(mu_);
    const RequestKey key{to, request.size()};
    const auto it = unicast_.find(key);
    Answer a;
    if (it == unicast_.end() || it->second.empty()) {
        // During a recorded pause the report stands at the exchange that
        // pause leads to.
        const Exchange *during = pausing_.load();
        std::string what = "the program sent a " + std::to_string(request.size()) + "-byte request to " +
                           session::ipv4_text(to) + ":" + std::to_string(kScannerPort) +
                           " that the session holds no answer to";
        if (during)
            what += ", during the scanner's recorded pause of " + std::to_string(during->pause_ms) + " ms";
        const Bytes none;
        a.divergence = session::divergence_at(session_, during, std::move(what), &none, &request);
        return a;
    }
    // The recorded requests of this kind in turn, the last one again after them.
    std::size_t &k = asked_[key];
    const Answered &recorded = it->second[std::min(k, it->second.size() - 1)];
    ++k;
    for (const Exchange *r : recorded.replies)
        a.replies.push_back({r->peer, echoed(payload_(*r), payload_(*recorded.request), request)});
    return a;
}

std::optional<Divergence> NetScript::unplayed() const
{
    if (cut_reached())
        return std::nullopt; // the program went as far as the session goes
    std::lock_guard lock(mu_);
    const Exchange *first = nullptr;
    for (const auto &c : connections_)
        if (const Exchange *e = c.step()) {
            if (!c.taken_) {
                // The connect itself precedes the first step.
                for (const auto &x : session_.exchanges)
                    if (x.kind == Kind::TcpConnect && x.channel == c.number_)
                        e = &x;
            }
            if (!first || e < first)
                first = e;
        }
    if (!first)
        return std::nullopt;
    const std::string on = connection_name(first->channel);
    std::string what;
    switch (first->kind) {
    case Kind::TcpConnect:
        what = "the program ended without making " + on + " to " + session::ipv4_text(first->peer);
        break;
    case Kind::TcpOut:
        what = "the program ended without writing these bytes on " + on;
        break;
    case Kind::TcpClose:
        what = "the program ended without closing " + on;
        break;
    default:
        what = "the program ended before " + std::string(session::kind_name(first->kind)) + " on " + on;
        break;
    }
    const Bytes none;
    const Bytes wrote = payload_(*first);
    return session::divergence_at(session_, first, std::move(what), first->kind == Kind::TcpOut ? &wrote : nullptr,
                                  &none);
}

std::string NetScript::Connection::name() const { return connection_name(number_); }

std::vector<const Exchange *> NetScript::Connection::steps_left() const
{
    std::vector<const Exchange *> out;
    for (std::size_t i = next_; i < steps_.size(); ++i)
        out.push_back(&ex(steps_[i]));
    return out;
}

NetScript::Connection::Closing NetScript::Connection::closing_ahead() const
{
    std::size_t bytes = 0;
    for (std::size_t i = next_; i < steps_.size() && ex(steps_[i]).kind == Kind::TcpIn; ++i) {
        const Exchange &e = ex(steps_[i]);
        bytes += payload_size(e);
        if (i > next_ && e.pause_ms)
            return Closing{bytes, e.pause_ms};
    }
    return Closing{bytes, 0};
}

Bytes NetScript::Connection::expected_write() const { return script_->payload_(*step()); }

NetScript::Connection::Write NetScript::Connection::judge_write(const Bytes &expected, const Bytes &got)
{
    if (got.size() > expected.size() || !std::equal(got.begin(), got.end(), expected.begin()))
        return Write::Wrong;
    return got.size() == expected.size() ? Write::Done : Write::More;
}

Divergence NetScript::Connection::other_bytes(const Bytes &expected, const Bytes &got) const
{
    return session::divergence_at(script_->session_, step(),
                                  "the program wrote other bytes on " + name() + " to " +
                                      session::ipv4_text(address_),
                                  &expected, &got);
}

Divergence NetScript::Connection::closed_while_writing(const Bytes &expected, const Bytes &got) const
{
    return session::divergence_at(script_->session_, step(),
                                  "the program closed " + name() + " after " + std::to_string(got.size()) + " of the " +
                                      std::to_string(expected.size()) + " bytes it wrote in the session",
                                  &expected, &got);
}

Bytes NetScript::Connection::scanner_bytes()
{
    Bytes out;
    scanner_bytes(&out);
    return out;
}

void NetScript::Connection::scanner_bytes(Bytes *out)
{
    const Exchange &e = *step();
    out->clear();
    script_->append_(e, out);
    own_ = out->size();
    streamed_.push_back({&e, sent_, own_});
    while (script_->loose_ && next_ + 1 < steps_.size() && ex(steps_[next_ + 1]).kind == Kind::TcpIn &&
           out->size() < kLooseJoinBytes) {
        ++next_;
        const Exchange &more = ex(steps_[next_]);
        const std::size_t at = out->size();
        script_->append_(more, out);
        streamed_.push_back({&more, sent_ + at, out->size() - at});
    }
}

Divergence NetScript::Connection::closed_while_reading(const Exchange &at) const
{
    return session::divergence_at(script_->session_, &at,
                                  "the program closed " + name() + " before it read the scanner's " +
                                      std::to_string(own_) + " bytes");
}

std::optional<Divergence> NetScript::Connection::stopped_reading(const Exchange &next, std::size_t taken,
                                                                 const Bytes &written) const
{
    const Exchange *left = &next;
    std::size_t of = 0, size = payload_size(next);
    for (const Streamed &s : streamed_)
        if (s.start + s.size > taken) {
            left = s.exchange;
            of = taken - s.start;
            size = s.size;
            break;
        }
    if (left == &next && next.kind != Kind::TcpIn)
        return std::nullopt; // it read all the scanner sent
    const session::Session &s = script_->session_;
    const int number = static_cast<int>(left - s.exchanges.data()) + 1;
    const Bytes none;
    return session::divergence_at(s, left, session::stopped_reading(of, size, number, left->line, written), &none,
                                  &written);
}

Divergence NetScript::Connection::wrote_at_close(const Bytes &extra) const
{
    const Bytes none;
    return session::divergence_at(script_->session_, step(),
                                  "the program wrote more on " + name() + " where the session has it close", &none,
                                  &extra);
}

} // namespace vk::replay
