#include "record/capture/capture_import.h"

#include <string>

#include "Common/internal/scanner_wire.h"

namespace vk::capture {
namespace {

std::string plural(std::uint64_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

std::string link_refusal(int link)
{
    if (is_network_link(link) || is_usb_link(link))
        return "";
    return "link type " + std::to_string(link) +
           " is not one this reads (Ethernet, Linux cooked SLL or SLL2, raw IPv4, usbmon or USBPcap)";
}

std::string capture_error(const std::string &path, const std::string &libpcap_text)
{
    if (libpcap_text.compare(0, path.size() + 2, path + ": ") == 0)
        return libpcap_text;
    return path + ": " + libpcap_text;
}

CaptureImporter::CaptureImporter(int link, const ImportOptions &options, ExchangeSink sink)
    : link_(link), options_(options)
{
    if (is_usb_link(link))
        usb_ = std::make_unique<UsbImporter>(options.usb, std::move(sink));
    else
        net_ = std::make_unique<NetImporter>(options.net, std::move(sink));
}

CaptureImporter::~CaptureImporter() = default;

void CaptureImporter::packet(std::uint64_t number, std::uint64_t time_ns, ByteSpan bytes, std::uint32_t wire_length)
{
    ++packets_;
    std::string why;
    if (usb_) {
        UsbPacket p;
        const Decode d = decode_usb_frame(link_, bytes, &p, &why);
        if (d == Decode::Bad)
            usb_->damaged(number, why);
        else if (d == Decode::Skip)
            ++other_links_;
        else {
            p.cut = p.cut || wire_length > bytes.size();
            usb_->packet(number, time_ns, p);
        }
        return;
    }
    IpPacket p;
    const Decode d = decode_ip_frame(link_, bytes, &p, &why);
    if (d == Decode::Bad)
        net_->damaged(number, why);
    else if (d == Decode::Skip)
        ++other_links_;
    else
        net_->packet(number, time_ns, p);
}

void CaptureImporter::finish()
{
    if (usb_)
        usb_->finish();
    else
        net_->finish();
}

void CaptureImporter::file_cut(std::uint64_t last_whole) { file_cut_ = last_whole; }

bool CaptureImporter::cut() const { return file_cut_ || (usb_ ? usb_->cut() : net_->cut()); }

std::string CaptureImporter::closing_line(std::size_t exchanges) const
{
    return cut() ? std::string() : session::format_end(exchanges);
}

bool CaptureImporter::second_pass_needless() const { return net_ && net_->before_host() == 0; }

bool CaptureImporter::failed() const { return net_ && net_->failed(); }

std::string CaptureImporter::error() const { return net_ ? net_->error() : ""; }

bool CaptureImporter::plan(ImportOptions *second, session::Session *header, std::string *error) const
{
    *second = options_;
    *header = session::Session{};
    if (usb_) {
        session::UsbDevice device;
        if (!usb_->choose(&second->usb, &device, error))
            return false;
        header->usb.push_back(device);
        return true;
    }
    if (net_->failed()) {
        *error = net_->error();
        return false;
    }
    if (!net_->host()) {
        *error = "the capture shows no host that broadcasts to or connects to port " +
                 std::to_string(vk::kScannerPort) + ": nothing to import (--host names it)";
        return false;
    }
    if (options_.net.host && !net_->host_acted()) {
        *error = "the capture shows no request or connect of host " + session::ipv4_text(net_->host()) +
                 " to port 53550: nothing to import";
        const auto &seen = net_->other_hosts_seen();
        if (seen.empty())
            *error += "; no other host broadcasts to or connects to port 53550 in it";
        else {
            *error += "; the hosts that broadcast to or connect to port 53550 in it: ";
            for (std::size_t i = 0; i < seen.size(); ++i)
                *error += (i ? ", " : "") + session::ipv4_text(seen[i]);
            if (seen.size() == NetImporter::kHostsNamed)
                *error += ", ...";
            *error += " (--host names one)";
        }
        return false;
    }
    second->net.host = net_->host();
    second->net.survey = false;
    net_->fill_header(header);
    return true;
}

std::vector<std::string> CaptureImporter::summary() const
{
    std::vector<std::string> out;
    const ImportCounts &c = usb_ ? usb_->counts() : net_->counts();
    if (usb_)
        out.push_back("took " + plural(usb_->transfers(), "transfer", "transfers") + " of device " +
                      options_.usb.device + " (" + plural(c.taken, "completion", "completions") + ")");
    else
        out.push_back("took " + plural(net_->datagrams(), "datagram", "datagrams") + " and " +
                      plural(net_->connections(), "TCP connection", "TCP connections") + " of host " +
                      session::ipv4_text(net_->host()) + " (" + plural(c.taken, "packet", "packets") + ")");
    const std::uint64_t other = c.other_ports + other_links_;
    if (other)
        out.push_back("left out " + plural(other, "packet", "packets") +
                      (usb_ ? " of other transfer types" : " of other ports or protocols"));
    if (c.other_hosts)
        out.push_back("left out " + plural(c.other_hosts, "packet", "packets") +
                      (usb_ ? " of other devices"
                            : " of port " + std::to_string(vk::kScannerPort) + " between other hosts"));
    if (c.unplaced)
        out.push_back("left out " + plural(c.unplaced, "packet", "packets") +
                      " it could not place (damaged, or of exchanges begun before the capture)");
    for (const auto &n : usb_ ? usb_->notes() : net_->notes())
        out.push_back(n);
    if (file_cut_)
        out.push_back("warning: the capture file stops inside a record, " +
                      (*file_cut_ ? "after packet " + std::to_string(*file_cut_) + ", the last whole one"
                                  : std::string("in its first")) +
                      " (a copy cut short?): imported up to there, the session is cut there");
    return out;
}

} // namespace vk::capture
