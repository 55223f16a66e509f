#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "common/Digest.h"

namespace kestrel {
namespace {

using Halves = std::array<uint64_t, 2>;

Halves Of(const std::string& text) {
    return Digest128(text.data(), text.size());
}

// The published digests of the algorithm, seed 0: a digest that drifted from
// them would still tell texts apart, but the halves' mixing would be untried.
TEST(Digest128Test, GivesTheAlgorithmsKnownDigests) {
    EXPECT_EQ(Of(""), (Halves{0, 0}));
    EXPECT_EQ(Of("The quick brown fox jumps over the lazy dog"),
              (Halves{0xe34bbc7bbc071b6cULL, 0x7a433ca9c49a9347ULL}));
}

// Every length round the 16-byte steps and their 8-byte halves, and every
// single bit changed in a header-sized text: no two digests alike, and a bit
// changed anywhere changes both halves.
TEST(Digest128Test, TellsApartEveryLengthAndEveryBitChanged) {
    std::string text;
    for (int i = 0; i < 238; ++i) text.push_back(static_cast<char>('A' + i % 26));
    std::set<Halves> seen;
    for (std::size_t n = 0; n <= 40; ++n)
        EXPECT_TRUE(seen.insert(Of(text.substr(0, n))).second) << n;
    // Zeros at the end are bytes of the text, not padding.
    EXPECT_NE(Of(std::string("ab")), Of(std::string("ab\0", 3)));
    const Halves whole = Of(text);
    for (std::size_t at = 0; at < text.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string changed = text;
            changed[at] = static_cast<char>(changed[at] ^ (1 << bit));
            const Halves d = Of(changed);
            EXPECT_NE(d[0], whole[0]) << at << "/" << bit;
            EXPECT_NE(d[1], whole[1]) << at << "/" << bit;
            EXPECT_TRUE(seen.insert(d).second) << at << "/" << bit;
        }
    }
}

}  // namespace
}  // namespace kestrel
