// The process's umockdev testbed, the device records of the units, and the
// scripting and observation calls of a unit.
#include "sim/usb/usbsim_state.h"

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

namespace vk::usbsim {
namespace {

std::string hex(const Bytes &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

[[noreturn]] void fail(const std::string &what, GError *error)
{
    std::fprintf(stderr, "usbsim: %s: %s\n", what.c_str(), error != nullptr ? error->message : "failed");
    std::fflush(stderr);
    std::abort();
}

// The testbed's folder, removed when the process exits: the testbed itself
// is never destroyed (its worker thread may serve ioctls until the end), so
// without this a process outside a private /tmp would leave it behind.
std::string g_testbed_root;

void remove_testbed_root()
{
    std::error_code ec;
    if (!g_testbed_root.empty())
        std::filesystem::remove_all(g_testbed_root, ec);
}

gboolean on_handle_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user_data)
{
    return static_cast<Unit::State *>(user_data)->handle_ioctl(client);
}

} // namespace

struct Simulator::Impl {
    UMockdevTestbed *testbed = nullptr;
    std::vector<std::unique_ptr<Unit>> units;
    std::vector<UMockdevIoctlBase *> handlers;
    std::map<int, int> ports_per_bus;
    std::mutex mutex;
};

Simulator::Simulator() : impl_(new Impl)
{
    // GIO starts GLib's worker thread ("gmain") the first time its task type
    // is asked for, which the testbed's worker thread does on its own a
    // little later. A thread created while the program execs is refused
    // (EAGAIN), and GLib then ends the process; so start it here, on the
    // thread that runs the constructors, before the program can exec.
    g_type_ensure(G_TYPE_TASK);
    impl_->testbed = umockdev_testbed_new();
    // Asked after the testbed exists: the answer looks at the redirected /sys.
    if (!umockdev_in_mock_environment()) {
        std::fprintf(stderr, "usbsim: not running under the umockdev preload library "
                             "(call vk::usbsim::prepare_process() first in main)\n");
        std::abort();
    }
    gchar *root = umockdev_testbed_get_root_dir(impl_->testbed);
    if (root != nullptr) {
        g_testbed_root = root;
        g_free(root);
        std::atexit(remove_testbed_root);
    }
}

Simulator &Simulator::get()
{
    // Lives until the process ends: the testbed's worker thread may still
    // serve ioctls while static objects are destroyed.
    static Simulator *instance = new Simulator();
    return *instance;
}

Unit &Simulator::add(const UnitConfig &config)
{
    std::lock_guard lock(impl_->mutex);
    auto state = std::make_unique<Unit::State>(config);
    Unit::State *raw = state.get();
    auto unit = std::make_unique<Unit>(std::move(state));
    raw->owner = unit.get();

    char node[64];
    std::snprintf(node, sizeof node, "bus/usb/%03u/%03u", config.bus, config.address);
    const int port = ++impl_->ports_per_bus[config.bus];
    char sysfs[128];
    std::snprintf(sysfs, sizeof sysfs, "/devices/pci0000:00/0000:00:14.0/usb%u/%u-%d", config.bus, config.bus, port);
    char product[32];
    std::snprintf(product, sizeof product, "%x/%x/100", config.vendor, config.product);

    Bytes descriptors = raw->device_descriptor();
    const Bytes configuration = raw->configuration_descriptor();
    descriptors.insert(descriptors.end(), configuration.begin(), configuration.end());

    std::string record;
    record += "P: " + std::string(sysfs) + "\n";
    record += "N: " + std::string(node) + "\n";
    record += "E: SUBSYSTEM=usb\n";
    record += "E: DEVTYPE=usb_device\n";
    record += "E: DEVNAME=/dev/" + std::string(node) + "\n";
    char line[160];
    std::snprintf(line, sizeof line, "E: BUSNUM=%03u\nE: DEVNUM=%03u\nE: PRODUCT=%s\n", config.bus, config.address,
                  product);
    record += line;
    std::snprintf(line, sizeof line, "A: busnum=%u\\n\nA: devnum=%u\\n\nA: bConfigurationValue=1\\n\nA: speed=480\\n\n",
                  config.bus, config.address);
    record += line;
    record += "H: descriptors=" + hex(descriptors) + "\n";

    GError *error = nullptr;
    UMockdevIoctlBase *handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(on_handle_ioctl), raw);
    const std::string devnode = "/dev/" + std::string(node);
    if (!umockdev_testbed_attach_ioctl(impl_->testbed, devnode.c_str(), handler, &error))
        fail("attaching " + devnode, error);
    if (!umockdev_testbed_add_from_string(impl_->testbed, record.c_str(), &error))
        fail("adding " + devnode, error);
    impl_->handlers.push_back(handler);
    impl_->units.push_back(std::move(unit));
    return *impl_->units.back();
}

Unit &Simulator::add_foreign(std::uint8_t bus, std::uint8_t address, std::uint16_t vendor, std::uint16_t product)
{
    UnitConfig config;
    config.bus = bus;
    config.address = address;
    config.vendor = vendor;
    config.product = product;
    return add(config);
}

// ---- Unit ------------------------------------------------------------------

Unit::Unit(std::unique_ptr<State> state) : state_(std::move(state)) {}
Unit::~Unit() = default;

const UnitConfig &Unit::config() const { return state_->config; }

namespace {

void push_in(Unit::State &state, InItem::Kind kind, Bytes data, milliseconds delay)
{
    std::lock_guard lock(state.mutex);
    InItem item;
    item.kind = kind;
    item.bytes = std::move(data);
    item.delay = delay;
    state.in_queue.push_back(std::move(item));
    if (state.in_queue.size() == 1)
        state.head_since = Clock::now();
    state.changed.notify_all();
}

} // namespace

void Unit::queue_in(Bytes data, milliseconds delay) { push_in(*state_, InItem::Data, std::move(data), delay); }
void Unit::queue_partial(Bytes data, milliseconds delay) { push_in(*state_, InItem::Partial, std::move(data), delay); }
void Unit::queue_stall(milliseconds delay) { push_in(*state_, InItem::Stall, {}, delay); }
void Unit::queue_vanish(milliseconds delay) { push_in(*state_, InItem::Vanish, {}, delay); }

std::size_t Unit::in_bytes_pending() const
{
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (const auto &item : state_->in_queue)
        n += item.bytes.size() - item.offset;
    return n;
}

void Unit::on_bulk_out(std::function<void(Unit &, const Bytes &)> handler)
{
    std::lock_guard lock(state_->mutex);
    state_->bulk_out_handler = std::move(handler);
}

void Unit::limit_bulk_out(long bytes_per_transfer)
{
    std::lock_guard lock(state_->mutex);
    state_->out_accept_limit = bytes_per_transfer;
}

void Unit::fail_bulk_out(int transfers, long bytes)
{
    std::lock_guard lock(state_->mutex);
    state_->out_fail_countdown = transfers;
    state_->out_fail_after = bytes;
}

Bytes Unit::bulk_out() const
{
    std::lock_guard lock(state_->mutex);
    return state_->out_bytes;
}

void Unit::set_status_reply(const ResponseDeviceInfo &reply)
{
    std::lock_guard lock(state_->mutex);
    state_->status_reply = reply;
}

void Unit::set_status_behaviour(StatusSend send, StatusFetch fetch, int stale_first)
{
    std::lock_guard lock(state_->mutex);
    state_->status_send = send;
    state_->status_fetch = fetch;
    state_->stale_first = stale_first;
}

void Unit::set_serial(std::optional<std::string> serial)
{
    std::lock_guard lock(state_->mutex);
    state_->serial = std::move(serial);
}

std::vector<ControlRequest> Unit::control_requests() const
{
    std::lock_guard lock(state_->mutex);
    return state_->controls;
}

std::vector<ControlRequest> Unit::control_requests(std::uint8_t bmRequestType, std::uint8_t bRequest) const
{
    std::lock_guard lock(state_->mutex);
    std::vector<ControlRequest> out;
    for (const auto &req : state_->controls)
        if (req.bmRequestType == bmRequestType && req.bRequest == bRequest)
            out.push_back(req);
    return out;
}

std::size_t Unit::bulk_in_submitted() const
{
    std::lock_guard lock(state_->mutex);
    return state_->in_submitted;
}

std::vector<unsigned> Unit::claimed_interfaces() const
{
    std::lock_guard lock(state_->mutex);
    std::set<unsigned> all;
    for (const auto &[client, set] : state_->claimed)
        all.insert(set.begin(), set.end());
    return {all.begin(), all.end()};
}

int Unit::claims() const
{
    std::lock_guard lock(state_->mutex);
    return state_->claim_count;
}

int Unit::releases() const
{
    std::lock_guard lock(state_->mutex);
    return state_->release_count;
}

int Unit::open_handles() const
{
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(state_->live_clients.size());
}

int Unit::opens() const
{
    std::lock_guard lock(state_->mutex);
    return state_->clients_seen;
}

bool Unit::wait_closed(milliseconds limit) const
{
    std::unique_lock lock(state_->mutex);
    return state_->clients_changed.wait_for(lock, limit, [this] { return state_->live_clients.empty(); });
}

} // namespace vk::usbsim
