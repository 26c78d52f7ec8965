#include "record/capture/session_import.h"

#include "record/capture/session_text_writer.h"
#include "record/session/session.h"
#include "record/session/text_escape.h"

namespace vk::capture {
namespace {

// The header comment naming the capture: its path escaped as free text, so
// that a name holding a line end (or any byte outside printable ASCII) stays
// on its one line.
std::string imported_from(const std::string &input)
{
    return "imported from: " + session::escape_text(input);
}

// Exchange text of a first pass held back until the header is known well
// enough: until kHeldBytes of it wait (a long capture), or the capture's
// end. Then the header plan() gives goes first and the rest follows as it
// comes; the caller checks at the end that the header stayed the same.
class HeldText {
public:
    static constexpr std::size_t kHeldBytes = 1u << 20;

    HeldText(const std::unique_ptr<CaptureImporter> *importer, session::SessionSink *out, const std::string &input)
        : importer_(importer), out_(out), input_(input)
    {
    }
    void block(const char *data, std::size_t len)
    {
        if (ok_ && !begun_ && held_.size() + len > kHeldBytes)
            begin();
        if (!ok_)
            return;
        if (begun_)
            out_->write({data, len});
        else
            held_.append(data, len);
    }
    // The header and what is held, unless they went out already; false
    // when the header cannot be made.
    bool begin()
    {
        if (begun_ || !ok_)
            return ok_;
        ImportOptions second;
        std::string error;
        if (!(*importer_)->plan(&second, &header_, &error)) {
            ok_ = false;
            return false;
        }
        session::Session with_comment = header_;
        with_comment.comments.push_back(imported_from(input_));
        out_->write(session::format_header(with_comment));
        out_->write(held_);
        std::string().swap(held_);
        begun_ = true;
        return true;
    }
    bool ok() const { return ok_; }
    // The header written (plan()'s, without the comment naming the capture).
    const session::Session &header() const { return header_; }

private:
    const std::unique_ptr<CaptureImporter> *importer_;
    session::SessionSink *out_;
    std::string input_;
    std::string held_;
    session::Session header_;
    bool begun_ = false, ok_ = true;
};

// The exchanges of an importer's capture, text after header.
auto text_sink(SessionTextWriter *text, std::uint64_t *written)
{
    return [text, written](session::Exchange e) {
        text->exchange(std::move(e));
        ++*written;
    };
}

bool failed(const std::string &error, SessionImport *result)
{
    result->error = error;
    return false;
}

// The session's end: the importer's closing line, and every block handed on.
bool close_text(SessionTextWriter *text, const CaptureImporter &import, std::uint64_t written,
                session::SessionSink *out, SessionImport *result)
{
    text->text(import.closing_line(written));
    text->flush();
    if (out->error() != 0) {
        result->write_failed = true;
        return false;
    }
    return true;
}

// The second pass: header first, the exchanges as they come.
bool second_pass(const std::string &input, const ImportOptions &second, session::Session header,
                 const CapturePass &pass, session::SessionSink *out, SessionImport *result)
{
    header.comments.push_back(imported_from(input));
    result->written = 0;
    SessionTextWriter text([out](const char *data, std::size_t len) { out->write({data, len}); });
    text.text(session::format_header(header));
    std::unique_ptr<CaptureImporter> import;
    std::string error;
    if (!pass(second, text_sink(&text, &result->written), &import, &error))
        return failed(error, result);
    if (!close_text(&text, *import, result->written, out, result))
        return false;
    result->summary = import->summary();
    return true;
}

} // namespace

bool import_session(const std::string &input, const ImportOptions &options, const CapturePass &pass,
                    session::SessionSink *out, bool may_rewind, SessionImport *result)
{
    // The first pass learns the header; for a network capture it writes the
    // session as well (where that may be taken back), which is kept when the
    // header it began with is the one the whole capture gives (the second
    // pass would write the same).
    std::unique_ptr<CaptureImporter> first;
    HeldText held(&first, out, input);
    SessionTextWriter text([&](const char *data, std::size_t len) { held.block(data, len); });
    std::uint64_t written = 0;
    auto sink = [&, to_text = text_sink(&text, &written)](session::Exchange e) {
        if (may_rewind && first->second_pass_needless() && held.ok())
            to_text(std::move(e));
    };
    std::string error;
    if (!pass(options, sink, &first, &error))
        return failed(error, result);
    ImportOptions second;
    session::Session header;
    if (!first->plan(&second, &header, &error))
        return failed(input + ": " + error, result);
    if (may_rewind && first->second_pass_needless()) {
        if (!close_text(&text, *first, written, out, result))
            return false;
        if (held.begin() && held.header() == header) {
            result->written = written;
            result->summary = first->summary();
            return true;
        }
        // A scanner first heard late: written again below.
        if (!out->rewind()) {
            result->write_failed = true;
            return false;
        }
    }
    return second_pass(input, second, header, pass, out, result);
}

} // namespace vk::capture
