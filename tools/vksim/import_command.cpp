// vksim import: a pcap or pcapng capture, read through libpcap, made into
// a session (record/capture/session_import.h reads it twice at most,
// through read_all() below). The session file is decided and opened before
// the capture is read (tools/output/output_file.h).
#include <pcap/pcap.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "record/capture/capture_import.h"
#include "record/capture/session_import.h"
#include "record/session/session_sink.h"
#include "tools/output/output_file.h"
#include "tools/vksim/capture_commands.h"
#include "tools/vksim/exit_codes.h"
#include "tools/vksim/report.h"
#include "tools/vksim/stop_signals.h"

namespace vk::vksim {
namespace {

struct PcapCloser {
    void operator()(pcap_t *p) const { pcap_close(p); }
};
using Pcap = std::unique_ptr<pcap_t, PcapCloser>;

int fail(const std::string &message)
{
    std::fprintf(stderr, "vksim import: %s\n", message.c_str());
    return 1;
}

Pcap open_capture(const std::string &path, std::string *error)
{
    char text[PCAP_ERRBUF_SIZE] = "";
    Pcap p(pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, text));
    if (!p)
        *error = vk::capture::capture_error(path, text);
    return p;
}

// The LINKTYPE_ number of libpcap's DLT_ value (they differ for raw IP).
int link_type(pcap_t *p)
{
    const int dlt = pcap_datalink(p);
    return dlt == DLT_RAW ? vk::capture::kLinkRawIp : dlt;
}

// Every packet of the capture through an importer made for its link type
// (*out, set before the first packet, so that sink may ask it); false with
// *error when libpcap cannot read on (a damaged record, an interface of
// another link type) or the import failed.
bool read_all(const std::string &path, const vk::capture::ImportOptions &options, vk::capture::ExchangeSink sink,
              std::unique_ptr<vk::capture::CaptureImporter> *out, std::string *error)
{
    Pcap p = open_capture(path, error);
    if (!p)
        return false;
    const int link = link_type(p.get());
    const std::string refusal = vk::capture::link_refusal(link);
    if (!refusal.empty()) {
        *error = path + ": " + refusal;
        return false;
    }
    *out = std::make_unique<vk::capture::CaptureImporter>(link, options, std::move(sink));
    vk::capture::CaptureImporter *importer = out->get();
    pcap_pkthdr *header = nullptr;
    const u_char *data = nullptr;
    std::uint64_t number = 0;
    int rc = 0;
    while ((rc = pcap_next_ex(p.get(), &header, &data)) == 1) {
        ++number;
        const std::uint64_t ns = static_cast<std::uint64_t>(header->ts.tv_sec) * 1000000000u +
                                 static_cast<std::uint64_t>(header->ts.tv_usec);
        importer->packet(number, ns, vk::capture::ByteSpan(data, header->caplen), header->len);
        if (importer->failed())
            break;
    }
    if (rc == PCAP_ERROR && std::feof(pcap_file(p.get())))
        importer->file_cut(number); // the file stops inside a record: what came before is kept
    else if (rc == PCAP_ERROR) {
        *error = path + ": packet " + std::to_string(number + 1) + ": " + pcap_geterr(p.get());
        return false;
    }
    importer->finish();
    if (importer->failed()) {
        *error = path + ": " + importer->error() + " (--allow-gaps imports without them)";
        return false;
    }
    return true;
}

std::string default_output(const std::string &capture)
{
    std::string base = capture;
    for (const char *ext : {".pcapng", ".pcap", ".cap"}) {
        const std::string e = ext;
        if (base.size() > e.size() && base.compare(base.size() - e.size(), e.size(), e) == 0) {
            base.resize(base.size() - e.size());
            break;
        }
    }
    return base + ".vks";
}

} // namespace

int run_import(const Options &o)
{
    const CaptureArgs &a = o.capture;
    vk::capture::ImportOptions options;
    options.net.host = a.host;
    options.net.allow_gaps = a.allow_gaps;
    options.usb.device = a.device;
    options.usb.vendor = a.vendor;
    options.usb.product = a.product;
    options.usb.packet_size = a.packet_size;
    options.usb.serial = a.serial;
    if (a.input == "-" && a.output.empty())
        return fail(kExitUsage, "reading the capture from standard input needs -o SESSION (see vksim import --help)",
                    "import");
    const std::string out = a.output.empty() ? default_output(a.input) : a.output;

    vk::output::OutputFile file;
    std::string error;
    if (!file.open(out, [] { return pending_stop() != 0; }, &error))
        return fail("cannot write " + out + ": " + error);
    // A stop now ends vksim, and the unfinished session vanishes with it.
    unblock_stops();
    vk::session::SessionSink sink(file.descriptor(), !file.to_stdout() && vk::session::compressed_name(out));
    if (!sink.start(&error))
        return fail(error);
    int passes = 0;
    const vk::capture::CapturePass pass = [&a, &passes](const vk::capture::ImportOptions &opts,
                                                        vk::capture::ExchangeSink to,
                                                        std::unique_ptr<vk::capture::CaptureImporter> *importer,
                                                        std::string *why) {
        // Standard input read again from its start: a file, not a pipe.
        if (passes++ > 0 && a.input == "-" && std::fseek(stdin, 0, SEEK_SET) != 0) {
            *why = std::string("-: ") + vk::capture::kSecondReadingNeeded;
            return false;
        }
        return read_all(a.input, opts, std::move(to), importer, why);
    };
    vk::capture::SessionImport result;
    const bool imported = vk::capture::import_session(a.input, options, pass, &sink, file.replaces(), &result);
    if (!imported && !result.write_failed)
        return fail(result.error);
    if (!imported || !sink.finish() || !file.commit(&error))
        return fail("cannot write " + out + ": " + (sink.error() ? std::strerror(sink.error()) : error));
    for (const auto &l : result.summary)
        std::fprintf(stderr, "vksim import: %s\n", l.c_str());
    std::fprintf(stderr, "vksim import: %llu exchanges written into %s\n",
                 static_cast<unsigned long long>(result.written), out.c_str());
    return 0;
}

} // namespace vk::vksim
