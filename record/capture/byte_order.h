// Reading and writing fixed-width integers in a byte buffer (the caller has
// checked the length).
#pragma once

#include <cstdint>
#include <vector>

namespace vk::capture {

inline std::uint16_t be16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t be32(const std::uint8_t *p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline std::uint16_t le16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[1] << 8 | p[0]); }
inline std::uint32_t le32(const std::uint8_t *p)
{
    return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}
inline std::uint64_t le64(const std::uint8_t *p) { return std::uint64_t{le32(p + 4)} << 32 | le32(p); }

inline void put_be16(std::vector<std::uint8_t> &b, std::uint16_t v)
{
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
inline void put_be32(std::vector<std::uint8_t> &b, std::uint32_t v)
{
    put_be16(b, static_cast<std::uint16_t>(v >> 16));
    put_be16(b, static_cast<std::uint16_t>(v));
}
inline void put_le16(std::vector<std::uint8_t> &b, std::uint16_t v)
{
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_le32(std::vector<std::uint8_t> &b, std::uint32_t v)
{
    put_le16(b, static_cast<std::uint16_t>(v));
    put_le16(b, static_cast<std::uint16_t>(v >> 16));
}
inline void put_le64(std::vector<std::uint8_t> &b, std::uint64_t v)
{
    put_le32(b, static_cast<std::uint32_t>(v));
    put_le32(b, static_cast<std::uint32_t>(v >> 32));
}

} // namespace vk::capture
