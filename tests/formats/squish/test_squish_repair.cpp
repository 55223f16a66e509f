// An index rewrite cut short by a kill: the kernel stops a transfer only
// between pages, so the file holds the new index up to a page boundary and
// the old one behind it. What the cleanup makes of that is always one of the
// two indexes, never a mixture and never a message twice.
#include <gtest/gtest.h>

#include <cstring>

#include "formats/squish/SquishRepair.h"

namespace kestrel {
namespace {

std::vector<uint8_t> Bytes(const std::vector<SquishIndexRecord>& records) {
    std::vector<uint8_t> b(records.size() * sqidx::kSize);
    for (std::size_t i = 0; i < records.size(); ++i) {
        EncodeIndexRecord(records[i], b.data() + i * sqidx::kSize);
    }
    return b;
}

std::vector<SquishIndexRecord> Records(const std::vector<uint8_t>& b) {
    std::vector<SquishIndexRecord> r(b.size() / sqidx::kSize);
    for (std::size_t i = 0; i < r.size(); ++i) {
        r[i] = DecodeSquishIndexRecord(b.data() + i * sqidx::kSize);
    }
    return r;
}

bool Same(const std::vector<SquishIndexRecord>& a, const std::vector<SquishIndexRecord>& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
               return x.offset == y.offset && x.uid == y.uid && x.hash == y.hash;
           });
}

TEST(SquishIndexCleanup, ADeletionCutShortAtAnyPageIsTheOldIndexOrTheNew) {
    constexpr std::size_t kCount = 1200;  // 14,400 bytes: three page boundaries inside
    std::vector<SquishIndexRecord> old;
    for (uint32_t i = 0; i < kCount; ++i) old.push_back({256 + 300 * i, i + 1, 0x1000 + i});
    const std::vector<uint8_t> oldBytes = Bytes(old);
    for (std::size_t gone : {std::size_t{0}, std::size_t{1}, std::size_t{340}, std::size_t{341},
                             std::size_t{342}, std::size_t{682}, kCount - 1}) {
        std::vector<SquishIndexRecord> fresh = old;
        fresh.erase(fresh.begin() + static_cast<std::ptrdiff_t>(gone));
        const std::vector<uint8_t> freshBytes = Bytes(fresh);
        for (std::size_t cut = 4096; cut <= freshBytes.size(); cut += 4096) {
            std::vector<uint8_t> torn = oldBytes;
            std::memcpy(torn.data(), freshBytes.data(), cut);
            IndexCleanup c = CleanIndex(Records(torn));
            const std::string what =
                "record " + std::to_string(gone) + " deleted, cut at " + std::to_string(cut);
            EXPECT_TRUE(c.damage.empty()) << what << ": " << c.damage;
            if (cut <= gone * sqidx::kSize) {
                EXPECT_TRUE(Same(c.records, old)) << what;
            } else {
                EXPECT_TRUE(Same(c.records, fresh)) << what;
                EXPECT_TRUE(c.dropped) << what;
            }
        }
        // Written whole, but not yet cut to its new length: the last record
        // stands twice, or, when it was the one deleted, the deletion has
        // not happened yet.
        std::vector<uint8_t> uncut = oldBytes;
        std::memcpy(uncut.data(), freshBytes.data(), freshBytes.size());
        IndexCleanup c = CleanIndex(Records(uncut));
        EXPECT_TRUE(c.damage.empty()) << gone;
        EXPECT_TRUE(Same(c.records, gone == kCount - 1 ? old : fresh)) << gone;
    }
}

TEST(SquishIndexCleanup, RecordsOutOfOrderAreDamageButKept) {
    std::vector<SquishIndexRecord> r = {{256, 1, 0}, {600, 5, 0}, {900, 3, 0}, {1200, 6, 0}};
    IndexCleanup c = CleanIndex(r);
    EXPECT_NE(c.damage.find("index entry 3"), std::string::npos) << c.damage;
    EXPECT_EQ(c.records.size(), 4u);
}

}  // namespace
}  // namespace kestrel
