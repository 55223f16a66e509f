// HudsonArea against other processes: real forked children holding real
// byte-range locks on msginfo.bbs, posting at the same time, and being killed
// in the middle of a job.
//
// A child must not use a base the parent has open at fork time: it would
// inherit the parent's open files, and with them the parent's locks. So the
// parent forks first, or closes its areas before forking.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HudsonTestSupport.h"
#include "common/FileShare.h"
#include "support/LockHolder.h"
#include "support/StatusAssert.h"

namespace kestrel {
namespace {

using namespace hudsontest;

// The bounded wait of the tests that expect another process to keep a lock, kept short.
constexpr uint16_t kShortWait = 3;

// Whether another process can lock the range right now (without waiting).
bool OtherProcessCanLock(const std::string& info, uint32_t offset, uint32_t length) {
    const int code = testing::RunInChild([&] {
        File f;
        // One attempt, one pause.
        if (!OpenExisting(f, info, OpenOptions{kModeReadWriteDenyNone, 1})) return 2;
        return LockRegion(f, offset, length, 1) == 0 ? 0 : 1;
    });
    EXPECT_TRUE(code == 0 || code == 1) << "child failed: " << code;
    return code == 0;
}

class HudsonLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        HudsonArea area;
        ASSERT_OK(OpenBoard(area, 1, dir.path(), kLocalArea, kShortWait));
    }
    std::string Info() const { return dir / "msginfo.bbs"; }

    TempDir dir;
};

// Programs of either reading of the locking rule (offset 406, or 407) and
// programs locking both bytes all keep us out, after the bounded wait.
TEST_F(HudsonLockTest, LockHeldByAnotherProcessMakesLockAreaFail) {
    const std::vector<std::pair<uint32_t, uint32_t>> ranges = {{406, 1}, {407, 1}, {406, 2}};
    for (const auto& range : ranges) {
        // Plain copies: clang 14 cannot capture a structured binding in a lambda.
        const uint32_t offset = range.first, length = range.second;
        testing::LockHolder holder([&] {
            // Kept open in the child for as long as it holds the lock.
            static File f;
            return OpenExisting(f, Info(), OpenOptions{kModeReadWriteDenyNone, kShortWait}) &&
                   LockRegion(f, offset, length, kShortWait) == 0;
        });
        ASSERT_TRUE(holder.Locked()) << offset;
        HudsonArea area;
        ASSERT_OK(OpenBoard(area, 1, dir.path(), kLocalArea, kShortWait));
        const auto headers = ReadBytes(dir / "msghdr.bbs");
        EXPECT_FALSE(area.LockArea()) << offset;
        EXPECT_EQ(WritePost(area, {}), kHudsonLockFailed) << offset;
        EXPECT_EQ(ReadBytes(dir / "msghdr.bbs"), headers);
        EXPECT_EQ(area.DeleteMsg().code(), ErrorCode::kLocked);
        holder.Release();
        EXPECT_TRUE(area.LockArea()) << offset;
        EXPECT_EQ(WritePost(area, {}), 0);
        EXPECT_TRUE(area.UnlockArea());
        EXPECT_OK(area.CloseArea());
    }
}

TEST_F(HudsonLockTest, OurLockKeepsOutProgramsOfEitherReading) {
    HudsonArea area;
    ASSERT_OK(OpenBoard(area, 1, dir.path(), kLocalArea, kShortWait));
    ASSERT_TRUE(area.LockArea());
    EXPECT_FALSE(OtherProcessCanLock(Info(), 406, 1));
    EXPECT_FALSE(OtherProcessCanLock(Info(), 407, 1));
    EXPECT_TRUE(OtherProcessCanLock(Info(), 408, 1));
    ASSERT_TRUE(area.UnlockArea());
    EXPECT_TRUE(OtherProcessCanLock(Info(), 406, 1));
    EXPECT_TRUE(OtherProcessCanLock(Info(), 407, 1));
}

TEST_F(HudsonLockTest, WritingAndDeletingKeepTheCallersLock) {
    HudsonArea area;
    ASSERT_OK(OpenBoard(area, 1, dir.path(), kLocalArea, kShortWait));
    ASSERT_TRUE(area.LockArea());
    ASSERT_EQ(WritePost(area, {}), 0);
    ASSERT_OK(area.DeleteMsg());
    EXPECT_FALSE(OtherProcessCanLock(Info(), 406, 2));
    ASSERT_TRUE(area.UnlockArea());
    EXPECT_TRUE(OtherProcessCanLock(Info(), 406, 2));
}

TEST_F(HudsonLockTest, SecondObjectOfThisProcessNestsAndOuterUnlockReleases) {
    HudsonArea a, b;
    ASSERT_OK(OpenBoard(a, 1, dir.path(), kLocalArea, kShortWait));
    ASSERT_OK(OpenBoard(b, 7, dir.path(), kLocalArea, kShortWait));
    ASSERT_TRUE(a.LockArea());
    ASSERT_TRUE(b.LockArea());
    ASSERT_TRUE(a.UnlockArea());
    EXPECT_FALSE(OtherProcessCanLock(Info(), 406, 2));  // b still holds it
    ASSERT_TRUE(b.UnlockArea());
    EXPECT_TRUE(OtherProcessCanLock(Info(), 406, 2));
}

// Record counts that disagree for a moment (another program creating or
// rewriting the base) are no damage once they settle within the wait.
TEST(HudsonBusyBase, RecordCountsThatSettleDuringTheWaitAreNoDamage) {
    TempDir dir;
    {
        HudsonArea area;
        ASSERT_OK(OpenBoard(area, 1, dir.path()));
        ASSERT_EQ(WritePost(area, {}), 0);
        ASSERT_EQ(WritePost(area, {}), 0);
    }
    const auto idx = ReadBytes(dir / "msgidx.bbs");
    WriteBytes(dir / "msgidx.bbs", std::vector<uint8_t>());
    testing::Child kid([&] {
        ::usleep(200 * 1000);
        WriteBytes(dir / "msgidx.bbs", idx);
    });
    HudsonArea area;
    EXPECT_OK(OpenBoard(area, 1, dir.path()));
    kid.Wait();
    EXPECT_EQ(VisitNumbers(area), (std::vector<uint32_t>{1, 2}));
}

// Counts the live entries of the index per board and checks that numbers
// ascend in file order.
struct IndexSummary {
    std::vector<uint16_t> perBoard = std::vector<uint16_t>(201, 0);
    std::vector<uint16_t> numbers;
    bool ascending = true;
};

IndexSummary SummariseIndex(const std::string& dir) {
    IndexSummary s;
    const auto idx = ReadBytes(dir + "/msgidx.bbs");
    for (std::size_t at = 0; at + 3 <= idx.size(); at += 3) {
        const uint16_t num = Word(idx, at);
        if (num == 0xFFFF) continue;
        if (!s.numbers.empty() && num <= s.numbers.back()) s.ascending = false;
        s.numbers.push_back(num);
        if (idx[at + 2] >= 1 && idx[at + 2] <= 200) ++s.perBoard[idx[at + 2]];
    }
    return s;
}

TEST(HudsonConcurrency, TwoProcessesPostIntoTwoBoardsOfOneBase) {
    TempDir dir;
    {
        HudsonArea area;
        ASSERT_OK(OpenBoard(area, 1, dir.path()));
    }
    constexpr int kPerChild = 200;
    auto poster = [&](int board) {
        return [&dir, board] {
            HudsonArea area;
            // A generous bound: the other child holds the lock only briefly.
            if (!OpenBoard(area, board, dir.path(), kEchomailArea, 400).ok()) return 10;
            for (int i = 0; i < kPerChild; ++i) {
                Post p;
                p.text = "board " + std::to_string(board) + " message " + std::to_string(i) + "\r" +
                         std::string(static_cast<std::size_t>(i * 7), 'x') + "\r";
                // Half under the caller's lock, half under the one WriteMsg takes.
                const bool own = i % 2 == 0;
                if (own && !area.LockArea()) return 11;
                if (WritePost(area, p) != 0) return 12;
                if (own && !area.UnlockArea()) return 13;
            }
            return 0;
        };
    };
    testing::Child kids[2] = {testing::Child(poster(1)), testing::Child(poster(2))};
    for (testing::Child& kid : kids) EXPECT_EQ(kid.Wait(), 0);

    const IndexSummary s = SummariseIndex(dir.path());
    EXPECT_TRUE(s.ascending);
    ASSERT_EQ(s.numbers.size(), 2u * kPerChild);
    EXPECT_EQ(s.numbers.front(), 1);
    EXPECT_EQ(s.numbers.back(), 2 * kPerChild);
    const auto info = ReadBytes(dir / "msginfo.bbs");
    EXPECT_EQ(Word(info, 2), 2 * kPerChild);  // HighMsg
    EXPECT_EQ(Word(info, 4), 2 * kPerChild);  // TotalMsgs
    EXPECT_EQ(Word(info, 6), s.perBoard[1]);
    EXPECT_EQ(Word(info, 8), s.perBoard[2]);
    EXPECT_EQ(s.perBoard[1], kPerChild);
    EXPECT_EQ(ReadBytes(dir / "echomail.bbs").size(), 2u * 2 * kPerChild);

    for (int board : {1, 2}) {
        HudsonArea area;
        ASSERT_OK(OpenBoard(area, board, dir.path()));
        int i = 0;
        for (area.SeekFirst(1); area.SeekFound(); area.SeekNext(), ++i) {
            area.ReadHeader();
            ASSERT_TRUE(area.IsReadComplete());
            EXPECT_EQ(ReadAllText(area),
                      "board " + std::to_string(board) + " message " + std::to_string(i) + "\r" +
                          std::string(static_cast<std::size_t>(i * 7), 'x') + "\r");
        }
        EXPECT_EQ(i, kPerChild);
    }
}

// Programs that find no base at the same moment all create it: none may empty
// files another one has already written a message into.
TEST(HudsonConcurrency, ProcessesCreatingOneBaseAtOnceLoseNoMessage) {
    constexpr int kKids = 6;
    for (int run = 0; run < 5; ++run) {
        TempDir dir;
        testing::Pipe go;
        std::vector<testing::Child> kids;
        kids.reserve(kKids);
        for (int k = 0; k < kKids; ++k) {
            kids.emplace_back([&, k] {
                go.CloseWrite();
                // Released when the pipe closes.
                if (!go.Receive().empty()) return 9;
                HudsonArea area;
                if (!OpenBoard(area, k + 1, dir.path(), kLocalArea, 400).ok()) return 10;
                Post p;
                p.text = "child " + std::to_string(k) + "\r";
                return WritePost(area, p) == 0 ? 0 : 11;
            });
        }
        go.CloseRead();
        go.CloseWrite();
        for (testing::Child& kid : kids) EXPECT_EQ(kid.Wait(), 0) << "run " << run;
        const IndexSummary s = SummariseIndex(dir.path());
        EXPECT_EQ(s.numbers.size(), static_cast<std::size_t>(kKids)) << "run " << run;
        const auto info = ReadBytes(dir / "msginfo.bbs");
        EXPECT_EQ(Word(info, 2), kKids) << "run " << run;  // HighMsg
        EXPECT_EQ(Word(info, 4), kKids) << "run " << run;  // TotalMsgs
        for (int k = 0; k < kKids; ++k) {
            HudsonArea area;
            ASSERT_OK(OpenBoard(area, k + 1, dir.path()));
            area.SeekFirst(1);
            ASSERT_TRUE(area.SeekFound()) << "child " << k << ", run " << run;
            area.ReadHeader();
            EXPECT_EQ(ReadAllText(area), "child " + std::to_string(k) + "\r");
        }
    }
}

// A job that holds the lock for its whole run and is killed anywhere: the base
// still opens, and the next writer makes the counters cover every number the
// index gives out before it writes, so that it does not hand out a number
// twice. Opening alone, which only reads, changes nothing.
TEST(HudsonCrash, KilledWriterLeavesCountersTheNextWriterMakesRight) {
    std::mt19937 rng(12345);
    for (int run = 0; run < 6; ++run) {
        TempDir dir;
        {
            HudsonArea area;
            ASSERT_OK(OpenBoard(area, 1, dir.path()));
        }
        testing::Child kid([&] {
            HudsonArea area;
            if (!OpenBoard(area, 1, dir.path()).ok() || !area.LockArea()) return 1;
            for (int i = 0;; ++i) {
                Post p;
                p.text = std::string(static_cast<std::size_t>(i % 700), 'k') + "\r";
                if (WritePost(area, p) != 0) return 2;
            }
        });
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 150)(rng)));
        kid.Kill();

        const std::vector<uint8_t> info = ReadBytes(dir.path() + "/msginfo.bbs");
        HudsonArea area;
        ASSERT_OK(OpenBoard(area, 1, dir.path()));
        const IndexSummary s = SummariseIndex(dir.path());
        EXPECT_TRUE(s.ascending);
        ASSERT_FALSE(s.numbers.empty());
        EXPECT_EQ(ReadBytes(dir.path() + "/msginfo.bbs"), info);
        // The lock died with the child, and the next message gets a new number.
        ASSERT_EQ(WritePost(area, {}), 0);
        EXPECT_EQ(area.GetMsgNum(), s.numbers.back() + 1u);
        EXPECT_EQ(area.HighestNum(), s.numbers.back() + 1u);
        EXPECT_EQ(area.CountMsgs(), s.perBoard[1] + 1);
        const std::vector<uint8_t> after = ReadBytes(dir.path() + "/msginfo.bbs");
        EXPECT_EQ(Word(after, 2), s.numbers.back() + 1u);  // HighMsg
        EXPECT_EQ(Word(after, 4), s.numbers.size() + 1);   // TotalMsgs
        EXPECT_EQ(Word(after, 6), s.perBoard[1] + 1);      // ActiveMsgs[1]
        uint32_t visited = 0;
        for (area.SeekFirst(1); area.SeekFound(); area.SeekNext()) ++visited;
        EXPECT_EQ(visited, s.numbers.size() + 1);
    }
}

}  // namespace
}  // namespace kestrel
