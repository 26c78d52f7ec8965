// File dump, decimal rounding and the lookups in the supported-model table.
#include "Common/internal/common_support.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Common/CommonFunc.h"

namespace vk {

namespace {

constexpr int kModelRows = 4;
constexpr double kWholeLimit = 2147483648.0; // 2^31

// The first table row found in text, or null. The table is the exported
// ModelName, which a host may have changed.
const char *find_model_row(const char *text)
{
    for (int row = 0; row < kModelRows; ++row) {
        if (std::strstr(text, ModelName[row]) != nullptr)
            return ModelName[row];
    }
    return nullptr;
}

} // namespace

void save_file(const char *path, const unsigned char *data, unsigned int size, int append)
{
    if (path == nullptr)
        return;
    std::FILE *file = std::fopen(path, append == 1 ? "ab+e" : "wb+e");
    if (file == nullptr)
        return;
    if (data != nullptr && size > 0)
        std::fwrite(data, 1, size, file);
    std::fclose(file);
}

double double_round(double fValue, int nSignificance, bool bRound)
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

bool find_model_name(const char *text, char *model, int size)
{
    if (text == nullptr || model == nullptr)
        return false;
    const char *row = find_model_row(text);
    if (row == nullptr)
        return false;
    if (size > 0)
        std::strncpy(model, row, static_cast<size_t>(size));
    return true;
}

bool names_supported_model(const char *text)
{
    if (text == nullptr)
        return false;
    return find_model_row(text) != nullptr;
}

} // namespace vk
