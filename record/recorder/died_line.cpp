#include "record/recorder/died_line.h"

#include <csignal>

namespace vk::recorder {

const char *crash_signal_name(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGABRT: return "SIGABRT";
    case SIGFPE: return "SIGFPE";
    default: return nullptr;
    }
}

namespace {

// "died SIGNAME\n" into line (room for 32); its length, 0 for a signal
// that is not caught.
std::size_t died_text(int sig, unsigned char *line)
{
    const char *name = crash_signal_name(sig);
    if (!name)
        return 0;
    std::size_t len = 0;
    for (const char *p = "died "; *p; ++p)
        line[len++] = static_cast<unsigned char>(*p);
    for (const char *p = name; *p; ++p)
        line[len++] = static_cast<unsigned char>(*p);
    line[len++] = '\n';
    return len;
}

// A last raw block of len bytes: its three-byte header.
void last_raw_block_header(std::size_t len, unsigned char *out)
{
    const std::size_t block = 1 | (len << 3); // last block, raw, its size
    out[0] = static_cast<unsigned char>(block & 0xff);
    out[1] = static_cast<unsigned char>((block >> 8) & 0xff);
    out[2] = static_cast<unsigned char>((block >> 16) & 0xff);
}

} // namespace

std::size_t died_last_block(int sig, unsigned char *out, std::size_t cap)
{
    unsigned char line[32];
    const std::size_t len = died_text(sig, line);
    if (len == 0 || 3 + len > cap)
        return 0;
    last_raw_block_header(len, out);
    for (std::size_t i = 0; i < len; ++i)
        out[3 + i] = line[i];
    return 3 + len;
}

std::size_t died_record(int sig, bool zstd_frame, unsigned char *out, std::size_t cap)
{
    if (!zstd_frame) {
        unsigned char line[32];
        const std::size_t len = died_text(sig, line);
        if (len == 0 || len > cap)
            return 0;
        for (std::size_t i = 0; i < len; ++i)
            out[i] = line[i];
        return len;
    }
    // A frame of one block: magic, a header with only the single-segment
    // flag (so the one-byte content size follows), then a last raw block.
    static constexpr unsigned char kHead[4 + 1] = {0x28, 0xb5, 0x2f, 0xfd, 0x20};
    constexpr std::size_t kFrameHead = sizeof kHead + 1;
    if (cap < kFrameHead)
        return 0;
    const std::size_t block = died_last_block(sig, out + kFrameHead, cap - kFrameHead);
    if (block == 0)
        return 0;
    for (std::size_t i = 0; i < sizeof kHead; ++i)
        out[i] = kHead[i];
    out[sizeof kHead] = static_cast<unsigned char>(block - 3); // the content size: the line
    return kFrameHead + block;
}

} // namespace vk::recorder
