// Logging from inside the libraries (internal; not installed).
//
// VK_LOG_INFO, VK_LOG_WARN and VK_LOG_ERR write one message with the level's
// prefix, the calling source file and line to the stream in g_info_file,
// g_warn_file or g_err_file and flush it: what __DBG_INFO, __DBG_WARN and
// __DBG_ERR do for a host, without going through those exported names.
//
// Message texts, their spelling included ("faile", "happend", "Allocte"),
// are part of the interface that hosts and their log filters see: they stay
// byte for byte.
#pragma once

#include <cstdarg>

namespace vk {

enum class LogLevel { Info, Warn, Err };

void log_message_v(LogLevel level, const char *file, int line, const char *format, va_list args);

void log_message(LogLevel level, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

} // namespace vk

#define VK_LOG_INFO(...) ::vk::log_message(::vk::LogLevel::Info, __FILE__, __LINE__, __VA_ARGS__)
#define VK_LOG_WARN(...) ::vk::log_message(::vk::LogLevel::Warn, __FILE__, __LINE__, __VA_ARGS__)
#define VK_LOG_ERR(...) ::vk::log_message(::vk::LogLevel::Err, __FILE__, __LINE__, __VA_ARGS__)
