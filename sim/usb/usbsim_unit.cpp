// The usbfs side of one simulated unit: claim, release, submit, reap and
// discard as libusb-1.0 issues them, with the unit's script behind them.
#include "sim/usb/usbsim_state.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include "Common/internal/scanner_wire.h"

namespace vk::usbsim {
namespace {

// usbfs capabilities reported at open: with bulk scatter-gather libusb keeps
// a large bulk transfer in one URB.
constexpr std::uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// An empty reap is answered after this long at most (or as soon as data is
// due): libusb reaps in a loop, since the node always polls ready.
constexpr auto kEmptyReapPause = std::chrono::milliseconds(1);

std::uint16_t le16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

Bytes string_descriptor(const std::string &text)
{
    Bytes out{0, 3};
    for (char c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    out[0] = static_cast<std::uint8_t>(std::min<std::size_t>(out.size(), 255));
    out.resize(out[0]);
    return out;
}

} // namespace

Bytes Unit::State::device_descriptor() const
{
    const std::uint16_t v = config.vendor, p = config.product;
    return Bytes{18, 1, 0x00, 0x02, 0, 0, 0, 64,
                 static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                 static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 8),
                 0x00, 0x01, 1, 2, static_cast<std::uint8_t>(config.serial ? 3 : 0), 1};
}

Bytes Unit::State::configuration_descriptor() const
{
    const std::uint16_t mps = config.packet_size;
    const auto lo = static_cast<std::uint8_t>(mps), hi = static_cast<std::uint8_t>(mps >> 8);
    return Bytes{9, 2, 32, 0, 1, 1, 0, 0xC0, 50,                    // configuration 1, one interface
                 9, 4, 0, 0, 2, 7, 1, 2, 0,                          // interface 0: printer class, bidirectional
                 7, 5, config.in_endpoint, 2, lo, hi, 0,             // bulk IN
                 7, 5, config.out_endpoint, 2, lo, hi, 0};           // bulk OUT
}

void Unit::State::finish(PendingUrb &urb, int status, int actual)
{
    auto *u = reinterpret_cast<usbdevfs_urb *>(urb.urb->data);
    u->status = status;
    u->actual_length = actual;
}

void Unit::State::release(PendingUrb &urb)
{
    if (urb.buffer != nullptr)
        g_object_unref(urb.buffer);
    if (urb.urb != nullptr)
        g_object_unref(urb.urb);
    urb.buffer = urb.urb = nullptr;
}

void Unit::State::client_gone(gpointer data, GObject *where)
{
    auto *self = static_cast<State *>(data);
    std::lock_guard lock(self->mutex);
    auto *client = reinterpret_cast<UMockdevIoctlClient *>(where);
    self->live_clients.erase(client);
    self->claimed.erase(client);
    self->clients_changed.notify_all();
}

void Unit::State::note_client(UMockdevIoctlClient *client)
{
    if (live_clients.count(client) != 0)
        return;
    // A new client at the address of a gone one inherits nothing from it.
    for (auto *list : {&in_pending, &held, &completed}) {
        for (auto it = list->begin(); it != list->end();) {
            if (it->client == client) {
                release(*it);
                it = list->erase(it);
            } else {
                ++it;
            }
        }
    }
    live_clients.insert(client);
    ++clients_seen;
    g_object_weak_ref(G_OBJECT(client), &State::client_gone, this);
}

void Unit::State::set_head_since_if_first()
{
    if (in_queue.size() == 1)
        head_since = Clock::now();
}

void Unit::State::pop_head()
{
    in_queue.pop_front();
    head_since = Clock::now();
}

bool Unit::State::control(PendingUrb &urb)
{
    std::uint8_t *buf = static_cast<std::uint8_t *>(urb.buffer != nullptr ? urb.buffer->data : nullptr);
    if (buf == nullptr || urb.length < 8) {
        finish(urb, -EPIPE, 0);
        return true;
    }
    ControlRequest req;
    req.bmRequestType = buf[0];
    req.bRequest = buf[1];
    req.wValue = le16(buf + 2);
    req.wIndex = le16(buf + 4);
    req.wLength = le16(buf + 6);
    const int room = std::min<int>(req.wLength, urb.length - 8);
    std::uint8_t *data = buf + 8;
    const bool in = (req.bmRequestType & 0x80) != 0;
    if (!in)
        req.data.assign(data, data + room);

    const ControlAnswer answer = answer_control(req, data, room);
    if (answer.hold) {
        controls.push_back(std::move(req));
        return false;
    }
    int actual = 0;
    if (answer.stall) {
        finish(urb, -EPIPE, 0);
    } else if (in) {
        actual = std::min<int>(room, static_cast<int>(answer.bytes.size()));
        std::memcpy(data, answer.bytes.data(), static_cast<std::size_t>(actual));
        req.data.assign(answer.bytes.begin(), answer.bytes.begin() + actual);
        finish(urb, 0, actual);
    } else {
        finish(urb, 0, room);
    }
    controls.push_back(std::move(req));
    return true;
}

Unit::State::ControlAnswer Unit::State::answer_control(const ControlRequest &req, const std::uint8_t *data, int room)
{
    ControlAnswer answer;
    const bool in = (req.bmRequestType & 0x80) != 0;
    const std::uint8_t type = req.bmRequestType & 0x60;
    if (req.bmRequestType == 0x80 && req.bRequest == 6) { // GET_DESCRIPTOR
        const auto descriptor = standard_descriptor(req.wValue >> 8, req.wValue & 0xff);
        answer.stall = !descriptor;
        answer.bytes = descriptor.value_or(Bytes{});
    } else if (req.bmRequestType == kDeviceIdType && req.bRequest == kDeviceIdRequest) { // printer class GET_DEVICE_ID
        answer.stall = !config.device_id;
        if (config.device_id)
            answer.bytes = device_id_record(*config.device_id);
    } else if (req.bmRequestType == kStatusSendType && req.bRequest == kStatusSendRequest) { // status request record
        if (status_send == StatusSend::Stall) {
            answer.stall = true;
        } else if (status_send == StatusSend::NoAnswer) {
            answer.hold = true;
        } else if (room >= static_cast<int>(kRequestSize)) {
            std::memcpy(&last_request_timestamp, data + kTimestampOffset, 4);
        }
    } else if (req.bmRequestType == kStatusFetchType && req.bRequest == kStatusFetchRequest) { // status reply record
        if (status_fetch == StatusFetch::Stall)
            answer.stall = true;
        else if (status_fetch == StatusFetch::NoAnswer)
            answer.hold = true;
        else
            answer.bytes = status_reply_record();
    } else if (!in && type == 0 && req.wLength == 0) {
        // Plain standard OUT requests without data are accepted.
    } else {
        answer.stall = true;
    }
    return answer;
}

Bytes Unit::State::device_id_record(const std::string &id)
{
    const std::size_t total = id.size() + 2;
    Bytes record(total);
    record[0] = static_cast<std::uint8_t>(total >> 8);
    record[1] = static_cast<std::uint8_t>(total);
    std::copy(id.begin(), id.end(), record.begin() + 2);
    return record;
}

std::optional<Bytes> Unit::State::standard_descriptor(int kind, int index) const
{
    if (kind == 1)
        return device_descriptor();
    if (kind == 2)
        return configuration_descriptor();
    if (kind == 3 && index == 0)
        return Bytes{4, 3, 0x09, 0x04};
    if (kind == 3 && index == 1)
        return string_descriptor("QM");
    if (kind == 3 && index == 2)
        return string_descriptor("QM Document Scanner");
    if (kind == 3 && index == 3 && serial)
        return string_descriptor(*serial);
    return std::nullopt;
}

Bytes Unit::State::status_reply_record()
{
    ResponseDeviceInfo reply = status_reply;
    reply.dwTimestamp = last_request_timestamp;
    if (stale_first > 0 || status_fetch == StatusFetch::Stale) {
        reply.dwTimestamp = last_request_timestamp ^ 0x00a5a5a5u;
        if (stale_first > 0)
            --stale_first;
    }
    const auto *p = reinterpret_cast<const std::uint8_t *>(&reply);
    return Bytes(p, p + sizeof reply);
}

bool Unit::State::serve_in(UMockdevIoctlClient *client, Clock::time_point now)
{
    auto it = std::find_if(in_pending.begin(), in_pending.end(),
                           [client](const PendingUrb &u) { return u.client == client && !u.partial; });
    if (it == in_pending.end() || in_queue.empty())
        return false;
    InItem &head = in_queue.front();
    if (now < head_since + head.delay)
        return false;
    if (head.kind == InItem::Partial) {
        // The bytes go into the transfer, which stays pending until the
        // host gives up on it and discards it.
        const std::size_t n = std::min<std::size_t>(head.bytes.size(), static_cast<std::size_t>(std::max(it->length, 0)));
        if (n > 0)
            std::memcpy(it->buffer->data, head.bytes.data(), n);
        it->partial = true;
        finish(*it, 0, static_cast<int>(n));
        pop_head();
        return true;
    }
    PendingUrb urb = *it;
    in_pending.erase(it);
    switch (head.kind) {
    case InItem::Partial: // handled above
        break;
    case InItem::Stall:
        finish(urb, -EPIPE, 0);
        pop_head();
        break;
    case InItem::Vanish:
        vanished = true;
        finish(urb, -ENODEV, 0);
        pop_head();
        for (auto *list : {&in_pending, &held}) {
            for (auto &other : *list) {
                finish(other, -ENODEV, 0);
                completed.push_back(other);
            }
            list->clear();
        }
        break;
    case InItem::Data: {
        const std::size_t left = head.bytes.size() - head.offset;
        const std::size_t n = std::min<std::size_t>(left, static_cast<std::size_t>(std::max(urb.length, 0)));
        if (n > 0)
            std::memcpy(urb.buffer->data, head.bytes.data() + head.offset, n);
        head.offset += n;
        head.delay = milliseconds(0);
        finish(urb, 0, static_cast<int>(n));
        if (head.offset >= head.bytes.size())
            pop_head();
        break;
    }
    }
    completed.push_front(urb);
    return true;
}

void Unit::State::submit(Lock &lock, UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    GError *error = nullptr;
    PendingUrb p;
    p.client = client;
    p.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
    if (p.urb == nullptr) {
        g_clear_error(&error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    auto *u = reinterpret_cast<usbdevfs_urb *>(p.urb->data);
    p.client_addr = p.urb->client_addr;
    p.type = u->type;
    p.endpoint = u->endpoint;
    p.length = u->buffer_length;
    if (p.length > 0) {
        p.buffer = umockdev_ioctl_data_resolve(p.urb, offsetof(usbdevfs_urb, buffer),
                                               static_cast<gsize>(p.length), &error);
        if (p.buffer == nullptr) {
            g_clear_error(&error);
            release(p);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
    }
    if (vanished) {
        release(p);
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return;
    }
    umockdev_ioctl_client_complete(client, 0, 0);

    if (p.type == USBDEVFS_URB_TYPE_CONTROL) {
        if (control(p))
            completed.push_back(p);
        else
            held.push_back(p);
    } else if (p.type == USBDEVFS_URB_TYPE_BULK && (p.endpoint & 0x80) != 0) {
        ++in_submitted;
        in_pending.push_back(p);
        changed.notify_all();
    } else if (p.type == USBDEVFS_URB_TYPE_BULK) {
        bulk_out(lock, p);
    } else {
        finish(p, -EPIPE, 0);
        completed.push_back(p);
    }
}

void Unit::State::bulk_out(Lock &lock, PendingUrb &p)
{
    Bytes sent;
    int taken = out_accept_limit < 0 || out_accept_limit >= p.length ? p.length : static_cast<int>(out_accept_limit);
    const bool fails = out_fail_after >= 0 && out_fail_countdown-- <= 0;
    if (fails) {
        if (out_fail_after < taken)
            taken = static_cast<int>(out_fail_after);
        out_fail_after = -1;
    }
    if (p.buffer != nullptr)
        sent.assign(static_cast<std::uint8_t *>(p.buffer->data), static_cast<std::uint8_t *>(p.buffer->data) + taken);
    out_bytes.insert(out_bytes.end(), sent.begin(), sent.end());
    finish(p, fails ? -EPIPE : 0, taken);
    completed.push_back(p);
    auto handler = bulk_out_handler;
    if (handler) {
        lock.unlock();
        handler(*owner, sent);
        lock.lock();
    }
}

void Unit::State::reap(Lock &lock, UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    bool waited = false;
    for (;;) {
        auto it = std::find_if(completed.begin(), completed.end(),
                               [client](const PendingUrb &u) { return u.client == client; });
        if (it != completed.end()) {
            PendingUrb urb = *it;
            completed.erase(it);
            GError *error = nullptr;
            UMockdevIoctlData *slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), &error);
            if (slot == nullptr) {
                g_clear_error(&error);
                release(urb);
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return;
            }
            umockdev_ioctl_data_set_ptr(slot, 0, urb.urb);
            umockdev_ioctl_client_complete(client, 0, 0);
            g_object_unref(slot);
            release(urb);
            return;
        }
        const auto now = Clock::now();
        if (serve_in(client, now))
            continue;
        if (waited) {
            umockdev_ioctl_client_complete(client, -1, EAGAIN);
            return;
        }
        auto until = now + kEmptyReapPause;
        if (!in_queue.empty())
            until = std::min(until, std::max(now, head_since + in_queue.front().delay));
        changed.wait_until(lock, until);
        waited = true;
    }
}

void Unit::State::discard(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    std::uint64_t addr = 0;
    std::memcpy(&addr, arg->data, std::min<std::size_t>(sizeof addr, static_cast<std::size_t>(arg->data_len)));
    for (auto *list : {&in_pending, &held}) {
        auto it = std::find_if(list->begin(), list->end(), [&](const PendingUrb &u) {
            return u.client == client && u.client_addr == addr;
        });
        if (it != list->end()) {
            PendingUrb urb = *it;
            list->erase(it);
            // A transfer holding part of a packet hands its bytes back.
            const int actual = urb.partial ? reinterpret_cast<usbdevfs_urb *>(urb.urb->data)->actual_length : 0;
            finish(urb, -ENOENT, actual);
            completed.push_back(urb);
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
    }
    umockdev_ioctl_client_complete(client, -1, EINVAL);
}

void Unit::State::capabilities(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    GError *error = nullptr;
    UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), &error);
    if (d == nullptr) {
        g_clear_error(&error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    std::memcpy(d->data, &kCapabilities, sizeof kCapabilities);
    umockdev_ioctl_client_complete(client, 0, 0);
    g_object_unref(d);
}

void Unit::State::claim_or_release(UMockdevIoctlClient *client, bool claim, UMockdevIoctlData *arg)
{
    GError *error = nullptr;
    UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), &error);
    if (d == nullptr) {
        g_clear_error(&error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    unsigned iface = 0;
    std::memcpy(&iface, d->data, sizeof iface);
    g_object_unref(d);
    if (vanished) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
    } else if (claim) {
        if (iface != 0) {
            umockdev_ioctl_client_complete(client, -1, ENOENT); // no such interface
        } else {
            claimed[client].insert(iface);
            ++claim_count;
            umockdev_ioctl_client_complete(client, 0, 0);
        }
    } else {
        auto &set = claimed[client];
        ++release_count;
        if (set.erase(iface) == 0) {
            umockdev_ioctl_client_complete(client, -1, EINVAL);
        } else {
            umockdev_ioctl_client_complete(client, 0, 0);
        }
    }
}

gboolean Unit::State::handle_ioctl(UMockdevIoctlClient *client)
{
    Lock lock(mutex);
    note_client(client);
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES:
        capabilities(client, arg);
        break;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
        claim_or_release(client, request == USBDEVFS_CLAIMINTERFACE, arg);
        break;
    case USBDEVFS_SUBMITURB:
        submit(lock, client, arg);
        break;
    case USBDEVFS_REAPURBNDELAY:
    case USBDEVFS_REAPURB:
        reap(lock, client, arg);
        break;
    case USBDEVFS_DISCARDURB:
        discard(client, arg);
        break;
    case USBDEVFS_CLEAR_HALT:
        umockdev_ioctl_client_complete(client, vanished ? -1 : 0, vanished ? ENODEV : 0);
        break;
    default:
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        break;
    }
    return TRUE;
}

} // namespace vk::usbsim
