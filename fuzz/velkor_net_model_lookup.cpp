// The model lookup on arbitrary text, with every copy size: the copy stays
// within nSize bytes and agrees with FilterModelName.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Common/CommonFunc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const int nSize = static_cast<int>(data[0] % 80) - 8; // includes negative sizes
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0');
    std::vector<char> out(80 + 16, '\x5a');
    const bool found = GetModelName(text.data(), out.data() + 8, nSize);
    if (found != FilterModelName(text.data()))
        std::abort();
    for (std::size_t i = 0; i < 8; ++i)
        if (out[i] != '\x5a')
            std::abort();
    const std::size_t written = found && nSize > 0 ? static_cast<std::size_t>(nSize) : 0;
    for (std::size_t i = 8 + written; i < out.size(); ++i)
        if (out[i] != '\x5a')
            std::abort();
    return 0;
}
