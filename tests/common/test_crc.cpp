// The CRC-32 table and the two checksums built on it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/Crc.h"

namespace kestrel {
namespace {

TEST(Crc, WorksBeforeTheTableIsBuiltAndAfterRebuilding) {
    // Deliberately first in this binary: no BuildCrcTable yet.
    EXPECT_EQ(Crc32("abc"), 0x352441C2u);
    BuildCrcTable();
    BuildCrcTable();
    EXPECT_EQ(Crc32("abc"), 0x352441C2u);
}

TEST(Crc, TableEntries) {
    EXPECT_EQ(CrcTableEntry(0), 0u);
    EXPECT_EQ(CrcTableEntry(1), 0x77073096u);
    EXPECT_EQ(CrcTableEntry(128), 0xEDB88320u);
    EXPECT_EQ(CrcTableEntry(255), 0x2D02EF8Du);
}

TEST(Crc, KnownValues) {
    const struct {
        std::string text;
        uint32_t jam;
        uint32_t crc32;
    } cases[] = {
        {"", 0xFFFFFFFFu, 0u},
        {"abc", 0xCADBBE3Du, 0x352441C2u},
        {"123456789", 0x340BC6D9u, 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0xBEB05CC6u, 0x414FA339u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JamChecksum(c.text), c.jam) << c.text;
        EXPECT_EQ(Crc32(c.text), c.crc32) << c.text;
    }
    EXPECT_NE(JamChecksum("ABC"), JamChecksum("abc"));
}

TEST(Crc, UpdateChains) {
    uint32_t reg = CrcUpdate("a", 1, kCrcSeed);
    reg = CrcUpdate("bc", 2, reg);
    EXPECT_EQ(reg, CrcUpdate("abc", 3, kCrcSeed));
    EXPECT_EQ(reg, JamChecksum("abc"));
    EXPECT_EQ(CrcUpdate("xyz", 0, 0x12345678u), 0x12345678u);
    // All 256 byte values, byte for byte, including those above 127.
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(Crc32(all), 0x29058C73u);
}

// The register a bit at a time, straight from the polynomial: every length
// from 0 to 40 at every start in an eight-byte word, chained from a register
// that is not the seed, must come out as the table-driven steps make it.
TEST(Crc, EveryLengthAndStartAsBitByBit) {
    auto bitByBit = [](const uint8_t* p, std::size_t n, uint32_t crc) {
        for (std::size_t i = 0; i < n; ++i) {
            crc ^= p[i];
            for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
        return crc;
    };
    uint8_t bytes[64];
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 200);
    for (std::size_t start = 0; start < 8; ++start) {
        for (std::size_t n = 0; n <= 40; ++n) {
            for (const uint32_t from : {kCrcSeed, 0x12345678u}) {
                ASSERT_EQ(CrcUpdate(bytes + start, n, from), bitByBit(bytes + start, n, from))
                    << start << " " << n;
            }
        }
    }
}

}  // namespace
}  // namespace kestrel
