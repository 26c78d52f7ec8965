#include "tools/vksim/session_tail.h"

#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "record/session/compressed_text.h"

namespace vk::vksim {
namespace {

constexpr std::size_t kKeep = 256;

void keep_tail(std::string *tail, const char *data, std::size_t len)
{
    tail->append(data, len);
    if (tail->size() > 2 * kKeep)
        tail->erase(0, tail->size() - kKeep);
}

} // namespace

bool session_tail(const std::string &path, std::string *tail, std::string *error)
{
    tail->clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = std::strerror(errno);
        return false;
    }
    std::vector<char> buf(1 << 16);
    std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> z(nullptr, ZSTD_freeDStream);
    std::vector<char> out;
    bool first = true;
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        const auto n = static_cast<std::size_t>(in.gcount());
        if (first && vk::session::detect_compression(std::string_view(buf.data(), n)) ==
                         vk::session::Compression::Zstd) {
            z.reset(ZSTD_createDStream());
            out.resize(ZSTD_DStreamOutSize());
        }
        first = false;
        if (!z) {
            keep_tail(tail, buf.data(), n);
            continue;
        }
        ZSTD_inBuffer zin{buf.data(), n, 0};
        while (zin.pos < zin.size) {
            ZSTD_outBuffer zout{out.data(), out.size(), 0};
            const std::size_t rc = ZSTD_decompressStream(z.get(), &zout, &zin);
            if (ZSTD_isError(rc)) {
                *error = std::string("it does not decompress: ") + ZSTD_getErrorName(rc);
                return false;
            }
            keep_tail(tail, out.data(), zout.pos);
        }
    }
    if (tail->size() > kKeep)
        tail->erase(0, tail->size() - kKeep);
    return true;
}

std::string session_ending(const std::string &tail, const std::string &out, std::uint64_t bytes)
{
    if (tail.empty())
        return "nothing was recorded into " + out;
    const std::string held = out + " (" + std::to_string(bytes) + " bytes)";
    if (tail.back() != '\n')
        return "the session in " + held + " was cut in the middle of a line";
    const std::size_t start = tail.rfind('\n', tail.size() - 2);
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    const std::string last = tail.substr(from, tail.size() - 1 - from);
    if (last.rfind("end ", 0) == 0)
        return last.substr(4) + " exchanges recorded into " + held;
    if (last.rfind("died ", 0) == 0)
        return "the session in " + held + " ends where the program died of " + last.substr(5);
    return "the session in " + held + " was cut short: the program ended before the recorder could finish it";
}

} // namespace vk::vksim
