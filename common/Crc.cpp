#include "common/Crc.h"

#include <array>

namespace kestrel {

namespace {

constexpr uint32_t kReflectedPolynomial = 0xEDB88320u;

std::array<uint32_t, 256> MakeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kReflectedPolynomial : c >> 1;
        table[n] = c;
    }
    return table;
}

// Built on first use, so a checksum taken before start-up has run is still right.
const std::array<uint32_t, 256>& Table() {
    static const std::array<uint32_t, 256> table = MakeTable();
    return table;
}

}  // namespace

void BuildCrcTable() {
    (void)Table();
}

uint32_t CrcTableEntry(uint8_t n) {
    return Table()[n];
}

uint32_t CrcUpdate(const void* data, std::size_t length, uint32_t crc) {
    const auto& table = Table();
    const auto* p = static_cast<const uint8_t*>(data);
    for (std::size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ table[(crc ^ p[i]) & 0xFF];
    return crc;
}

uint32_t JamChecksum(const std::string& text) {
    return CrcUpdate(text.data(), text.size(), kCrcSeed);
}

uint32_t Crc32(const std::string& text) {
    return JamChecksum(text) ^ kCrcSeed;
}

}  // namespace kestrel
