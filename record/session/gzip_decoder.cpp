#include "record/session/gzip_decoder.h"

#include <zlib.h>

namespace vk::session {
namespace {

// zlib's inflate with a gzip header and trailer; every member of the file
// in turn, each decoded into the same fixed buffer.
class GzipDecoder : public Decompressor {
public:
    GzipDecoder()
    {
        // 16 + window bits: a gzip header and trailer, not raw zlib.
        ready_ = inflateInit2(&gz_, 16 + MAX_WBITS) == Z_OK;
    }
    ~GzipDecoder() override
    {
        if (ready_)
            inflateEnd(&gz_);
    }

    bool finish() override
    {
        if (!error_.empty())
            return false;
        if (inside_)
            return fail(cut_short("gzip", fed_));
        return true;
    }

private:
    bool decode(std::string_view in, const TextSink &sink, std::size_t *used) override
    {
        if (!ready_)
            return fail("cannot start the gzip decoder");
        gz_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
        gz_.avail_in = static_cast<uInt>(in.size());
        for (;;) {
            if (gz_.avail_in > 0)
                inside_ = true;
            gz_.next_out = reinterpret_cast<Bytef *>(out_);
            gz_.avail_out = static_cast<uInt>(sizeof out_);
            const uInt before = gz_.avail_in;
            const int r = inflate(&gz_, Z_NO_FLUSH);
            fed_ += before - gz_.avail_in;
            const std::size_t made = sizeof out_ - gz_.avail_out;
            *used = in.size() - gz_.avail_in;
            if (r != Z_OK && r != Z_BUF_ERROR && r != Z_STREAM_END)
                return fail(damaged_data("gzip", fed_, gz_.msg ? gz_.msg : "inflate error"));
            if (r == Z_STREAM_END) {
                // One member ended; another may follow.
                inside_ = false;
                inflateReset(&gz_);
            }
            if (made > 0 && !sink(std::string_view(out_, made)))
                return true; // paused: inflate keeps what it has not handed out yet
            if (r == Z_STREAM_END) {
                if (gz_.avail_in == 0)
                    return true;
                continue;
            }
            if (gz_.avail_in == 0 && gz_.avail_out > 0)
                return true;
        }
    }

    z_stream gz_{};
    bool ready_ = false;
    bool inside_ = false;   // inside a member
    std::uint64_t fed_ = 0; // compressed bytes consumed so far
    char out_[kTextPiece];
};

} // namespace

std::unique_ptr<Decompressor> make_gzip_decoder() { return std::make_unique<GzipDecoder>(); }

} // namespace vk::session
