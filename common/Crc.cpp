#include "common/Crc.h"

#include <array>

namespace kestrel {

namespace {

constexpr uint32_t kReflectedPolynomial = 0xEDB88320u;

using CrcTable = std::array<uint32_t, 256>;

// Table k gives the register's change for a byte followed by k zero bytes,
// so that eight bytes are taken in one step (table 0 is the classic table).
std::array<CrcTable, 8> MakeTables() {
    std::array<CrcTable, 8> tables{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kReflectedPolynomial : c >> 1;
        tables[0][n] = c;
    }
    for (std::size_t k = 1; k < tables.size(); ++k)
        for (uint32_t n = 0; n < 256; ++n)
            tables[k][n] = (tables[k - 1][n] >> 8) ^ tables[0][tables[k - 1][n] & 0xFF];
    return tables;
}

// Built on first use, so a checksum taken before start-up has run is still right.
const std::array<CrcTable, 8>& Tables() {
    static const std::array<CrcTable, 8> tables = MakeTables();
    return tables;
}

uint32_t Little32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

void BuildCrcTable() {
    (void)Tables();
}

uint32_t CrcTableEntry(uint8_t n) {
    return Tables()[0][n];
}

// Every name, reply and message id a move writes into JAM is checksummed:
// eight bytes a step, then the rest byte by byte, with the same result as
// the byte-at-a-time table alone.
uint32_t CrcUpdate(const void* data, std::size_t length, uint32_t crc) {
    const auto& t = Tables();
    const auto* p = static_cast<const uint8_t*>(data);
    for (; length >= 8; p += 8, length -= 8) {
        const uint32_t low = crc ^ Little32(p);
        const uint32_t high = Little32(p + 4);
        crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^
              t[4][low >> 24] ^ t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^
              t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
    }
    for (; length > 0; ++p, --length) crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xFF];
    return crc;
}

uint32_t JamChecksum(const std::string& text) {
    return CrcUpdate(text.data(), text.size(), kCrcSeed);
}

uint32_t Crc32(const std::string& text) {
    return JamChecksum(text) ^ kCrcSeed;
}

}  // namespace kestrel
