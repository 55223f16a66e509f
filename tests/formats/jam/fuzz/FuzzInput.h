// The fuzz input as a JAM base: three little-endian 32-bit lengths, then
// the bytes of .jhr, .jdt and .jdx of those lengths (cut to what the input
// holds), and the rest as .jlr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace kestrel::fuzz {

inline uint32_t ReadLength(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void WriteFile(const std::string& name, const uint8_t* data, std::size_t size) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Lays the input out as the four files of base.
inline void WriteBase(const std::string& base, const uint8_t* data, std::size_t size) {
    static const char* const kExtensions[] = {".jhr", ".jdt", ".jdx"};
    std::size_t lengths[3] = {0, 0, 0};
    std::size_t at = 0;
    for (std::size_t& n : lengths) {
        if (size - at >= 4) {
            n = ReadLength(data + at);
            at += 4;
        }
    }
    for (int i = 0; i < 3; ++i) {
        const std::size_t n = lengths[i] < size - at ? lengths[i] : size - at;
        WriteFile(base + kExtensions[i], data + at, n);
        at += n;
    }
    WriteFile(base + ".jlr", data + at, size - at);
}

// The input that WriteBase turns into the given files.
inline std::vector<uint8_t> MakeInput(const std::vector<std::vector<uint8_t>>& files) {
    std::vector<uint8_t> out;
    for (int i = 0; i < 3; ++i) {
        const uint32_t n = uint32_t(files[i].size());
        for (int k = 0; k < 4; ++k) out.push_back(uint8_t(n >> (8 * k)));
    }
    for (const auto& f : files) out.insert(out.end(), f.begin(), f.end());
    return out;
}

}  // namespace kestrel::fuzz
