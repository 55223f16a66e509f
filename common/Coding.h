// Little-endian fixed-width fields of the on-disk records. Records are always
// encoded and decoded field by field through these, never by casting a struct
// onto bytes, so the layout does not depend on the compiler's padding.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace kestrel {

inline void EncodeFixed16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void EncodeFixed32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint16_t DecodeFixed16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t DecodeFixed32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A length-prefixed string field of capacity cap (one length byte, then cap
// bytes), as Pascal-style records store names.
inline void EncodeLenString(uint8_t* p, const std::string& s, std::size_t cap) {
    std::size_t n = s.size() < cap ? s.size() : cap;
    p[0] = static_cast<uint8_t>(n);
    std::memset(p + 1, 0, cap);
    std::memcpy(p + 1, s.data(), n);
}
inline std::string DecodeLenString(const uint8_t* p, std::size_t cap) {
    std::size_t n = p[0] < cap ? p[0] : cap;
    return std::string(reinterpret_cast<const char*>(p + 1), n);
}

}  // namespace kestrel
