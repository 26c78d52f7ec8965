// The exported names of the common support, compiled into both libraries:
// each entry hands over to the hidden implementation (debugtool.cpp,
// CommonFunc.cpp, clock.h). The libraries' own code calls those directly,
// never these names, which a host may interpose.
#include <cstdarg>

#include "Common/CommonFunc.h"
#include "Common/clock.h"
#include "Common/common_support.h"
#include "Common/debugtool.h"
#include "Common/log.h"

FILE *g_err_file = nullptr;
FILE *g_warn_file = nullptr;
FILE *g_info_file = nullptr;
int g_print2std = 0;

char *ModelName[4] = {
    const_cast<char *>("QM F410TKJv"),
    const_cast<char *>("QM F412TKJv"),
    const_cast<char *>("QM F410TKB"),
    const_cast<char *>("QM F411TK"),
};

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

extern "C" unsigned long GetTickCount(void) { return vk::now_ms(); }

extern "C" void SaveFile(const char *pszFileName, unsigned char *pBuffer, unsigned int nSize, int nAppend)
{
    vk::save_file(pszFileName, pBuffer, nSize, nAppend);
}

extern "C" double DoubleRound(double fValue, int nSignificance, bool bRound)
{
    return vk::double_round(fValue, nSignificance, bRound);
}

extern "C" bool GetModelName(char *pData, char *pModelName, int nSize)
{
    return vk::find_model_name(pData, pModelName, nSize);
}

extern "C" bool FilterModelName(char *pModelName) { return vk::names_supported_model(pModelName); }
