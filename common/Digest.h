#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kestrel {

// A 128-bit digest of bytes, in two 64-bit halves (MurmurHash3, x64, 128
// bits, seed 0), read 16 bytes a step. It tells apart texts this program kept
// a digest of instead of the text, within one run: two texts that differ
// share it only by a chance of about one in 2^128 when nobody made them to.
// It is no defence against a text crafted to collide.
std::array<uint64_t, 2> Digest128(const void* data, std::size_t size);

}  // namespace kestrel
