// CRC-32 (reflected IEEE 802.3 table). JAM keeps the register without the
// final inversion; the duplicate base uses the standard CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrel {

constexpr uint32_t kCrcSeed = 0xFFFFFFFFu;

// The table is built on first use; this only builds it ahead of time (start-up
// calls it so the first checksum costs no more than the others).
void BuildCrcTable();
uint32_t CrcTableEntry(uint8_t n);

uint32_t CrcUpdate(const void* data, std::size_t length, uint32_t crc);
uint32_t JamChecksum(const std::string& text);  // not inverted
uint32_t Crc32(const std::string& text);        // standard CRC-32

}  // namespace kestrel
