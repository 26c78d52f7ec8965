// The exported names of CommonFunc.h: the model table and the entries, each
// handing over to the hidden implementation (internal/common_support.cpp,
// internal/clock.h). The libraries' own code calls those directly, never
// these names, which a host may interpose.
#include "Common/CommonFunc.h"
#include "Common/internal/clock.h"
#include "Common/internal/common_support.h"

char *ModelName[4] = {
    const_cast<char *>("QM F410TKJv"),
    const_cast<char *>("QM F412TKJv"),
    const_cast<char *>("QM F410TKB"),
    const_cast<char *>("QM F411TK"),
};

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
