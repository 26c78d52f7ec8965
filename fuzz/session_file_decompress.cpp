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
    const auto one = vk::session::Decompressor::make(kind), two = vk::session::Decompressor::make(kind);
    // The text is compared up to a bound (a small input may hold a lot of it).
    constexpr std::size_t kCompared = 16u << 20;
    const auto into = [](std::string &text) {
        return [&text](std::string_view piece) {
            if (piece.size() > vk::session::Decompressor::kTextPiece)
                std::abort();
            if (text.size() < kCompared)
                text.append(piece.substr(0, kCompared - text.size()));
            return true;
        };
    };
    const bool ok1 = one->feed(in, into(whole)) && one->finish();
    const std::size_t cut = size ? (data[size - 1] * 257u + size / 2) % (size + 1) : 0;
    const bool ok2 =
        two->feed(in.substr(0, cut), into(pieces)) && two->feed(in.substr(cut), into(pieces)) && two->finish();
    // libzstd judges some malformed frames differently whole and in pieces
    // (a few checks it makes only on a frame that comes in one piece), so
    // for zstd only the text of two accepting feeds must agree.
    if (ok1 != ok2 && kind != vk::session::Compression::Zstd)
        std::abort();
    if ((!ok1 && one->error().empty()) || (!ok2 && two->error().empty()))
        std::abort();
    if (ok1 && ok2 && whole != pieces)
        std::abort();
    return 0;
}
