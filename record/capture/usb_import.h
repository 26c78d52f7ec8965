// The USB side of an import: captured submissions and completions paired
// into the session exchanges of one device (bulk transfers, the class and
// vendor requests, string reads), and what the enumeration requests tell
// of the device for the session's header.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "record/capture/net_import.h"
#include "record/capture/usb_packet.h"

namespace vk::capture {

struct UsbImportOptions {
    std::string device; // "BBB/DDD"; empty: none chosen yet (nothing is written)
    std::optional<std::uint16_t> vendor, product;
    std::optional<int> packet_size;
    std::optional<std::string> serial;
};

class UsbImporter {
public:
    // Submissions waiting for their completion at most, and their data;
    // older ones go.
    static constexpr std::size_t kPendingLimit = 4096;
    static constexpr std::size_t kPendingBytesLimit = 16u << 20;

    UsbImporter(const UsbImportOptions &options, ExchangeSink sink);

    void packet(std::uint64_t number, std::uint64_t time_ns, const UsbPacket &p);
    void damaged(std::uint64_t number, const std::string &why);
    void finish();

    // After a first pass: the device to import (the option's, the one with
    // the scanner's identifiers, or the only one with bulk transfers), and
    // its header from the captured descriptors and the options. False
    // with *error naming what is missing and the option that gives it.
    bool choose(UsbImportOptions *chosen, session::UsbDevice *header, std::string *error) const;

    const std::vector<std::string> &notes() const { return notes_; }
    const ImportCounts &counts() const { return counts_; }
    // After finish(): transfers of the chosen device were under way where
    // the capture ends (the notes say how many, and the last packet).
    bool cut() const { return cut_; }
    std::uint64_t transfers() const { return transfers_; }

private:
    struct Seen {
        std::optional<std::uint16_t> vendor, product;
        std::uint8_t serial_index = 0;
        std::optional<std::uint8_t> in_endpoint, out_endpoint;
        std::optional<int> packet_size;
        int interface_number = 0; // of the interface with the bulk endpoints
        std::map<int, std::string> strings;
        std::optional<std::string> device_id;
        std::uint8_t bulk_in = 0, bulk_out = 0; // endpoints seen in bulk transfers
        int largest_in = 0;                     // the largest bulk IN asked
        std::uint64_t transfers = 0;
    };
    struct Pending {
        UsbPacket head; // data not kept here
        std::vector<std::uint8_t> out_data, in_data;
        std::uint64_t serial = 0;
        std::uint64_t number = 0; // the submission's packet
    };
    void completed(std::uint64_t number, std::uint64_t time_ns, Pending &s, const UsbPacket &c);
    // A stated length beyond what the transfer held, told once it is clamped.
    void clamped(std::uint64_t number, const std::string &what);
    // What a completed transfer shows of its device, whichever it is.
    void observe(Seen &seen, const Pending &s, const UsbPacket &c, const std::vector<std::uint8_t> &in);
    // The exchange of a control transfer of the chosen device; false for a
    // standard request that is not the library's own.
    bool control_exchange(session::Exchange &e, const Seen &seen, Pending &s, const UsbPacket &c, std::uint64_t number,
                          std::vector<std::uint8_t> in);
    // The exchange of a bulk transfer of the chosen device (after the claim
    // it implies).
    void bulk_exchange(session::Exchange &e, const Seen &seen, Pending &s, const UsbPacket &c, std::uint64_t number,
                       std::uint64_t time_ns, std::vector<std::uint8_t> in);
    // The device to import when no option names one: the one with the
    // scanner's identifiers, else the only one with bulk transfers; "" with
    // *error saying why none is.
    std::string likely_scanner(std::string *error) const;
    // The header of a device from what was seen of it and the options; what
    // is missing, with the option that gives it.
    std::vector<std::string> fill_header(const Seen &s, session::UsbDevice *header) const;
    void learn(Seen &seen, const Pending &s, const std::vector<std::uint8_t> &in);
    // A submission given up (its completion never came, or too much waits).
    void forget(std::map<std::uint64_t, Pending>::iterator it);
    void trim();
    void claim_or_release(session::Kind kind, const std::string &device, int interface_number);

    UsbImportOptions options_;
    ExchangeSink sink_;
    std::vector<std::string> notes_;
    ImportCounts counts_;
    std::map<std::string, Seen> devices_;
    std::map<std::uint64_t, Pending> pending_;
    std::uint64_t submitted_ = 0;
    std::size_t pending_bytes_ = 0;
    std::uint64_t mark_ns_ = 0;
    // The claim inferred for the chosen device: its interface, while held.
    std::optional<int> claimed_;
    std::uint64_t transfers_ = 0;
    bool cut_ = false;
};

// The text of a string descriptor (UTF-16LE after two header bytes), as
// libusb's ASCII read gives it: other characters become '?'.
std::string string_descriptor_text(const std::vector<std::uint8_t> &d);

} // namespace vk::capture
