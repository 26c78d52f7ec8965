// The replay scripts judged in-process, without a socket or a device: small
// sessions, what a program does to them, and the report that follows (the
// first line of vksim's report: exchange, line and sentence). The
// end-to-end replays of tests/record/record_replay_test.cpp run the same
// scripts through the simulated scanners.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <functional>
#include <optional>
#include <string>

#include "record/session/divergence.h"
#include "record/replay/net_script.h"
#include "record/replay/run_pace.h"
#include "record/replay/usb_script.h"
#include "record/session/session.h"

namespace {

using vk::replay::NetScript;
using vk::replay::UnitSeen;
using vk::replay::UsbScript;
using vk::session::Bytes;
using vk::session::Divergence;
using vk::session::Session;

std::uint32_t ip(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// The length comes from the string, so zero bytes inside it are kept. A literal that holds \0 must
// therefore be passed as std::string(literal, length); without the length the string would stop at
// the first zero.
Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Turns session text into a Session. A parse failure is recorded with its line, reason and the
// text, but the function still returns, so the checks that follow then run on whatever was parsed.
Session parsed(const std::string &text)
{
    Session s;
    vk::session::ParseError e;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_TRUE(vk::session::parse_session(text, &s, &e)) << e.line << ": " << e.reason << "\n" << text;
    return s;
}

// The report's first line, or "" for none.
std::string reported(const std::optional<Divergence> &d)
{
    // The empty string stands for "no divergence", so a case that expects "" checks that the
    // program was accepted.
    if (!d)
        return "";
    // The name is only what the report shows as the session's file; the session itself was parsed
    // from a string.
    const std::string text = vk::session::format_divergence(*d, "s.vks");
    // Without a newline find gives npos, and substr then takes the whole text.
    return text.substr(0, text.find('\n'));
}

// A connection 1 to 10.77.0.2: the program writes "SCAN", the scanner
// answers 4 bytes, the program closes (exchanges 1-4, lines 4-7).
const std::string kNet = "vksession 2\n"
                         "net host 10.77.0.1/24\n"
                         "net scanner 10.77.0.2\n"
                         "tcp-connect 1 10.77.0.2 ok\n"
                         "tcp-out 1 5343414e\n"
                         "tcp-in 1 00112233\n"
                         "tcp-close 1\n";

// Plays connection c as a program that writes `wrote` in its first step.
std::optional<Divergence> write_first(NetScript &script, const std::string &wrote)
{
    // Opening uses up the session's tcp-connect line; the connection then stands at the write,
    // exchange 2 in kNet.
    NetScript::Connection *c = script.open(ip("10.77.0.2")).connection;
    EXPECT_NE(nullptr, c);
    const Bytes expected = c->expected_write();
    const Bytes got = bytes(wrote);
    // Only Wrong makes a divergence. Against "SCAN", "SCAX" is wrong, while "SC" is a beginning
    // that later bytes may still complete, so it gives none.
    if (NetScript::Connection::judge_write(expected, got) == NetScript::Connection::Write::Wrong)
        return c->other_bytes(expected, got);
    return std::nullopt;
}

// Plays the write, then reads: the program takes `taken` of the scanner's
// bytes and writes `written`.
std::optional<Divergence> stop_in_read(NetScript &script, std::size_t taken, const std::string &written)
{
    // The order of calls follows the session: the write is counted as done, next moves on to the
    // scanner's reply, and only then does scanner_bytes give the reply's bytes.
    NetScript::Connection *c = script.open(ip("10.77.0.2")).connection;
    c->written(c->expected_write().size());
    c->next();
    const vk::session::Exchange &at = *c->step();
    // All 4 reply bytes count as sent, whatever the program reads of them; taken says how many it
    // read. With taken 1 the report says "after 1 of the 4 bytes".
    c->sent(c->scanner_bytes().size());
    return c->stopped_reading(at, taken, bytes(written));
}

// The interval a strict replay spreads the scanner's lines over: from the
// line being played through the next one of the run with a noted pause
// (its own pause not counted), none once the host acts first.
TEST(NetScript, ClosingAheadIsTheRunsNextNotedPause)
{
    const Session s = parsed("vksession 2\n"
                             "net host 10.77.0.1/24\n"
                             "net scanner 10.77.0.2\n"
                             "tcp-connect 1 10.77.0.2 ok\n"
                             "tcp-out 1 5343414e\n"
                             "tcp-in 1 +60 0011\n"
                             "tcp-in 1 00112233\n"
                             "tcp-in 1 001122\n"
                             "tcp-in 1 +50 00\n"
                             "tcp-in 1 0011\n"
                             "tcp-out 1 53\n"
                             "tcp-in 1 00\n"
                             "tcp-close 1\n");
    NetScript script(s, vk::replay::own_payloads(), false);
    NetScript::Connection *c = script.open(ip("10.77.0.2")).connection;
    ASSERT_NE(nullptr, c);
    struct Step {
        std::size_t bytes;
        std::uint64_t pause_ms; // 0: none closes it, the bytes are the run's rest
    };
    // Steps 1 to 7: the tcp-in lines and the host's second write (no run).
    const Step want[] = {{10, 50}, {8, 50}, {4, 50}, {3, 0}, {2, 0}, {0, 0}, {1, 0}};
    c->next();
    for (std::size_t i = 0; i < std::size(want); ++i, c->next()) {
        const auto got = c->closing_ahead();
        EXPECT_EQ(want[i].bytes, got.bytes) << "step " << i + 1;
        EXPECT_EQ(want[i].pause_ms, got.pause_ms) << "step " << i + 1;
    }
}

TEST(NetScript, DivergencesAreReportedAtTheirExchange)
{
    struct Case {
        const char *name;
        std::string session;
        // Drives the script as a program would and returns what the script found; nullopt is
        // expected where report is empty.
        std::function<std::optional<Divergence>(NetScript &)> program;
        std::string report;
    };
    // "end 4" states the number of exchanges and makes the session complete. kNet without it is a
    // cut session, where a program that goes on past the last line is no divergence. Lines added
    // before the end raise its number: two udp lines make it "end 6".
    const Case cases[] = {
        {"other command bytes", kNet + "end 4\n", [](NetScript &s) { return write_first(s, "SCAX"); },
         "vksim replay: s.vks: divergence at exchange 2 (line 5): the program wrote other bytes on connection 1 to "
         "10.77.0.2"},
        {"the command's first bytes", kNet + "end 4\n", [](NetScript &s) { return write_first(s, "SC"); }, ""},
        {"closed in the middle of its command", kNet + "end 4\n",
         [](NetScript &s) -> std::optional<Divergence> {
             // The second argument holds what came before the close, so "SC" is reported as 2 of
             // the 4 bytes.
             NetScript::Connection *c = s.open(ip("10.77.0.2")).connection;
             return c->closed_while_writing(c->expected_write(), bytes("SC"));
         },
         "vksim replay: s.vks: divergence at exchange 2 (line 5): the program closed connection 1 after 2 of the 4 "
         "bytes it wrote in the session"},
        {"one connection more", kNet + "end 4\n",
         [](NetScript &s) {
             // The first open takes the session's only connection to this address, so the second
             // finds none left. No exchange belongs to it, which is why its report names no
             // exchange or line.
             s.open(ip("10.77.0.2"));
             return s.open(ip("10.77.0.2")).divergence;
         },
         "vksim replay: s.vks: divergence: the program opened one more connection to 10.77.0.2 than the session "
         "holds"},
        {"one connection more than a cut session holds", kNet,
         [](NetScript &s) {
             // The same two opens as in the case before, but on a session without its end line:
             // the second open reports the session's end instead of a divergence, and the script
             // remembers that the cut was reached.
             s.open(ip("10.77.0.2"));
             const NetScript::Opened o = s.open(ip("10.77.0.2"));
             EXPECT_TRUE(o.session_end && s.cut_reached());
             return o.divergence;
         },
         ""},
        {"stopped reading mid-reply and wrote STOP", kNet + "end 4\n",
         [](NetScript &s) { return stop_in_read(s, 1, "STOP"); },
         "vksim replay: s.vks: divergence at exchange 3 (line 6): the program stopped after 1 of the 4 bytes of "
         "exchange 3 (line 6) and wrote STOP"},
        {"wrote where the session closes", kNet + "end 4\n",
         [](NetScript &s) {
             // Plays the write and the reply in full, so that the connection stands at tcp-close,
             // exchange 4, when the extra bytes come.
             NetScript::Connection *c = s.open(ip("10.77.0.2")).connection;
             c->written(4);
             c->next();
             c->sent(c->scanner_bytes().size());
             c->next();
             return std::optional<Divergence>(c->wrote_at_close(bytes("SCAN")));
         },
         "vksim replay: s.vks: divergence at exchange 4 (line 7): the program wrote more on connection 1 where the "
         "session has it close"},
        {"a probe the session holds no answer to", kNet + "udp-out 3 10.77.0.2:53550 4e4554431000000001020304\n"
                                                           "udp-in 3 10.77.0.2:53550 4e455443200000000102030400\n"
                                                           "end 6\n",
         [](NetScript &s) { return s.answer(ip("10.77.0.2"), bytes(std::string("NETC\x10\0\0\0", 8))).divergence; },
         "vksim replay: s.vks: divergence: the program sent a 8-byte request to 10.77.0.2:53550 that the session "
         "holds no answer to"},
        {"a status request during a recorded pause",
         "vksession 2\nnet scanner 10.77.0.2\ntcp-connect 1 10.77.0.2 ok\ntcp-in 1 +3000 00\nend 2\n",
         [](NetScript &s) {
             s.set_pausing(&s.session().exchanges[1]);
             return s.answer(ip("10.77.0.2"), bytes(std::string("NETC\x10\0\0\0\1\2\3\4", 12))).divergence;
         },
         "vksim replay: s.vks: divergence at exchange 2 (line 4): the program sent a 12-byte request to "
         "10.77.0.2:53550 that the session holds no answer to, during the scanner's recorded pause of 3000 ms"},
        {"ended before connecting", kNet + "end 4\n", [](NetScript &s) { return s.unplayed(); },
         "vksim replay: s.vks: divergence at exchange 1 (line 4): the program ended without making connection 1 to "
         "10.77.0.2"},
        {"ended before its command", kNet + "end 4\n",
         [](NetScript &s) {
             // The connection is made, so exchange 1 is played and the first thing missing is the
             // write, exchange 2.
             s.open(ip("10.77.0.2"));
             return s.unplayed();
         },
         "vksim replay: s.vks: divergence at exchange 2 (line 5): the program ended without writing these bytes on "
         "connection 1"},
        {"ended without closing", kNet + "end 4\n",
         [](NetScript &s) {
             // Two steps, past the write and the reply, leave only the close, exchange 4,
             // unplayed.
             NetScript::Connection *c = s.open(ip("10.77.0.2")).connection;
             for (int i = 0; i < 2; ++i)
                 c->next();
             return s.unplayed();
         },
         "vksim replay: s.vks: divergence at exchange 4 (line 7): the program ended without closing connection 1"},
        {"a cut session played to its end", kNet,
         [](NetScript &s) {
             // step gives null once the connection has no exchange left, which ends the loop. The
             // script must then be told with played; after that the cut counts as reached and
             // nothing is left unplayed.
             NetScript::Connection *c = s.open(ip("10.77.0.2")).connection;
             while (c->step())
                 c->next();
             s.played(*c);
             EXPECT_TRUE(s.cut_reached());
             return s.unplayed();
         },
         ""},
    };
    for (const Case &c : cases) {
        const Session session = parsed(c.session);
        // A new script for each case, since the programs use up its connections and move its
        // steps.
        NetScript script(session, vk::replay::own_payloads(), false);
        EXPECT_EQ(c.report, reported(c.program(script))) << c.name;
    }
}

// The same request is sent three times to a session that holds two answers, which differ in their
// last byte, 00 and 01.
TEST(NetScript, RepliesEchoTheRequestsTimeStampAndRepeatTheLastAnswer)
{
    // The recorded reply echoed its request's stamp 01020304: it echoes the
    // new one. A third request gets the last recorded answer again.
    const Session session = parsed("vksession 2\nnet scanner 10.77.0.2\n"
                                   "udp-out 3 10.77.0.2:53550 4e4554431000000001020304\n"
                                   "udp-in 3 10.77.0.2:53550 4e455443200000000102030400\n"
                                   "udp-out 3 10.77.0.2:53550 4e4554431000000005060708\n"
                                   "udp-in 3 10.77.0.2:53550 4e455443200000000506070801\n"
                                   "end 4\n");
    NetScript script(session, vk::replay::own_payloads(), false);
    // The last four bytes are the time stamp. aa bb cc dd stands in neither recorded request, so
    // an answer shows that the stamp is left out of the match.
    const Bytes request = bytes(std::string("NETC\x10\0\0\0\xaa\xbb\xcc\xdd", 12));
    // The last byte expected in each answer: the first recorded reply ends in 00, the second in
    // 01, and the third request gets 01 again.
    const std::uint8_t last[] = {0, 1, 1};
    for (std::uint8_t want_last : last) {
        const vk::replay::Answer a = script.answer(ip("10.77.0.2"), request);
        ASSERT_FALSE(a.divergence);
        ASSERT_EQ(1u, a.replies.size());
        EXPECT_EQ(ip("10.77.0.2"), a.replies[0].from);
        // The recorded reply with its stamp replaced: 8 bytes as recorded, the 4 stamp bytes of
        // the request, then the last byte, 13 in all.
        EXPECT_EQ(bytes(std::string("NETC\x20\0\0\0\xaa\xbb\xcc\xdd", 12) + std::string(1, char(want_last))),
                  a.replies[0].bytes);
    }
}

// Device 001/002: claimed, the program writes "SCAN", the scanner answers
// 4 bytes, released (exchanges 1-6, lines 3-8).
const std::string kUsb = "vksession 2\n"
                         "usb device 001/002 vendor=3322 product=0a10 in=81 out=02 packet=512\n"
                         "usb-open 001/002 ok\n"
                         "usb-claim 001/002 0 ok\n"
                         "usb-out 001/002 02 ok 4 5343414e\n"
                         "usb-in 001/002 81 512 ok 01020304\n"
                         "usb-release 001/002 0 ok\n"
                         "usb-close 001/002\n";

// The status request (a vendor request with the 12-byte record) with the
// time stamp given.
vk::replay::ControlRequest status_request(std::uint8_t stamp)
{
    // The fields stand in the order of a usb-ctrl line: 40 70 0000 0000 000c, then the data. The
    // stamp is the ninth data byte, and the three after it stay zero.
    return {0x40, 0x70, 0, 0, 12, {'N', 'E', 'T', 'C', 0x10, 0, 0, 0, stamp, 0, 0, 0}};
}

// The program claims, writes `wrote` and, when it matched, reads `read` of
// the 4 reply bytes; then the program ends (ended) or writes again.
struct UsbProgram {
    // The defaults follow kUsb exactly, so a case sets only what its program does differently.
    std::string wrote = "SCAN";
    // Must not be more than the scanner handed over, 4 in these sessions: the unread count is an
    // unsigned subtraction.
    std::size_t read = 4;
    std::size_t claims = 1, releases = 1;
    std::vector<vk::replay::ControlRequest> controls;
    // When set, the program makes this second write after its read, and the end of the program is
    // not judged.
    std::optional<std::string> then_writes; // instead of ending
};

std::optional<Divergence> play_usb(UsbScript &script, const UsbProgram &p)
{
    UsbScript::Device &d = script.devices().at(0);
    std::size_t handed = 0;
    // Nothing is read while the scanner's side is handed over.
    auto hand = [&] {
        d.advance();
        for (const vk::replay::ScannerTurn *t; (t = d.next_turn()); d.take_turn())
            if (t->what == vk::replay::ScannerTurn::Data) {
                d.handed(*t, t->exchange.bytes.size(), handed);
                handed += t->exchange.bytes.size();
            }
    };
    hand();
    UnitSeen seen;
    seen.claims = p.claims;
    seen.controls = p.controls;
    if (auto dv = d.bulk_out(bytes(p.wrote), seen))
        return dv;
    hand();
    seen.in_pending = handed - p.read;
    seen.releases = p.releases;
    if (p.then_writes)
        return d.bulk_out(bytes(*p.then_writes), seen);
    return d.unplayed(seen, false);
}

TEST(UsbScript, DivergencesAreReportedAtTheirExchange)
{
    struct Case {
        const char *name;
        std::string session;
        std::function<void(UsbProgram &)> program; // how it differs from the session
        // Passed on to the script. The pairs of cases with the same program show the difference:
        // strict reports an extra claim or unread bytes, loose accepts both.
        bool loose;
        std::string report;
    };
    std::string status_session = kUsb;
    status_session.insert(status_session.find("usb-out"), "usb-ctrl 001/002 40 70 0000 0000 000c 12 "
                                                          "4e4554431000000007000000\n");
    const Case cases[] = {
        {"the session followed", kUsb + "end 6\n", [](UsbProgram &) {}, false, ""},
        {"other command bytes", kUsb + "end 6\n", [](UsbProgram &p) { p.wrote = "SCAX"; }, false,
         "vksim replay: s.vks: divergence at exchange 3 (line 5): the program wrote other bytes to 001/002"},
        {"a claim the session does not hold", kUsb + "end 6\n", [](UsbProgram &p) { p.claims = 2; }, false,
         "vksim replay: s.vks: divergence at exchange 3 (line 5): the program made an interface claim on 001/002 "
         "that the session does not hold"},
        {"loose does not count claims", kUsb + "end 6\n", [](UsbProgram &p) { p.claims = 2; }, true, ""},
        {"ended without releasing", kUsb + "end 6\n", [](UsbProgram &p) { p.releases = 0; }, false,
         "vksim replay: s.vks: divergence at exchange 5 (line 7): the program ended without releasing interface 0 "
         "of 001/002"},
        {"a control request the session does not hold", kUsb + "end 6\n",
         [](UsbProgram &p) { p.controls = {status_request(1)}; }, false,
         "vksim replay: s.vks: divergence at exchange 3 (line 5): the program made a control request on 001/002 "
         "that the session does not hold"},
        {"a skipped control request", status_session + "end 7\n", [](UsbProgram &) {}, false,
         "vksim replay: s.vks: divergence at exchange 3 (line 5): the program skipped this control request on "
         "001/002"},
        {"the status request's time stamp is not compared", status_session + "end 7\n",
         [](UsbProgram &p) { p.controls = {status_request(9)}; }, false, ""},
        {"another control request", status_session + "end 7\n",
         [](UsbProgram &p) { p.controls = {{0x40, 0x71, 0, 0, 12, Bytes(12, 0)}}; }, false,
         "vksim replay: s.vks: divergence at exchange 3 (line 5): the program made another control request on "
         "001/002"},
        {"reply bytes left unread", kUsb + "end 6\n", [](UsbProgram &p) { p.read = 1; }, false,
         "vksim replay: s.vks: divergence at exchange 4 (line 6): the program left 3 bytes of the scanner's replies "
         "on 001/002 unread"},
        {"loose does not check what is unread", kUsb + "end 6\n", [](UsbProgram &p) { p.read = 1; }, true, ""},
        {"stopped reading and wrote STOP", kUsb + "end 6\n",
         [](UsbProgram &p) {
             // Both settings are needed here: with all 4 bytes read, the same second write is
             // reported as coming after the end of the session, exchange 6.
             p.read = 1;
             p.then_writes = "STOP";
         },
         false,
         "vksim replay: s.vks: divergence at exchange 4 (line 6): the program stopped after 1 of the 4 bytes of "
         "exchange 4 (line 6) and wrote STOP"},
        {"wrote after the end of the session", kUsb + "end 6\n", [](UsbProgram &p) { p.then_writes = "STOP"; },
         false,
         "vksim replay: s.vks: divergence at exchange 6 (line 8): the program wrote to 001/002 after the end of the "
         "session"},
    };
    for (const Case &c : cases) {
        const Session session = parsed(c.session);
        UsbScript script(session, vk::replay::own_payloads(), c.loose);
        // Starts from the defaults, which the case then changes, so nothing carries over from the
        // case before.
        UsbProgram program;
        c.program(program);
        EXPECT_EQ(c.report, reported(play_usb(script, program))) << c.name;
    }
}

// After the command the scanner sends 4 bytes, then 4 more after a recorded
// pause (exchanges 4 and 5, lines 6 and 7), then the device is released
// and closed (exchanges 6 and 7, lines 8 and 9).
const std::string kPausedReply = "vksession 2\n"
                                 "usb device 001/002 vendor=3322 product=0a10 in=81 out=02 packet=512\n"
                                 "usb-open 001/002 ok\n"
                                 "usb-claim 001/002 0 ok\n"
                                 "usb-out 001/002 02 ok 4 5343414e\n"
                                 "usb-in 001/002 81 512 ok 01020304\n"
                                 "usb-in 001/002 81 512 ok +50 05060708\n";

// The program writes the command; the unit is handed the scanner's data
// as the replayer's feeder hands it, up to the first turn whose recorded
// pause is not over (or all of it, pause_over); the program reads `read`
// of the bytes handed and writes `written`.
std::optional<Divergence> write_while_fed(UsbScript &script, bool pause_over, std::size_t read,
                                          const std::string &written)
{
    UsbScript::Device &d = script.devices().at(0);
    UnitSeen seen;
    seen.claims = 1;
    d.advance();
    if (auto dv = d.bulk_out(bytes("SCAN"), seen))
        return dv;
    d.advance();
    std::size_t handed = 0;
    for (const vk::replay::ScannerTurn *t; (t = d.next_turn()) && (pause_over || t->delay.count() == 0);
         d.take_turn()) {
        d.handed(*t, t->exchange.bytes.size(), handed > read ? handed - read : 0);
        handed += t->exchange.bytes.size();
    }
    seen.in_pending = handed - read;
    return d.bulk_out(bytes(written), seen);
}

TEST(UsbScript, AProgramThatStopsReadingIsReportedWhereItsReadsGotWhateverTheUnitWasHanded)
{
    // The feeder hands the unit the scanner's data ahead of the host's
    // reads and holds a turn back until its recorded pause is over; the
    // place where the program stopped is where its reads got to, so the
    // report does not follow how far the feeder had got.
    const std::string then_next = kPausedReply + "usb-out 001/002 02 ok 4 4e455854\n"
                                                 "usb-in 001/002 81 512 ok 090a\n";
    const std::string ends = "usb-release 001/002 0 ok\nusb-close 001/002\n";
    const std::string stopped_at_5 = "vksim replay: s.vks: divergence at exchange 5 (line 7): the program stopped "
                                     "after 0 of the 4 bytes of exchange 5 (line 7) and wrote STOP";
    const struct {
        const char *name;
        std::string session;
        bool pause_over;
        std::size_t read;
        const char *written;
        std::string report;
    } cases[] = {
        {"inside the data handed", kPausedReply + ends + "end 7\n", false, 1, "STOP",
         "vksim replay: s.vks: divergence at exchange 4 (line 6): the program stopped after 1 of the 4 bytes of "
         "exchange 4 (line 6) and wrote STOP"},
        {"all it was handed read, the rest held by its pause", kPausedReply + ends + "end 7\n", false, 4, "STOP",
         stopped_at_5},
        {"the pause over, the rest handed and unread", kPausedReply + ends + "end 7\n", true, 4, "STOP",
         stopped_at_5},
        {"everything read", kPausedReply + ends + "end 7\n", true, 8, "STOP",
         "vksim replay: s.vks: divergence at exchange 7 (line 9): the program wrote to 001/002 after the end of the "
         "session"},
        {"a command where the session has one, the rest held by its pause", then_next + ends + "end 9\n", false, 4,
         "NEXT", ""},
        {"other bytes where the session has a command, the rest held by its pause", then_next + ends + "end 9\n",
         false, 4, "STOP", stopped_at_5},
        {"other bytes where the session has a command, the rest handed", then_next + ends + "end 9\n", true, 4,
         "STOP", stopped_at_5},
        {"other bytes where the session has a command, everything read", then_next + ends + "end 9\n", true, 8,
         "STOP", "vksim replay: s.vks: divergence at exchange 6 (line 8): the program wrote other bytes to 001/002"},
    };
    for (const auto &c : cases) {
        const Session session = parsed(c.session);
        UsbScript script(session, vk::replay::own_payloads(), false);
        EXPECT_EQ(c.report, reported(write_while_fed(script, c.pause_over, c.read, c.written))) << c.name;
    }
}

TEST(UsbScript, EndsWithoutTheCommandAndNeverUsedAreReportedAtTheirExchange)
{
    const Session session = parsed(kUsb + "end 6\n");
    UsbScript script(session, vk::replay::own_payloads(), false);
    UsbScript::Device &d = script.devices().at(0);
    d.advance();
    UnitSeen seen;
    seen.claims = 1;
    EXPECT_EQ("vksim replay: s.vks: divergence at exchange 3 (line 5): the program ended without writing these "
              "bytes to 001/002",
              reported(d.unplayed(seen, false)));
    EXPECT_EQ("vksim replay: s.vks: divergence at exchange 1 (line 3): the program never used usb device 001/002",
              reported(vk::replay::never_used(session)));
}

} // namespace

// The lines a session gives no time: after a noted pause they go at the pace
// of the interval it ended, never past the threshold; no pause yet, a single
// line after a pause or a long silence gives no pace; the host's action
// forgets it.
TEST(RunPace, LinesAfterANotedPauseGoAtThePaceOfTheIntervalBefore)
{
    struct Line {
        std::size_t bytes;
        std::uint64_t pause_ms;
        std::uint64_t due_us;
    };
    struct Case {
        const char *what;
        std::vector<Line> lines;
    };
    const Case cases[] = {
        {"no pause yet: at once", {{1000, 0, 0}, {1000, 0, 0}}},
        {"four lines in 50 ms, then 1000 bytes a 12.5 ms",
         {{1000, 0, 0}, {1000, 0, 0}, {1000, 0, 0}, {1000, 50, 50000}, {1000, 0, 12500}, {1000, 0, 25000}}},
        {"the estimate stops at the threshold",
         {{100, 0, 0}, {100, 60, 60000}, {1000, 0, 50000}, {1000, 0, 50000}, {100, 55, 55000}}},
        {"one line after a pause gives no pace", {{1000, 60, 60000}, {1000, 0, 0}}},
        {"a long silence gives no pace", {{5, 0, 0}, {1000, 300, 300000}, {1000, 0, 0}}},
        {"each interval's own pace",
         {{1000, 0, 0}, {1000, 50, 50000}, {500, 0, 12500}, {500, 50, 50000}, {500, 0, 25000}}},
    };
    for (const Case &c : cases) {
        vk::replay::RunPace pace;
        for (std::size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_EQ(c.lines[i].due_us, pace.due_us(c.lines[i].bytes, c.lines[i].pause_ms)) << c.what << ", line " << i;
    }
    vk::replay::RunPace pace;
    pace.due_us(1000, 0);
    pace.due_us(1000, 50);
    pace.restart();
    EXPECT_EQ(0u, pace.due_us(1000, 0)) << "a new run knows no pace";
}

namespace {

// A run's lines, each due after closing() was told what lies ahead (when
// told_bytes is not 0): the due times of a table's rows.
struct ToldLine {
    std::size_t bytes;
    std::uint64_t pause_ms;
    std::size_t told_bytes; // closing() before the line (0: not)
    std::uint64_t told_pause_ms;
    std::uint64_t due_us;
};
struct ToldCase {
    const char *what;
    std::vector<ToldLine> lines;
};

void expect_dues(const ToldCase &c)
{
    vk::replay::RunPace pace;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
        const ToldLine &l = c.lines[i];
        if (l.told_bytes)
            pace.closing(l.told_bytes, l.told_pause_ms);
        EXPECT_EQ(l.due_us, pace.due_us(l.bytes, l.pause_ms)) << c.what << ", line " << i;
    }
}

} // namespace

// Lines whose interval's closing line is known go at that interval's pace,
// not at the one before (a scan's first interval is slow: the scanner
// started in it); after a silence at once; never past the threshold; the
// closing line ends it.
TEST(RunPace, LinesBetweenTwoNotedPausesGoAtThePaceOfTheirOwnInterval)
{
    const ToldCase cases[] = {
        {"a slow first interval, then 4000 bytes in 50 ms",
         {{1000, 0, 0, 0, 0}, {1000, 50, 0, 0, 50000},
          {1000, 0, 4000, 50, 12500}, {1000, 0, 0, 0, 25000}, {1000, 0, 0, 0, 37500}, {1000, 50, 0, 0, 50000},
          // past the last noted pause: the interval before's pace again
          {1000, 0, 0, 0, 12500}}},
        {"a silence closes it: at once", {{1000, 0, 2000, 120, 0}, {1000, 120, 0, 0, 120000}}},
        {"never past the threshold", {{1000, 0, 2100, 60, 28571}, {1000, 0, 0, 0, 50000}, {100, 60, 0, 0, 60000}}},
    };
    for (const ToldCase &c : cases)
        expect_dues(c);
}

// The lines after a run's last noted pause (closing() told no closing
// line: pause 0) all came within the threshold: a fast scan's rest, after a
// slow first interval, is spread over the threshold, not at that
// interval's pace (which would take it far longer).
TEST(RunPace, TheRunsLastLinesEndWithinTheThreshold)
{
    const ToldCase cases[] = {
        {"a slow interval, then 8000 bytes: over the threshold",
         {{1000, 0, 0, 0, 0}, {1000, 50, 0, 0, 50000}, {2000, 0, 8000, 0, 12500}, {2000, 0, 0, 0, 25000},
          {2000, 0, 0, 0, 37500}, {2000, 0, 0, 0, 50000}}},
        {"a rest the pace before takes within the threshold: that pace",
         {{1000, 0, 0, 0, 0}, {1000, 50, 0, 0, 50000}, {500, 0, 1000, 0, 12500}, {500, 0, 0, 0, 25000}}},
        {"no pace known: at once", {{1000, 0, 3000, 0, 0}, {2000, 0, 0, 0, 0}}},
        {"after a silence: at once", {{5, 0, 0, 0, 0}, {1000, 300, 0, 0, 300000}, {1000, 0, 9000, 0, 0}}},
    };
    for (const ToldCase &c : cases)
        expect_dues(c);
}
