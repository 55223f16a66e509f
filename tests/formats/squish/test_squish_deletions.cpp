// Deletions under one lock after the first are written together at the
// Commit: the header, then the frames, then the index in one transfer.
// Whatever part of that reached the files when the writer stopped (a write
// that failed, one cut short, a transfer of the index cut at any byte), the
// next lock finds every message that was not being deleted exactly once,
// each being deleted at most once, and puts the base right.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/ExitCodes.h"
#include "common/platform/FaultInjection.h"
#include "formats/squish/SquishFixture.h"
#include "support/BatchDeletion.h"
#include "support/ChildProcess.h"
#include "support/StatusAssert.h"

namespace kestrel {
namespace {

using testing::DeleteBatch;
using testing::DeleteNumbered;
using testing::ReadBytes;
using testing::WriteBytes;

constexpr uint32_t kMessages = 10;

std::string SubjectOf(uint32_t n) {
    return "message " + std::to_string(n);
}

std::string TextOf(uint32_t n) {
    return "text of message " + std::to_string(n) + "\r";
}

void MakeBase(const std::string& base) {
    SquishArea a;
    a.SetAreaPath(base);
    ASSERT_OK(a.CreateArea(0, 0));
    ASSERT_OK(a.OpenArea());
    for (uint32_t n = 1; n <= kMessages; ++n) {
        a.NewMsg();
        a.SetFrom("Sysop");
        a.SetTo("All");
        a.SetSubject(SubjectOf(n));
        a.PutString(TextOf(n));
        ASSERT_EQ(a.WriteMsg(), 0);
    }
}

class SquishDeletionBatchTest : public testing::SquishBaseTest {
  protected:
    // The next writer: it may lock the base, finds each message whole,
    // those not in mayGo once, those in mayGo at most once, none of gone;
    // and once it has posted and deleted, the base agrees with itself and
    // reads clean to the peer.
    void ExpectPutRight(const std::string& base, const std::set<uint32_t>& mayGo,
                        const std::set<uint32_t>& gone, const std::string& what) {
        SquishArea a;
        a.SetAreaPath(base);
        ASSERT_OK(a.OpenArea()) << what << ": " << a.LastStatus().ToString();
        ASSERT_TRUE(a.LockArea()) << what << ": " << a.LastStatus().ToString();
        std::map<std::string, int> held;
        for (a.SeekFirst(1); a.SeekFound(); a.SeekNext()) {
            MsgRecord r;
            ASSERT_TRUE(a.ReadRecord(r).ok()) << what << ": message " << a.GetMsgNum();
            EXPECT_EQ(r.subject, SubjectOf(a.GetMsgNum())) << what;
            EXPECT_EQ(r.text, TextOf(a.GetMsgNum())) << what;
            ++held[r.subject];
        }
        for (uint32_t n = 1; n <= kMessages; ++n) {
            const int times = held[SubjectOf(n)];
            if (gone.count(n) != 0) {
                EXPECT_EQ(times, 0) << what << ": " << n;
            } else if (mayGo.count(n) != 0) {
                EXPECT_LE(times, 1) << what << ": " << n;
            } else {
                EXPECT_EQ(times, 1) << what << ": " << n;
            }
        }
        a.NewMsg();
        a.SetTo("All");
        a.PutString("after\r");
        ASSERT_EQ(a.WriteMsg(), 0) << what << ": " << a.LastStatus().ToString();
        a.SeekFirst(1);
        a.ReadHeader();
        ASSERT_OK(a.DeleteMsg()) << what << ": " << a.LastStatus().ToString();
        ASSERT_TRUE(a.Commit().ok()) << what;
        const uint32_t count = a.CountMsgs();
        ASSERT_TRUE(a.UnlockArea()) << what;
        testing::ExpectBaseHolds(base, count, what);
    }
};

struct Batch {
    const char* what;
    std::vector<uint32_t> numbers;  // deleted in this order
};

const Batch kBatches[] = {
    {"from the front, as a move takes them", {1, 2, 3, 4, 5, 6}},
    {"here and there", {2, 3, 5, 8, 10}},
    {"the last ones", {10, 8, 9}},
    {"all of them", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
};

TEST_F(SquishDeletionBatchTest, AnIndexTransferCutAtAnyByteIsPutRight) {
    int batch = 0;
    for (const Batch& b : kBatches) {
        // The files before the batch's index transfer and after it: the first
        // deletion is written at once, the others at the Commit.
        const std::string made = dir / ("made" + std::to_string(++batch));
        MakeBase(made);
        std::vector<uint8_t> before, sqd, after;
        {
            SquishArea a;
            a.SetAreaPath(made);
            ASSERT_OK(a.OpenArea());
            ASSERT_TRUE(a.LockArea());
            ASSERT_TRUE(DeleteNumbered(a, b.numbers.front())) << b.what;
            before = ReadBytes(made + ".sqi");
            for (std::size_t i = 1; i < b.numbers.size(); ++i)
                ASSERT_TRUE(DeleteNumbered(a, b.numbers[i])) << b.what;
            ASSERT_TRUE(a.Commit().ok());
            sqd = ReadBytes(made + ".sqd");
            after = ReadBytes(made + ".sqi");
            ASSERT_TRUE(a.UnlockArea());
        }
        ASSERT_EQ(after.size(), (kMessages - b.numbers.size()) * 12) << b.what;
        const std::set<uint32_t> gone{b.numbers.front()};
        const std::set<uint32_t> mayGo(b.numbers.begin() + 1, b.numbers.end());
        // Cut after byte k of the new index: the old one behind it, not yet
        // cut to the new length.
        for (std::size_t k = 0; k <= after.size(); ++k) {
            const std::string what = std::string(b.what) + ", cut after byte " + std::to_string(k);
            std::vector<uint8_t> sqi(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(k));
            sqi.insert(sqi.end(), before.begin() + static_cast<std::ptrdiff_t>(k), before.end());
            const std::string base =
                dir / ("cut" + std::to_string(batch) + "-" + std::to_string(k));
            WriteBytes(base + ".sqd", sqd);
            WriteBytes(base + ".sqi", sqi);
            WriteBytes(base + ".sql", std::string());
            ExpectPutRight(base, mayGo, gone, what);
        }
        ExpectPutRight(made, {}, std::set<uint32_t>(b.numbers.begin(), b.numbers.end()),
                       std::string(b.what) + ", whole");
    }
}

TEST_F(SquishDeletionBatchTest, ABatchChangesNothingButFrameHeadersAndWritesThemAStretchAtATime) {
    // More small frames than one stretch takes, and one large text between
    // them that the stretches go around.
    constexpr uint32_t kMany = 1200;
    constexpr uint32_t kLarge = 600;
    const std::string base = Base();
    {
        SquishArea a;
        a.SetAreaPath(base);
        ASSERT_OK(a.CreateArea(0, 0));
        ASSERT_OK(a.OpenArea());
        ASSERT_TRUE(a.LockArea());
        for (uint32_t n = 1; n <= kMany; ++n) {
            a.NewMsg();
            a.SetTo("All");
            a.SetSubject(SubjectOf(n));
            a.PutString(n == kLarge ? std::string(40000, 'x') + "\r" : TextOf(n));
            ASSERT_EQ(a.WriteMsg(), 0);
        }
        ASSERT_TRUE(a.UnlockArea());
    }
    const std::vector<uint8_t> before = ReadBytes(Sqd());
    auto kept = [](uint32_t n) { return n % 7 == 0; };
    SquishArea a;
    a.SetAreaPath(base);
    ASSERT_OK(a.OpenArea());
    ASSERT_TRUE(a.LockArea());
    for (uint32_t n = 1; n <= kMany; ++n) {
        if (!kept(n)) {
            ASSERT_TRUE(DeleteNumbered(a, n)) << n;
        }
    }
    fault::ResetCounts();
    ASSERT_OK(a.Commit());
    // The header, a few stretches of frames, the index and its length.
    EXPECT_LT(fault::Count(fault::Op::kWrite), 12u);
    ASSERT_TRUE(a.UnlockArea());

    const std::vector<uint8_t> after = ReadBytes(Sqd());
    ASSERT_EQ(after.size(), before.size());
    std::vector<bool> header(before.size(), false);
    for (uint32_t at = 256; at + 28 <= before.size();
         at += 28 + testing::FrameAt(before, at).frameLength)
        std::fill(header.begin() + at, header.begin() + at + 28, true);
    for (std::size_t i = 256; i < before.size(); ++i) {
        if (!header[i]) {
            ASSERT_EQ(after[i], before[i]) << "byte " << i;
        }
    }
    testing::ExpectBaseAgrees(after, ReadBytes(Sqi()), "after the batch");
    uint32_t count = 0;
    for (a.SeekFirst(1); a.SeekFound(); a.SeekNext(), ++count) {
        MsgRecord r;
        ASSERT_OK(a.ReadRecord(r));
        EXPECT_TRUE(kept(a.GetMsgNum())) << a.GetMsgNum();
        EXPECT_EQ(r.text, TextOf(a.GetMsgNum()));
    }
    EXPECT_EQ(count, kMany / 7);
}

TEST_F(SquishDeletionBatchTest, AnyWriteOfABatchFailingOrCutShortLosesNothing) {
    int run = 0;
    for (const Batch& b : kBatches) {
        // How many writes and truncations the batch makes.
        std::map<fault::Op, int> made;
        for (fault::Op op : {fault::Op::kWrite, fault::Op::kTruncate}) {
            const std::string base = dir / "count";
            MakeBase(base);
            made[op] = testing::RunInChild([&] {
                fault::ResetCounts();
                if (DeleteBatch<SquishArea>(base, b.numbers) != 0) return 255;
                return static_cast<int>(fault::Count(op));
            });
            ASSERT_GT(made[op], 0) << b.what;
            ASSERT_LT(made[op], 255) << b.what;
            std::filesystem::remove_all(dir / "count.sqd");
            std::filesystem::remove_all(dir / "count.sqi");
            std::filesystem::remove_all(dir / "count.sql");
        }
        for (const auto& [op, count] : made) {
            for (int n = 1; n <= count; ++n) {
                for (bool shortWrite : {false, true}) {
                    if (shortWrite && op != fault::Op::kWrite) continue;
                    const std::string what = std::string(b.what) + ": " + fault::OpName(op) + " " +
                                             std::to_string(n) + (shortWrite ? " cut short" : "");
                    const std::string base = dir / ("failed" + std::to_string(++run));
                    MakeBase(base);
                    const int code = testing::RunInChild([&] {
                        fault::Install({op, static_cast<uint64_t>(n), ENOSPC, shortWrite});
                        return DeleteBatch<SquishArea>(base, b.numbers);
                    });
                    EXPECT_EQ(code, kFatalIoExitCode) << what;
                    ExpectPutRight(base, std::set<uint32_t>(b.numbers.begin(), b.numbers.end()), {},
                                   what);
                }
            }
        }
    }
}

}  // namespace
}  // namespace kestrel
