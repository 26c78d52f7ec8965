#include "record/capture/usb_import.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "Common/internal/scanner_wire.h"
#include "record/capture/byte_order.h"
#include "record/capture/capture_pause.h"

#ifndef SCANNER_VENDOR_ID
#define SCANNER_VENDOR_ID 0x3322
#endif
#ifndef SCANNER_PRODUCT_ID
#define SCANNER_PRODUCT_ID 0x0a10
#endif

namespace vk::capture {
namespace {

using session::Exchange;
using session::Kind;

constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kDescDevice = 1, kDescConfig = 2, kDescString = 3, kDescInterface = 4, kDescEndpoint = 5;
using vk::kDeviceIdRequest;
using vk::kDeviceIdType;

// The libusb result name of a completion's status.
std::string result_name(std::int32_t status)
{
    if (status > 0 || status == INT32_MIN)
        return "other"; // no errno of a completion (a capture is outside input)
    switch (-status) {
    case 0:
        return "ok";
    case ENOENT:
    case ECONNRESET:
        return "timeout"; // unlinked: libusb cancels a transfer whose time ran out
    case EPIPE:
        return "pipe";
    case ENODEV:
    case ESHUTDOWN:
        return "no-device";
    case EOVERFLOW:
        return "overflow";
    case EPROTO:
    case EILSEQ:
    case ETIME:
        return "io";
    default:
        return "other";
    }
}


std::string hex4(unsigned v)
{
    static const char digits[] = "0123456789abcdef";
    std::string out(4, '0');
    for (int i = 3; i >= 0; --i, v >>= 4)
        out[static_cast<std::size_t>(i)] = digits[v & 15];
    return out;
}

// The count of an OUT transfer: the completion's length, or for USBPcap
// (whose completion does not give it) the bytes sent when it succeeded.
std::uint32_t out_count(const UsbPacket &h, const UsbPacket &c, const std::vector<std::uint8_t> &bytes)
{
    if (!h.usbpcap)
        return c.length;
    return c.status == 0 ? static_cast<std::uint32_t>(bytes.size()) : 0;
}

// A completion stating more bytes moved than any transfer of a session
// holds: its header is damaged.
constexpr std::uint32_t kLargestCount = 0x7fffffff;
// A control transfer moves at most this many bytes (its setup's length).
constexpr std::size_t kLargestControl = 0xffff;

} // namespace

std::string string_descriptor_text(const std::vector<std::uint8_t> &d)
{
    std::string out;
    const std::size_t end = d.size() >= 2 ? std::min<std::size_t>(d[0], d.size()) : 0;
    for (std::size_t i = 2; i + 1 < end; i += 2) {
        const unsigned c = le16(d.data() + i);
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

UsbImporter::UsbImporter(const UsbImportOptions &options, ExchangeSink sink)
    : options_(options), sink_(std::move(sink))
{
}

void UsbImporter::damaged(std::uint64_t number, const std::string &why)
{
    ++counts_.unplaced;
    if (notes_.size() < 20)
        notes_.push_back("packet " + std::to_string(number) + ": " + why);
}

void UsbImporter::packet(std::uint64_t number, std::uint64_t time_ns, const UsbPacket &p)
{
    if (p.transfer != kUsbControl && p.transfer != kUsbBulk) {
        ++counts_.other_ports;
        return;
    }
    if (p.submit) {
        if (p.stage == kStageData || p.stage == kStageStatus) {
            // A later stage of a control transfer in a USBPcap capture.
            auto it = pending_.find(p.id);
            if (it != pending_.end() && p.stage == kStageData) {
                it->second.out_data.insert(it->second.out_data.end(), p.data.begin(), p.data.end());
                pending_bytes_ += p.data.size();
                trim();
            }
            return;
        }
        if (p.transfer == kUsbControl && !p.has_setup) {
            damaged(number, "a control transfer submitted without its setup packet");
            return;
        }
        Pending s;
        s.head = p;
        s.head.data = {};
        s.out_data.assign(p.data.begin(), p.data.end());
        if (p.cut && !(p.endpoint & 0x80))
            s.head.cut = true;
        s.serial = ++submitted_;
        s.number = number;
        auto old = pending_.find(p.id);
        if (old != pending_.end())
            forget(old); // its completion never came
        pending_bytes_ += s.out_data.size();
        pending_[p.id] = std::move(s);
        trim();
        return;
    }
    auto it = pending_.find(p.id);
    if (it == pending_.end()) {
        ++counts_.unplaced; // submitted before the capture began
        return;
    }
    if (p.stage == kStageData) {
        it->second.in_data.insert(it->second.in_data.end(), p.data.begin(), p.data.end());
        pending_bytes_ += p.data.size();
        trim();
        return;
    }
    if (p.stage == kStageSetup || p.stage == kStageStatus)
        return;
    Pending s = std::move(it->second);
    pending_bytes_ -= s.out_data.size() + s.in_data.size();
    pending_.erase(it);
    if (s.head.cut || p.cut) {
        damaged(number, "a transfer whose data the capture cut short");
        return;
    }
    if (p.length > kLargestCount) {
        damaged(number, "a completion stating " + std::to_string(p.length) +
                            " bytes moved, more than any transfer holds (left out)");
        return;
    }
    completed(number, time_ns, s, p);
}

void UsbImporter::forget(std::map<std::uint64_t, Pending>::iterator it)
{
    pending_bytes_ -= it->second.out_data.size() + it->second.in_data.size();
    pending_.erase(it);
    ++counts_.unplaced;
}

void UsbImporter::trim()
{
    while (!pending_.empty() && (pending_.size() > kPendingLimit || pending_bytes_ > kPendingBytesLimit))
        forget(std::min_element(pending_.begin(), pending_.end(),
                                [](const auto &a, const auto &b) { return a.second.serial < b.second.serial; }));
}

void UsbImporter::learn(Seen &seen, const Pending &s, const std::vector<std::uint8_t> &in)
{
    const auto &u = s.head.setup;
    const std::uint16_t value = le16(u.data() + 2);
    if (u[0] == kDeviceIdType && u[1] == kDeviceIdRequest && in.size() >= 2 && !seen.device_id) {
        const std::size_t length = std::min<std::size_t>(be16(in.data()), in.size());
        seen.device_id = length > 2 ? std::string(in.begin() + 2, in.begin() + static_cast<long>(length)) : "";
        return;
    }
    if (u[0] != 0x80 || u[1] != kGetDescriptor)
        return;
    const std::uint8_t type = static_cast<std::uint8_t>(value >> 8);
    if (type == kDescDevice && in.size() >= 18) {
        seen.vendor = le16(in.data() + 8);
        seen.product = le16(in.data() + 10);
        seen.serial_index = in[16];
    } else if (type == kDescConfig) {
        // The first bulk endpoint of each direction, the IN one's packet
        // size and the interface that holds it.
        int interface_number = 0;
        for (std::size_t at = 0; at + 2 <= in.size() && in[at] >= 2; at += in[at]) {
            if (in[at + 1] == kDescInterface && at + 3 <= in.size())
                interface_number = in[at + 2];
            if (in[at + 1] != kDescEndpoint || at + 7 > in.size() || (in[at + 3] & 3) != 2)
                continue;
            const std::uint8_t address = in[at + 2];
            if ((address & 0x80) && !seen.in_endpoint) {
                seen.in_endpoint = address;
                if (const int size = le16(in.data() + at + 4) & 0x7ff)
                    seen.packet_size = size; // 0 says nothing
                seen.interface_number = interface_number;
            } else if (!(address & 0x80) && !seen.out_endpoint) {
                seen.out_endpoint = address;
            }
        }
    } else if (type == kDescString && (value & 0xff) != 0) {
        seen.strings[value & 0xff] = string_descriptor_text(in);
    }
}

void UsbImporter::clamped(std::uint64_t number, const std::string &what)
{
    if (notes_.size() < 20)
        notes_.push_back("packet " + std::to_string(number) + ": " + what);
}

void UsbImporter::completed(std::uint64_t number, std::uint64_t time_ns, Pending &s, const UsbPacket &c)
{
    const UsbPacket &h = s.head;
    const std::string name = session::usb_device_name(h.bus, h.address);
    Seen &seen = devices_[name];
    std::vector<std::uint8_t> in = std::move(s.in_data);
    in.insert(in.end(), c.data.begin(), c.data.end());
    observe(seen, s, c, in);
    if (name != options_.device) {
        if (!options_.device.empty())
            ++counts_.other_hosts;
        return;
    }
    ++counts_.taken;
    Exchange e;
    e.device = name;
    e.result = session::Result::parse(result_name(c.status));
    if (h.transfer == kUsbControl) {
        if (!control_exchange(e, seen, s, c, number, std::move(in)))
            return;
    } else {
        bulk_exchange(e, seen, s, c, number, time_ns, std::move(in));
    }
    if (e.kind != Kind::UsbBulkIn)
        mark_ns_ = time_ns; // the host acted
    ++transfers_;
    sink_(std::move(e));
}

void UsbImporter::observe(Seen &seen, const Pending &s, const UsbPacket &c, const std::vector<std::uint8_t> &in)
{
    const UsbPacket &h = s.head;
    ++seen.transfers;
    if (c.status == 0 && h.transfer == kUsbControl)
        learn(seen, s, in);
    if (h.transfer != kUsbBulk)
        return;
    if (h.endpoint & 0x80) {
        seen.bulk_in = seen.bulk_in ? seen.bulk_in : h.endpoint;
        if (!h.usbpcap)
            seen.largest_in = std::max(seen.largest_in, static_cast<int>(std::min<std::uint32_t>(h.length, 1 << 20)));
    } else {
        seen.bulk_out = seen.bulk_out ? seen.bulk_out : h.endpoint;
    }
}

bool UsbImporter::control_exchange(Exchange &e, const Seen &seen, Pending &s, const UsbPacket &c,
                                   std::uint64_t number, std::vector<std::uint8_t> in)
{
    const UsbPacket &h = s.head;
    const bool ok = c.status == 0;
    const auto &u = h.setup;
    e.request_type = u[0];
    e.request = u[1];
    e.value = le16(u.data() + 2);
    e.index = le16(u.data() + 4);
    e.setup_length = le16(u.data() + 6);
    const bool device_to_host = (u[0] & 0x80) != 0;
    if ((u[0] & 0x60) == 0) {
        // Standard requests are the kernel's or libusb's own, but for
        // the string reads that the library makes.
        if (u[1] != kGetDescriptor || (e.value >> 8) != kDescString || (e.value & 0xff) == 0)
            return false;
        e.kind = Kind::UsbString;
        e.number = e.value & 0xff;
        if (ok)
            e.text = string_descriptor_text(in);
        // The library reads the serial at every open: a claim still
        // held was released at the close before.
        if (claimed_ && (seen.serial_index == 0 || e.number == seen.serial_index))
            claim_or_release(Kind::UsbRelease, e.device, *claimed_);
        return true;
    }
    e.kind = Kind::UsbControl;
    // The data is the setup's length at most.
    std::vector<std::uint8_t> data = device_to_host ? std::move(in) : std::move(s.out_data);
    if (data.size() > e.setup_length) {
        clamped(number, "a control transfer " + std::string(device_to_host ? "delivering " : "sending ") +
                            std::to_string(data.size()) + " bytes for a setup length of " +
                            std::to_string(e.setup_length) + ": taken as " + std::to_string(e.setup_length));
        data.resize(e.setup_length);
    }
    std::uint32_t count = device_to_host ? static_cast<std::uint32_t>(data.size()) : out_count(h, c, data);
    if (count > data.size()) {
        clamped(number, "a control transfer stating " + std::to_string(count) + " bytes moved of the " +
                            std::to_string(data.size()) + " sent: taken as " + std::to_string(data.size()));
        count = static_cast<std::uint32_t>(data.size());
    }
    e.count = static_cast<int>(std::min<std::size_t>(count, kLargestControl));
    e.bytes = std::move(data);
    if (!ok)
        e.bytes.clear();
    return true;
}

void UsbImporter::bulk_exchange(Exchange &e, const Seen &seen, Pending &s, const UsbPacket &c, std::uint64_t number,
                                std::uint64_t time_ns, std::vector<std::uint8_t> in)
{
    const UsbPacket &h = s.head;
    // Bulk transfers need the interface claimed, which the bus does not show.
    if (!claimed_)
        claim_or_release(Kind::UsbClaim, e.device, seen.interface_number);
    e.number = h.endpoint;
    if (h.endpoint & 0x80) {
        e.kind = Kind::UsbBulkIn;
        const int packet = options_.packet_size ? *options_.packet_size : seen.packet_size ? *seen.packet_size : 512;
        // USBPcap does not give the length asked: at least what came, and a packet.
        e.length = h.usbpcap ? static_cast<int>(std::min<std::size_t>(std::max<std::size_t>(packet, in.size()),
                                                                       kLargestCount))
                             : static_cast<int>(std::min<std::uint32_t>(h.length, kLargestCount));
        if (in.size() > static_cast<std::size_t>(e.length)) {
            // No more than the read asked reaches the host's buffer.
            clamped(number, "a bulk IN completion delivering " + std::to_string(in.size()) + " bytes to a read of " +
                                std::to_string(e.length) + ": the first " + std::to_string(e.length) + " taken");
            in.resize(static_cast<std::size_t>(e.length));
        }
        e.bytes = std::move(in);
        // An IN that timed out empty is the host waiting, not the scanner answering.
        const bool idle = e.result == session::Result::Timeout && e.bytes.empty();
        if (!idle && (e.pause_ms = pause_ms(time_ns, mark_ns_)) > 0)
            mark_ns_ = time_ns;
    } else {
        e.kind = Kind::UsbBulkOut;
        e.bytes = std::move(s.out_data);
        std::uint32_t count = out_count(h, c, e.bytes);
        if (count > e.bytes.size()) {
            // The device takes no more than the host wrote.
            clamped(number, "a bulk OUT completion stating " + std::to_string(count) + " bytes moved of the " +
                                std::to_string(e.bytes.size()) + " written: taken as " +
                                std::to_string(e.bytes.size()));
            count = static_cast<std::uint32_t>(e.bytes.size());
        }
        e.count = static_cast<int>(count);
    }
}

void UsbImporter::claim_or_release(Kind kind, const std::string &device, int interface_number)
{
    Exchange e;
    e.kind = kind;
    e.device = device;
    e.number = interface_number;
    if (kind == Kind::UsbClaim)
        claimed_ = interface_number;
    else
        claimed_.reset();
    sink_(std::move(e));
}

void UsbImporter::finish()
{
    // Transfers of the device still under way: the capture ends in their
    // middle, and the release that would follow is not known.
    std::uint64_t open = 0, last = 0;
    for (const auto &[id, p] : pending_)
        if (!options_.device.empty() && session::usb_device_name(p.head.bus, p.head.address) == options_.device) {
            ++open;
            last = std::max(last, p.number);
        }
    if (open) {
        cut_ = true;
        notes_.push_back("device " + options_.device + " has " + std::to_string(open) + " transfer" +
                         (open == 1 ? "" : "s") + " under way where the capture ends (the last submitted in packet " +
                         std::to_string(last) + "): the session is cut there");
    }
    if (claimed_ && !options_.device.empty() && !cut_)
        claim_or_release(Kind::UsbRelease, options_.device, *claimed_);
    if (!pending_.empty())
        notes_.push_back(std::to_string(pending_.size()) + " transfer" + (pending_.size() == 1 ? "" : "s") +
                         " still waiting for completion when the capture ended (left out)");
    pending_.clear();
    pending_bytes_ = 0;
}

bool UsbImporter::choose(UsbImportOptions *chosen, session::UsbDevice *header, std::string *error) const
{
    *chosen = options_;
    const std::string name = options_.device.empty() ? likely_scanner(error) : options_.device;
    if (name.empty())
        return false;
    const auto it = devices_.find(name);
    if (it == devices_.end()) {
        *error = "the capture shows no transfers of device " + name;
        return false;
    }
    chosen->device = name;
    *header = session::UsbDevice{};
    header->device = name;
    const std::vector<std::string> missing = fill_header(it->second, header);
    if (!missing.empty()) {
        std::string text;
        for (const auto &m : missing)
            text += (text.empty() ? "" : "; ") + m;
        *error = "the capture holds no configuration of device " + name +
                 " (it began after the device was enumerated): missing " + text;
        return false;
    }
    chosen->packet_size = header->packet_size;
    return true;
}

std::string UsbImporter::likely_scanner(std::string *error) const
{
    std::vector<std::string> scanners, bulk;
    for (const auto &[n, s] : devices_) {
        const std::uint16_t vendor = options_.vendor ? *options_.vendor : s.vendor.value_or(0);
        const std::uint16_t product = options_.product ? *options_.product : s.product.value_or(0);
        if (s.vendor && vendor == SCANNER_VENDOR_ID && product == SCANNER_PRODUCT_ID)
            scanners.push_back(n);
        if (s.bulk_in || s.bulk_out)
            bulk.push_back(n);
    }
    std::string list;
    for (const auto &n : bulk)
        list += (list.empty() ? "" : ", ") + n;
    if (!scanners.empty())
        return scanners.front();
    if (bulk.size() == 1)
        return bulk.front();
    if (bulk.empty())
        *error = "the capture shows no device with the scanner's identifiers " + hex4(SCANNER_VENDOR_ID) + ":" +
                 hex4(SCANNER_PRODUCT_ID) + " and no bulk transfers: nothing to import";
    else
        *error = "the capture shows bulk transfers of several devices (" + list +
                 ") and none with the scanner's identifiers: give --device BUS.ADDR";
    return "";
}

std::vector<std::string> UsbImporter::fill_header(const Seen &s, session::UsbDevice *header) const
{
    std::vector<std::string> missing;
    if (options_.vendor && options_.product) {
        header->vendor = *options_.vendor;
        header->product = *options_.product;
    } else if (s.vendor) {
        header->vendor = *s.vendor;
        header->product = *s.product;
    } else {
        missing.push_back("its vendor and product identifiers (give --usb-id VENDOR:PRODUCT)");
    }
    if (s.in_endpoint || s.bulk_in)
        header->in_endpoint = s.in_endpoint ? *s.in_endpoint : s.bulk_in;
    if (s.out_endpoint || s.bulk_out)
        header->out_endpoint = s.out_endpoint ? *s.out_endpoint : s.bulk_out;
    if (options_.packet_size)
        header->packet_size = *options_.packet_size;
    else if (s.packet_size)
        header->packet_size = *s.packet_size;
    else if (s.largest_in > 0 && s.largest_in <= 65535)
        header->packet_size = s.largest_in;
    else
        missing.push_back("the packet size of its IN endpoint (give --packet N)");
    if (options_.serial)
        header->serial = *options_.serial;
    else if (s.serial_index && s.strings.count(s.serial_index))
        header->serial = s.strings.at(s.serial_index);
    else if (!s.vendor && s.strings.size() == 1)
        header->serial = s.strings.begin()->second;
    header->device_id = s.device_id;
    return missing;
}

} // namespace vk::capture
