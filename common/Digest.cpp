#include "common/Digest.h"

#include <cstring>

namespace kestrel {

namespace {

// Eight bytes in the machine's order: digests are compared only within a run.
uint64_t Word(const unsigned char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

uint64_t Rotate(uint64_t x, int by) {
    return (x << by) | (x >> (64 - by));
}

// The last mixing of a half: every bit of it has its say in every bit out.
uint64_t Scramble(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

}  // namespace

std::array<uint64_t, 2> Digest128(const void* data, std::size_t size) {
    constexpr uint64_t c1 = 0x87c37b91114253d5ULL;
    constexpr uint64_t c2 = 0x4cf5ad432745937fULL;
    uint64_t h1 = 0;
    uint64_t h2 = 0;
    const auto* p = static_cast<const unsigned char*>(data);
    const std::size_t blocks = size / 16;
    for (std::size_t i = 0; i < blocks; ++i, p += 16) {
        h1 ^= Rotate(Word(p) * c1, 31) * c2;
        h1 = (Rotate(h1, 27) + h2) * 5 + 0x52dce729;
        h2 ^= Rotate(Word(p + 8) * c2, 33) * c1;
        h2 = (Rotate(h2, 31) + h1) * 5 + 0x38495ab5;
    }
    // The last 0 to 15 bytes, as a block of their own padded with zeros.
    const std::size_t rest = size % 16;
    unsigned char tail[16] = {};
    if (rest > 0) std::memcpy(tail, p, rest);
    if (rest > 8) h2 ^= Rotate(Word(tail + 8) * c2, 33) * c1;
    if (rest > 0) h1 ^= Rotate(Word(tail) * c1, 31) * c2;
    h1 ^= size;
    h2 ^= size;
    h1 += h2;
    h2 += h1;
    h1 = Scramble(h1);
    h2 = Scramble(h2);
    h1 += h2;
    h2 += h1;
    return {h1, h2};
}

}  // namespace kestrel
