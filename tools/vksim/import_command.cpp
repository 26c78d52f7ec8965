// vksim import: a pcap or pcapng capture, read through libpcap, made into
// a session. The capture is read twice at most
// (record/capture/capture_import.h): the session's header comes from the
// first pass, the exchanges are written out during the second as they
// come, or during the first already for a network capture whose header
// is known after the first megabyte of text.
#include <fcntl.h>
#include <pcap/pcap.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Common/internal/unique_fd.h"
#include "record/capture/capture_import.h"
#include "record/capture/session_text_writer.h"
#include "record/session/session.h"
#include "tools/vksim/capture_commands.h"
#include "tools/vksim/exit_codes.h"
#include "tools/vksim/report.h"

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

// The session file: plain text, or one zstd stream for a name ending in
// ".zst" (as vksim record writes it). Takes the writer's large blocks and
// writes each with as few write() calls as the kernel allows.
class SessionOut {
public:
    ~SessionOut()
    {
        if (cctx_)
            ZSTD_freeCCtx(cctx_);
    }
    bool open(const std::string &path, bool compress)
    {
        fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd_)
            return false;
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
        const bool ok = ok_ && fd_.reset() == 0;
        return ok;
    }

private:
    void put(const char *data, std::size_t len, ZSTD_EndDirective mode)
    {
        if (!cctx_) {
            write_all(data, len);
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
            write_all(out_.data(), out.pos);
            if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size)
                return;
        }
    }
    void write_all(const char *data, std::size_t len)
    {
        while (ok_ && len) {
            const ssize_t n = ::write(fd_.get(), data, len);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok_ = false;
                return;
            }
            data += n;
            len -= static_cast<std::size_t>(n);
        }
    }

    vk::UniqueFd fd_;
    ZSTD_CCtx *cctx_ = nullptr;
    std::vector<char> out_;
    bool ok_ = true;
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

// The session file being written: its .part until it is whole.
struct SessionTarget {
    std::string out, part;
    bool compress = false;
    std::unique_ptr<SessionOut> file;
    std::uint64_t written = 0;

    bool open()
    {
        file = std::make_unique<SessionOut>();
        return file->open(part, compress);
    }
    void drop()
    {
        if (file)
            file->close();
        file.reset();
        std::remove(part.c_str());
    }
    // The closing line went out: the .part becomes the session.
    bool finish()
    {
        const bool ok = file->close();
        file.reset();
        if (ok && std::rename(part.c_str(), out.c_str()) == 0)
            return true;
        std::remove(part.c_str());
        return false;
    }
};

// Exchange text of a first pass held back until the header is known well
// enough: until kHeldBytes of it wait (a long capture), or the capture's
// end. Then the header plan() gives goes first and the rest follows as it
// comes; the caller checks at the end that the header stayed the same.
class HeldText {
public:
    static constexpr std::size_t kHeldBytes = 1u << 20;

    HeldText(const std::unique_ptr<vk::capture::CaptureImporter> *importer, SessionTarget *target,
             const std::string &input)
        : importer_(importer), target_(target), input_(input)
    {
    }
    void block(const char *data, std::size_t len)
    {
        if (ok_ && !begun_ && held_.size() + len > kHeldBytes)
            begin();
        if (!ok_)
            return;
        if (begun_)
            target_->file->write(data, len);
        else
            held_.append(data, len);
    }
    // The header and what is held, unless they went out already; false
    // when the header cannot be made or the file not written.
    bool begin()
    {
        if (begun_ || !ok_)
            return ok_;
        vk::capture::ImportOptions second;
        if (!(*importer_)->plan(&second, &header_, &error_) || !target_->open()) {
            ok_ = false;
            return false;
        }
        vk::session::Session with_comment = header_;
        with_comment.comments.push_back("imported from: " + input_);
        const std::string head = vk::session::format_header(with_comment);
        target_->file->write(head.data(), head.size());
        target_->file->write(held_.data(), held_.size());
        std::string().swap(held_);
        begun_ = true;
        return true;
    }
    bool ok() const { return ok_; }
    // The header written (plan()'s, without the comment naming the capture).
    const vk::session::Session &header() const { return header_; }

private:
    const std::unique_ptr<vk::capture::CaptureImporter> *importer_;
    SessionTarget *target_;
    std::string input_;
    std::string held_;
    vk::session::Session header_;
    bool begun_ = false, ok_ = true;
    std::string error_;
};

// The exchanges of importer's capture, text after header, into target.
auto text_sink(vk::capture::SessionTextWriter *text, SessionTarget *target)
{
    return [text, target](vk::session::Exchange e) {
        text->exchange(std::move(e));
        ++target->written;
    };
}

void print_summary(const vk::capture::CaptureImporter &import, const SessionTarget &target)
{
    for (const auto &l : import.summary())
        std::fprintf(stderr, "vksim import: %s\n", l.c_str());
    std::fprintf(stderr, "vksim import: %llu exchanges written into %s\n",
                 static_cast<unsigned long long>(target.written), target.out.c_str());
}

// The second pass: header first, the exchanges as they come.
int second_pass(const std::string &input, const vk::capture::ImportOptions &second, vk::session::Session header,
                SessionTarget *target)
{
    header.comments.push_back("imported from: " + input);
    target->written = 0;
    if (input == "-" && std::fseek(stdin, 0, SEEK_SET) != 0) // read again from its start: a file, not a pipe
        return fail(std::string("-: ") + vk::capture::kSecondReadingNeeded);
    if (!target->open())
        return fail("cannot write " + target->part);
    vk::capture::SessionTextWriter text([&](const char *data, std::size_t len) { target->file->write(data, len); });
    text.text(vk::session::format_header(header));
    std::unique_ptr<vk::capture::CaptureImporter> import;
    std::string error;
    if (!read_all(input, second, text_sink(&text, target), &import, &error)) {
        target->drop();
        return fail(error);
    }
    text.text(import->closing_line(target->written));
    text.flush();
    if (!target->finish())
        return fail("cannot write " + target->out);
    print_summary(*import, *target);
    return 0;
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
    SessionTarget target;
    target.out = a.output.empty() ? default_output(a.input) : a.output;
    target.part = target.out + ".part";
    target.compress = target.out.size() > 4 && target.out.compare(target.out.size() - 4, 4, ".zst") == 0;

    // The first pass learns the header; for a network capture it writes the
    // session as well, which is kept when the header it began with is the
    // one the whole capture gives (the second pass would write the same).
    std::unique_ptr<vk::capture::CaptureImporter> first;
    HeldText held(&first, &target, a.input);
    vk::capture::SessionTextWriter text([&](const char *data, std::size_t len) { held.block(data, len); });
    auto sink = [&, to_text = text_sink(&text, &target)](vk::session::Exchange e) {
        if (first->second_pass_needless() && held.ok())
            to_text(std::move(e));
    };
    std::string error;
    if (!read_all(a.input, options, sink, &first, &error)) {
        target.drop();
        return fail(error);
    }
    vk::capture::ImportOptions second;
    vk::session::Session header;
    if (!first->plan(&second, &header, &error)) {
        target.drop();
        return fail(a.input + ": " + error);
    }
    if (first->second_pass_needless()) {
        text.text(first->closing_line(target.written));
        text.flush();
        if (held.begin() && held.header() == header) {
            if (!target.finish())
                return fail("cannot write " + target.out);
            print_summary(*first, target);
            return 0;
        }
        target.drop(); // a scanner first heard late: written again below
    }
    return second_pass(a.input, second, header, &target);
}

} // namespace vk::vksim
