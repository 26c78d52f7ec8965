// Tick clock, file dump, decimal rounding and the supported-model table.
#include "CommonFunc.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

char *ModelName[4] = {
    const_cast<char *>("QM F410TKJv"),
    const_cast<char *>("QM F412TKJv"),
    const_cast<char *>("QM F410TKB"),
    const_cast<char *>("QM F411TK"),
};

namespace {

constexpr int kModelRows = 4;
constexpr double kWholeLimit = 2147483648.0; // 2^31

// The first table row found in text, or null.
const char *find_model_row(const char *text)
{
    for (int row = 0; row < kModelRows; ++row) {
        if (std::strstr(text, ModelName[row]) != nullptr)
            return ModelName[row];
    }
    return nullptr;
}

} // namespace

extern "C" unsigned long GetTickCount(void)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<unsigned long>(now.tv_sec) * 1000UL +
           static_cast<unsigned long>(now.tv_nsec) / 1000000UL;
}

extern "C" void SaveFile(const char *pszFileName, unsigned char *pBuffer, unsigned int nSize, int nAppend)
{
    if (pszFileName == nullptr)
        return;
    std::FILE *file = std::fopen(pszFileName, nAppend == 1 ? "ab+e" : "wb+e");
    if (file == nullptr)
        return;
    if (pBuffer != nullptr && nSize > 0)
        std::fwrite(pBuffer, 1, nSize, file);
    std::fclose(file);
}

extern "C" double DoubleRound(double fValue, int nSignificance, bool bRound)
{
    double dMultiple = 1.0;
    for (int i = 0; i < nSignificance && std::isfinite(dMultiple); ++i)
        dMultiple *= 10.0;

    const double fInput = fValue;
    const bool bSign = fValue > 0.0;
    if (!bSign)
        fValue = 0.0 - fValue;

    double dScaled;
    if (bRound) {
        const double dDecimals = 0.5 / dMultiple;
        dScaled = (fValue + dDecimals) * dMultiple;
    } else {
        dScaled = fValue * dMultiple;
    }
    // Outside the 32-bit range the conversion below has no defined result:
    // such inputs (and NaN or infinities) come back as they went in.
    if (!(dScaled < kWholeLimit))
        return fInput;

    const int nWholeNo = static_cast<int>(dScaled);
    double dRet = static_cast<double>(nWholeNo) / dMultiple;
    if (!bSign)
        dRet = 0.0 - dRet;
    return dRet;
}

extern "C" bool GetModelName(char *pData, char *pModelName, int nSize)
{
    if (pData == nullptr || pModelName == nullptr)
        return false;
    const char *row = find_model_row(pData);
    if (row == nullptr)
        return false;
    if (nSize > 0)
        std::strncpy(pModelName, row, static_cast<size_t>(nSize));
    return true;
}

extern "C" bool FilterModelName(char *pModelName)
{
    if (pModelName == nullptr)
        return false;
    return find_model_row(pModelName) != nullptr;
}
