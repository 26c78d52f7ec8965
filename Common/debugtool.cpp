// The exported logging names of debugtool.h: the level streams, their
// set-up and the three entries, each handing over to the hidden logger
// (internal/log.cpp). The libraries' own code calls that logger directly,
// never these names, which a host may interpose.
#include <cstdarg>

#include "Common/debugtool.h"
#include "Common/internal/log.h"

FILE *g_err_file = nullptr;
FILE *g_warn_file = nullptr;
FILE *g_info_file = nullptr;
int g_print2std = 0;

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
    va_list args;
    va_start(args, format);
    vk::log_message_v(vk::LogLevel::Info, file, line, format, args);
    va_end(args);
}

extern "C" void __DBG_WARN(const char *file, int line, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vk::log_message_v(vk::LogLevel::Warn, file, line, format, args);
    va_end(args);
}

extern "C" void __DBG_ERR(const char *file, int line, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vk::log_message_v(vk::LogLevel::Err, file, line, format, args);
    va_end(args);
}
