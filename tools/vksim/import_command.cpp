// vksim import: a pcap or pcapng capture, read through libpcap, made into
// a session. The capture is read twice (record/capture/capture_import.h):
// the session's header comes from the first pass, the exchanges are
// written out during the second as they come.
#include <pcap/pcap.h>
#include <zstd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/vksim/capture_commands.h"
#include "record/capture/capture_import.h"
#include "record/session.h"

namespace vk::vksim {
namespace {

struct PcapCloser {
    void operator()(pcap_t *p) const { pcap_close(p); }
};
using Pcap = std::unique_ptr<pcap_t, PcapCloser>;

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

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
        *error = path + ": " + text;
    return p;
}

// The LINKTYPE_ number of libpcap's DLT_ value (they differ for raw IP).
int link_type(pcap_t *p)
{
    const int dlt = pcap_datalink(p);
    return dlt == DLT_RAW ? vk::capture::kLinkRawIp : dlt;
}

// Every packet of the capture through importer; false with *error when
// libpcap cannot read on (a damaged record, an interface of another link
// type).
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
    auto importer = std::make_unique<vk::capture::CaptureImporter>(link, options, std::move(sink));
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
    if (rc == PCAP_ERROR) {
        *error = path + ": packet " + std::to_string(number + 1) + ": " + pcap_geterr(p.get());
        return false;
    }
    importer->finish();
    if (importer->failed()) {
        *error = path + ": " + importer->error() + " (--allow-gaps imports without them)";
        return false;
    }
    *out = std::move(importer);
    return true;
}

// The session file: plain text, or one zstd stream for a name ending in
// ".zst" (as vksim record writes it).
class SessionOut {
public:
    ~SessionOut()
    {
        if (cctx_)
            ZSTD_freeCCtx(cctx_);
    }
    bool open(const std::string &path, bool compress)
    {
        file_.reset(std::fopen(path.c_str(), "we"));
        if (!file_)
            return false;
        std::setvbuf(file_.get(), buffer_, _IOFBF, sizeof buffer_);
        if (compress) {
            cctx_ = ZSTD_createCCtx();
            ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, 1);
            out_.resize(ZSTD_CStreamOutSize());
        }
        return cctx_ || !compress;
    }
    void write(const char *data, std::size_t len) { put(data, len, ZSTD_e_continue); }
    // Ends the stream; false when something could not be written.
    bool close()
    {
        put(nullptr, 0, ZSTD_e_end);
        const bool ok = ok_ && std::fflush(file_.get()) == 0 && !std::ferror(file_.get());
        file_.reset();
        return ok;
    }

private:
    void put(const char *data, std::size_t len, ZSTD_EndDirective mode)
    {
        if (!cctx_) {
            if (len)
                std::fwrite(data, 1, len, file_.get());
            return;
        }
        ZSTD_inBuffer in{data, len, 0};
        for (;;) {
            ZSTD_outBuffer out{out_.data(), out_.size(), 0};
            const std::size_t left = ZSTD_compressStream2(cctx_, &out, &in, mode);
            if (ZSTD_isError(left)) {
                ok_ = false;
                return;
            }
            std::fwrite(out_.data(), 1, out.pos, file_.get());
            if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size)
                return;
        }
    }

    std::unique_ptr<std::FILE, FileCloser> file_;
    ZSTD_CCtx *cctx_ = nullptr;
    std::vector<char> out_;
    bool ok_ = true;
    char buffer_[1 << 16];
};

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
    std::unique_ptr<vk::capture::CaptureImporter> survey;
    std::string error;
    vk::capture::ImportOptions first = options;
    first.net.survey = true;
    if (!read_all(a.input, first, [](const vk::session::Exchange &) {}, &survey, &error))
        return fail(error);
    vk::capture::ImportOptions second;
    vk::session::Session header;
    if (!survey->plan(&second, &header, &error))
        return fail(a.input + ": " + error);
    header.comments.push_back("imported from: " + a.input);

    const std::string out = a.output.empty() ? default_output(a.input) : a.output;
    const std::string part = out + ".part";
    const bool compress = out.size() > 4 && out.compare(out.size() - 4, 4, ".zst") == 0;
    auto file = std::make_unique<SessionOut>();
    if (!file->open(part, compress))
        return fail("cannot write " + part);
    const std::string head = vk::session::format_header(header);
    file->write(head.data(), head.size());
    std::uint64_t written = 0;
    auto sink = [&](const vk::session::Exchange &e) {
        const std::string line = vk::session::format_exchange(e);
        file->write(line.data(), line.size());
        file->write("\n", 1);
        ++written;
    };
    std::unique_ptr<vk::capture::CaptureImporter> import;
    if (!read_all(a.input, second, sink, &import, &error)) {
        file->close();
        std::remove(part.c_str());
        return fail(error);
    }
    const std::string end = vk::session::format_end(written);
    file->write(end.data(), end.size());
    const bool ok = file->close();
    if (!ok || std::rename(part.c_str(), out.c_str()) != 0) {
        std::remove(part.c_str());
        return fail("cannot write " + out);
    }
    for (const auto &l : import->summary())
        std::fprintf(stderr, "vksim import: %s\n", l.c_str());
    std::fprintf(stderr, "vksim import: %llu exchanges written into %s\n", static_cast<unsigned long long>(written),
                 out.c_str());
    return 0;
}

} // namespace vk::vksim
