// Logging to the host's streams: one prefix, one message, one flush.
#include "Common/internal/log.h"

#include <cstdarg>
#include <cstdio>

#include "Common/debugtool.h"

namespace vk {

namespace {

// Resolves the stream of one level. Returns null when nothing is to be
// written by this call, which includes the call that installs the fallback.
// The streams are the exported variables, which the host may set directly.
FILE *stream_for(FILE *&level_stream, FILE *fallback)
{
    if (level_stream == nullptr) {
        if (g_print2std != 0)
            level_stream = fallback;
        return nullptr;
    }
    return level_stream;
}

} // namespace

void log_message_v(LogLevel level, const char *file, int line, const char *format, va_list args)
{
    FILE *stream = nullptr;
    const char *prefix = nullptr;
    switch (level) {
    case LogLevel::Info:
        stream = stream_for(g_info_file, stdout);
        prefix = "INFO: File[ %s ], at Line[ %-5d ] : ";
        break;
    case LogLevel::Warn:
        stream = stream_for(g_warn_file, stderr);
        prefix = "WARN: File[ %s ], at Line[ %-5d ] : ";
        break;
    case LogLevel::Err:
        stream = stream_for(g_err_file, stderr);
        prefix = "ERR : File[ %s ], at Line[ %-5d ] : ";
        break;
    }
    if (stream == nullptr)
        return;
    std::fprintf(stream, prefix, file, line);
    std::vfprintf(stream, format, args);
    std::fflush(stream);
}

void log_message(LogLevel level, const char *file, int line, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_message_v(level, file, line, format, args);
    va_end(args);
}

} // namespace vk
