// The limits of a batch of a move: however slow the last commit was, a batch
// moves a message, so a move on a slow disk goes on, a message at a time.
// And the deletions that end a batch: an original is deleted only while it is
// the message that was copied, and a *.MSG original is read again only when
// its file may have changed since its copy was read. And the turns in which a
// long move holds the locks: a long release comes by the clock, and after a
// turn that overran.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "app/MoveBatch.h"
#include "formats/msgdir/FidoArea.h"
#include "support/MsgFileBytes.h"
#include "support/StatusAssert.h"
#include "support/TempDir.h"

namespace kestrel {
namespace {

TEST(BatchLimit, ABatchTakesOneMessageHoweverLongFinishingTheLastOneTook) {
    BatchLimit limit;
    limit.Start();
    for (std::size_t i = 0; i < kFirstBatchMessages; ++i) limit.Count();
    EXPECT_TRUE(limit.Reached());
    // Its commit took a minute, far beyond the time a batch may keep the
    // bases locked.
    limit.Finished(std::chrono::minutes(1));

    limit.Start();
    EXPECT_FALSE(limit.Reached());
    limit.Count();
    EXPECT_TRUE(limit.Reached());
}

TEST(BatchLimit, ABatchEndsBeforeItsFinishingWouldRunPastItsTime) {
    using std::chrono::hours;
    using std::chrono::minutes;
    BatchLimit limit;
    limit.Start();
    for (std::size_t i = 0; i < kFirstBatchMessages; ++i) limit.Count();
    limit.Finished(std::chrono::milliseconds(1));
    // Finishing 100 messages took 10 minutes, 6 s each: a batch that must
    // be done within the hour holds 599 at most.
    limit.Start(BatchLimit::Clock::now() + hours(1));
    for (int i = 0; i < 100; ++i) limit.Count();
    limit.Finished(minutes(10));
    limit.Start(BatchLimit::Clock::now() + hours(1));
    for (int i = 0; i < 590; ++i) limit.Count();
    EXPECT_FALSE(limit.Reached());
    for (int i = 590; i < 600; ++i) limit.Count();
    EXPECT_TRUE(limit.Reached());
}

TEST(BatchLimit, ABatchEndsAtItsMostMessagesHoweverMuchTimeIsLeft) {
    BatchLimit limit;
    limit.Start();
    for (std::size_t i = 0; i < kFirstBatchMessages; ++i) limit.Count();
    limit.Finished(std::chrono::microseconds(1));
    limit.Start(BatchLimit::Clock::now() + std::chrono::hours(1));
    for (std::size_t i = 1; i < kBatchMessages; ++i) limit.Count();
    EXPECT_FALSE(limit.Reached());
    limit.Count();
    EXPECT_TRUE(limit.Reached());
}

TEST(LockTurns, ATurnIsCutShortForALongReleaseThatIsDue) {
    const auto nextLong = LockTurns::Clock::now() + kLockedTime / 2;
    LockTurns turns(nextLong);
    turns.Taken();
    EXPECT_EQ(turns.Due(), nextLong);
}

TEST(LockTurns, AnOverdueLongReleaseComesAtTheEndOfTheTurn) {
    LockTurns turns(LockTurns::Clock::now() - std::chrono::milliseconds(1));
    turns.Taken();
    EXPECT_TRUE(turns.Over());
    EXPECT_EQ(turns.Release(), kLongRelease);
}

TEST(LockTurns, ATurnThatOverranIsFollowedByALongRelease) {
    LockTurns turns(LockTurns::Clock::now() + std::chrono::hours(1));
    turns.Taken();
    // A flush slowed down by a busy disk kept the locks past the turn's time.
    std::this_thread::sleep_for(kLockedTime + kOverrun);
    EXPECT_EQ(turns.Release(), kLongRelease);
}

TEST(LockTurns, LocksFreeForLessThanAShortReleaseLeaveTheTurnAsItWas) {
    LockTurns turns(LockTurns::Clock::now() + std::chrono::hours(1));
    turns.Taken();
    const auto due = turns.Due();
    EXPECT_FALSE(turns.WereFree(kShortRelease / 2));
    EXPECT_EQ(turns.Due(), due);
}

TEST(LockTurns, LocksFreeAsLongAsAReleaseStartANewTurn) {
    // The turn is over, and a long release is due: a flush that kept no lock
    // for as long as a long release stands for it.
    LockTurns turns(LockTurns::Clock::now() - std::chrono::milliseconds(1));
    turns.Taken();
    ASSERT_TRUE(turns.Over());
    const auto before = LockTurns::Clock::now();
    EXPECT_TRUE(turns.WereFree(kLongRelease));
    EXPECT_FALSE(turns.Over());
    EXPECT_GE(turns.Due(), before + kLockedTime);
    EXPECT_EQ(turns.Release(), kShortRelease);

    // One as long as a short release starts a turn, and the long release
    // stays due when it was.
    LockTurns due(LockTurns::Clock::now() - std::chrono::milliseconds(1));
    EXPECT_TRUE(due.WereFree(kShortRelease));
    EXPECT_EQ(due.Release(), kLongRelease);
}

// A *.MSG area that counts the reads of each message.
class CountedReads : public FidoArea {
  public:
    bool LockArea() override {
        ++locks;
        return FidoArea::LockArea();
    }
    int locks = 0;
    void ReadHeader() override {
        ++reads[GetMsgNum()];
        FidoArea::ReadHeader();
    }
    std::map<uint32_t, int> reads;
};

std::string SubjectOf(int n) {
    return "Message " + std::to_string(n);
}

void WriteOriginal(const std::string& file, const std::string& subject, const std::string& text) {
    testing::HandMsgFile m;
    m.subject = subject;
    m.text = text;
    testing::WriteBytes(file, m.Bytes());
}

// What another program does to an original: before the move reads it, and
// between its copy and its deletion.
struct Original {
    const char* what;
    std::function<void(const testing::TempDir&, int n)> before;
    std::function<void(const testing::TempDir&, int n)> meanwhile;
    bool readAgain;  // by the deletions
    bool fileStays;  // a file of its number is in the source afterwards
    bool copyStays;  // its copy is in the target afterwards
};

void Nothing(const testing::TempDir&, int) {}

std::string MsgName(int n) {
    return std::to_string(n) + ".msg";
}

// Opens and locks the area in dir, as a move holds its two areas while it
// copies.
void OpenLocked(MsgArea& area, const std::string& dir) {
    area.SetAreaPath(dir);
    ASSERT_OK(area.OpenArea());
    ASSERT_TRUE(area.LockArea());
}

// Copies every message of source into target as the messages of batch.
void CopyEvery(MsgArea& source, MsgArea& target, MoveBatch& batch) {
    for (source.SeekFirst(1); source.SeekFound(); source.SeekNext()) {
        MsgRecord r;
        ASSERT_OK(source.ReadRecord(r));
        ASSERT_OK(target.WriteRecord(r));
        batch.Tried(source.GetMsgNum(), target.GetMsgNum());
    }
}

TEST(MoveBatchDeletions, AnOriginalIsReadAgainOnlyWhenItsFileMayHaveChanged) {
    const std::vector<Original> originals = {
        {"left alone", Nothing, Nothing, false, false, true},
        {"changed in place to the same size", Nothing,
         [](const testing::TempDir& dir, int n) {
             const int fd = ::open((dir / MsgName(n)).c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, "X", 1, 72), 1);  // the subject's first letter
             ::close(fd);
         },
         true, true, false},
        {"given the number of the next one (renumbered)", Nothing,
         [](const testing::TempDir& dir, int n) {
             ASSERT_EQ(std::rename((dir / MsgName(n + 1)).c_str(), (dir / MsgName(n)).c_str()), 0);
         },
         true, true, false},
        // Gone, renamed onto the one before: its message lives on there, and
        // its copy stays too.
        {"renamed onto the one before", Nothing, Nothing, false, false, true},
        {"replaced by another file with the same header", Nothing,
         [](const testing::TempDir& dir, int n) {
             WriteOriginal(dir / "other", SubjectOf(n), "another text");
             ASSERT_EQ(std::rename((dir / "other").c_str(), (dir / MsgName(n)).c_str()), 0);
         },
         true, false, true},
        // A file changed within a tick of the file system's clock of its
        // read would keep its times: one changed too lately is read again.
        {"changed too shortly before it was read",
         [](const testing::TempDir& dir, int n) {
             timespec times[2];
             ::clock_gettime(CLOCK_REALTIME, &times[0]);
             times[0].tv_sec += 5;
             times[1] = times[0];
             ASSERT_EQ(::utimensat(AT_FDCWD, (dir / MsgName(n)).c_str(), times, 0), 0);
         },
         Nothing, true, false, true},
    };
    testing::TempDir from, to;
    const int count = static_cast<int>(originals.size());
    for (int n = 1; n <= count; ++n)
        WriteOriginal(from / MsgName(n), SubjectOf(n), "The text of " + SubjectOf(n) + "\r");
    for (int n = 1; n <= count; ++n) originals[n - 1].before(from, n);
    // Files written clearly before they are read, as a tosser's are.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));

    CountedReads source;
    FidoArea target;
    ASSERT_NO_FATAL_FAILURE(OpenLocked(source, from.path()));
    ASSERT_NO_FATAL_FAILURE(OpenLocked(target, to.path()));
    MoveBatch batch(source, target);
    batch.Start(std::chrono::steady_clock::now() + std::chrono::hours(1));
    ASSERT_NO_FATAL_FAILURE(CopyEvery(source, target, batch));
    for (int n = 1; n <= count; ++n) originals[n - 1].meanwhile(from, n);
    source.reads.clear();
    ASSERT_OK(batch.Finish());

    std::set<std::string> copies;
    FidoArea moved;
    moved.SetAreaPath(to.path());
    ASSERT_OK(moved.OpenArea());
    for (moved.SeekFirst(1); moved.SeekFound(); moved.SeekNext()) {
        moved.ReadHeader();
        copies.insert(moved.GetSubject());
    }
    for (int n = 1; n <= count; ++n) {
        const Original& o = originals[n - 1];
        SCOPED_TRACE(o.what);
        EXPECT_EQ(source.reads[static_cast<uint32_t>(n)], o.readAgain ? 1 : 0);
        EXPECT_EQ(std::filesystem::exists(from / MsgName(n)), o.fileStays);
        EXPECT_EQ(copies.count(SubjectOf(n)), o.copyStays ? 1u : 0u);
    }
}

// Deletions that run past the batch's time (a disk slow to delete) commit
// what they deleted, give the source up for a release of the turns and go on:
// every original goes, every copy stays.
TEST(MoveBatchDeletions, DeletionsPastTheBatchsTimeGiveTheSourceUpAndGoOn) {
    testing::TempDir from, to;
    constexpr int kCount = 3;
    for (int n = 1; n <= kCount; ++n)
        WriteOriginal(from / MsgName(n), SubjectOf(n), "The text of " + SubjectOf(n) + "\r");
    CountedReads source;
    FidoArea target;
    ASSERT_NO_FATAL_FAILURE(OpenLocked(source, from.path()));
    ASSERT_NO_FATAL_FAILURE(OpenLocked(target, to.path()));
    LockTurns turns(LockTurns::Clock::now() + std::chrono::hours(1));
    MoveBatch batch(source, target, turns);
    // Due long ago: every deletion is late.
    batch.Start(std::chrono::steady_clock::now() - std::chrono::hours(1));
    ASSERT_NO_FATAL_FAILURE(CopyEvery(source, target, batch));
    source.locks = 0;
    ASSERT_OK(batch.Finish());

    // Locked for the first deletion, and again after giving way.
    EXPECT_GE(source.locks, 2);
    for (const MoveBatch::Copy& c : batch.Messages()) EXPECT_NE(c.targetNum, 0u);
    for (int n = 1; n <= kCount; ++n) EXPECT_FALSE(std::filesystem::exists(from / MsgName(n)));
    FidoArea moved;
    moved.SetAreaPath(to.path());
    ASSERT_OK(moved.OpenArea());
    int copies = 0;
    for (moved.SeekFirst(1); moved.SeekFound(); moved.SeekNext()) ++copies;
    EXPECT_EQ(copies, kCount);
}

}  // namespace
}  // namespace kestrel
