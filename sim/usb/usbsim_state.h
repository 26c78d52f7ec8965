// Internal state of one simulated unit and its usbfs ioctl handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <umockdev.h>

#include "sim/usb/usbsim.h"

namespace vk::usbsim {

using Clock = std::chrono::steady_clock;

// One URB the host submitted and has not reaped yet.
struct PendingUrb {
    UMockdevIoctlClient *client = nullptr; // identity only
    UMockdevIoctlData *urb = nullptr;      // owned reference: the urb record
    UMockdevIoctlData *buffer = nullptr;   // owned reference: its buffer
    std::uint64_t client_addr = 0;         // the URB's address in the client
    std::uint8_t type = 0;
    std::uint8_t endpoint = 0;
    int length = 0;
    bool partial = false; // holds bytes of a Partial item until discarded
};

struct InItem {
    enum Kind { Data, Partial, Stall, Vanish } kind = Data;
    Bytes bytes;
    std::size_t offset = 0;
    milliseconds delay{0};
};

struct Unit::State {
    explicit State(const UnitConfig &config) : config(config), serial(config.serial) {}

    // Entry point from the testbed thread; returns TRUE when handled.
    gboolean handle_ioctl(UMockdevIoctlClient *client);

    // Descriptors as the sysfs "descriptors" attribute holds them.
    Bytes device_descriptor() const;
    Bytes configuration_descriptor() const;

    const UnitConfig config;
    Unit *owner = nullptr;

    // Recursive: a client object may be finalised (and its weak reference
    // run) while the handler drops the last reference it held.
    mutable std::recursive_mutex mutex;
    std::condition_variable_any changed; // the IN script or the URBs changed
    mutable std::condition_variable_any clients_changed;

    // Script.
    std::optional<std::string> serial;
    std::deque<InItem> in_queue;
    Clock::time_point head_since = Clock::now();
    bool vanished = false;
    ResponseDeviceInfo status_reply{};
    StatusSend status_send = StatusSend::Accept;
    StatusFetch status_fetch = StatusFetch::Echo;
    int stale_first = 0;
    std::uint32_t last_request_timestamp = 0;
    std::function<void(Unit &, const Bytes &)> bulk_out_handler;
    long out_accept_limit = -1; // bytes taken per bulk-OUT transfer; -1: all
    int out_fail_countdown = 0; // bulk-OUT transfers as usual before the failing one
    long out_fail_after = -1;   // the failing one stalls after this many bytes; -1: none

    // URBs.
    std::deque<PendingUrb> in_pending;   // bulk IN waiting for data
    std::deque<PendingUrb> held;         // control requests left unanswered
    std::deque<PendingUrb> completed;    // ready to be reaped

    // Records.
    std::vector<ControlRequest> controls;
    Bytes out_bytes;
    std::size_t in_submitted = 0;
    std::map<UMockdevIoctlClient *, std::set<unsigned>> claimed;
    int claim_count = 0;
    int release_count = 0;
    std::set<UMockdevIoctlClient *> live_clients;
    int clients_seen = 0;

private:
    using Lock = std::unique_lock<std::recursive_mutex>;
    void note_client(UMockdevIoctlClient *client);
    static void client_gone(gpointer data, GObject *where);
    void submit(Lock &lock, UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    void reap(Lock &lock, UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    void discard(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    // A bulk OUT URB: its bytes taken (as the script allows) and handed on.
    void bulk_out(Lock &lock, PendingUrb &p);
    void capabilities(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    void claim_or_release(UMockdevIoctlClient *client, bool claim, UMockdevIoctlData *arg);
    // Answers a control URB; false when it is to be held unanswered.
    bool control(PendingUrb &urb);
    struct ControlAnswer {
        Bytes bytes;       // what an IN request gets
        bool stall = false;
        bool hold = false; // left unanswered
    };
    // The script's answer to a control request; data and room: the URB's
    // data stage.
    ControlAnswer answer_control(const ControlRequest &req, const std::uint8_t *data, int room);
    // GET_DEVICE_ID's answer: the ID after its length (big-endian, itself included).
    static Bytes device_id_record(const std::string &id);
    // GET_DESCRIPTOR's answer; none: a stall.
    std::optional<Bytes> standard_descriptor(int kind, int index) const;
    // The status reply, stamped with the last request's timestamp (or a
    // stale one, as the script says).
    Bytes status_reply_record();
    void set_head_since_if_first();
    void pop_head();
    // Completes in_pending's first URB for client from the IN script when
    // the head item is due; true when one was completed.
    bool serve_in(UMockdevIoctlClient *client, Clock::time_point now);
    static void finish(PendingUrb &urb, int status, int actual);
    static void release(PendingUrb &urb);
};

} // namespace vk::usbsim
