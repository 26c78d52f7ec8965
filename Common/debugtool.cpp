// Logging to the host's streams: one prefix, one message, one flush.
#include "debugtool.h"

#include <cstdarg>
#include <cstdio>

FILE *g_err_file = nullptr;
FILE *g_warn_file = nullptr;
FILE *g_info_file = nullptr;
int g_print2std = 0;

namespace {

// Resolves the stream of one level. Returns null when nothing is to be
// written by this call, which includes the call that installs the fallback.
FILE *stream_for(FILE *&level_stream, FILE *fallback)
{
    if (level_stream == nullptr) {
        if (g_print2std != 0)
            level_stream = fallback;
        return nullptr;
    }
    return level_stream;
}

void write_message(FILE *stream, const char *prefix_format, const char *file, int line,
                   const char *format, va_list args)
{
    std::fprintf(stream, prefix_format, file, line);
    std::vfprintf(stream, format, args);
    std::fflush(stream);
}

} // namespace

extern "C" void vk_dbg_start(FILE *err, FILE *warn, FILE *info)
{
    if (err != nullptr)
        g_err_file = err;
    if (warn != nullptr)
        g_warn_file = warn;
    if (info != nullptr)
        g_info_file = info;
}

extern "C" void __DBG_INFO(const char *file, int line, const char *format, ...)
{
    FILE *stream = stream_for(g_info_file, stdout);
    if (stream == nullptr)
        return;
    va_list args;
    va_start(args, format);
    write_message(stream, "INFO: File[ %s ], at Line[ %-5d ] : ", file, line, format, args);
    va_end(args);
}

extern "C" void __DBG_WARN(const char *file, int line, const char *format, ...)
{
    FILE *stream = stream_for(g_warn_file, stderr);
    if (stream == nullptr)
        return;
    va_list args;
    va_start(args, format);
    write_message(stream, "WARN: File[ %s ], at Line[ %-5d ] : ", file, line, format, args);
    va_end(args);
}

extern "C" void __DBG_ERR(const char *file, int line, const char *format, ...)
{
    FILE *stream = stream_for(g_err_file, stderr);
    if (stream == nullptr)
        return;
    va_list args;
    va_start(args, format);
    write_message(stream, "ERR : File[ %s ], at Line[ %-5d ] : ", file, line, format, args);
    va_end(args);
}
