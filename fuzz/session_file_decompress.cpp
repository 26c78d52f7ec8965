// The decompression of session files on any bytes: the kind told by the
// first bytes, then a decoder fed whole or in two pieces cut anywhere; it
// accepts or refuses with a reason, never crashes, and both feeds give the
// same text (and, but for zstd, the same verdict).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "record/session/compressed_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view in(reinterpret_cast<const char *>(data), size);
    const vk::session::Compression kind = vk::session::detect_compression(in);
    std::string whole, pieces;
    vk::session::Decompressor one(kind), two(kind);
    const bool ok1 = one.feed(in, &whole) && one.finish();
    const std::size_t cut = size ? (data[size - 1] * 257u + size / 2) % (size + 1) : 0;
    const bool ok2 = two.feed(in.substr(0, cut), &pieces) && two.feed(in.substr(cut), &pieces) && two.finish();
    // libzstd judges some malformed frames differently whole and in pieces
    // (a few checks it makes only on a frame that comes in one piece), so
    // for zstd only the text of two accepting feeds must agree.
    if (ok1 != ok2 && kind != vk::session::Compression::Zstd)
        std::abort();
    if ((!ok1 && one.error().empty()) || (!ok2 && two.error().empty()))
        std::abort();
    if (ok1 && ok2 && whole != pieces)
        std::abort();
    return 0;
}
