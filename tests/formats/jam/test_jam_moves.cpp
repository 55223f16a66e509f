// A move out of a JAM base, killed with SIGKILL right after each of its
// writes in turn (the real job, in a child process): every message is
// afterwards in the source, in the target or in both, and the source's count
// is right whenever the move emptied it, since no later run writes there.
// The next move then finishes the work and leaves the count right.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/Console.h"
#include "app/MoveBatch.h"
#include "app/RunSequence.h"
#include "app/Settings.h"
#include "area/AreaFactory.h"
#include "formats/jam/JamArea.h"
#include "formats/msgdir/FidoArea.h"
#include "support/MovedSubjects.h"
#include "support/StatusAssert.h"
#include "support/WriteTracer.h"
#include "tests/formats/jam/JamFixture.h"

using kestrel::testing::BatchSubject;
using kestrel::testing::CountSubjects;
using kestrel::testing::ExpectEachInOnePlace;

namespace kestrel {
namespace {

using testing::Long;
using testing::ReadBytes;

constexpr int kMessages = 12;
constexpr std::size_t kActiveAt = 12;  // ActiveMsgs in the fixed header

std::string SubjectOf(int n) {
    return "moved " + std::to_string(n);
}

class JamMoveKilledTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = dir.path();
        source = "J" + root + "/src/base";
        target = "F" + root + "/dst";
        testing::WriteBytes(root + "/MsgCvt.Cfg", "CVT " + source + " " + target + "\n");
        testing::WriteBytes(root + "/Areas.Bbs", "");
    }

    void MakeSource() {
        std::filesystem::remove_all(root + "/src");
        std::filesystem::remove_all(root + "/dst");
        JamArea a;
        a.SetAreaPath(root + "/src/base");
        ASSERT_OK(a.CreateArea(0, 0));
        ASSERT_OK(a.OpenArea());
        for (int n = 1; n <= kMessages; ++n) {
            a.NewMsg();
            a.SetFrom("Sysop");
            a.SetTo("All");
            a.SetSubject(SubjectOf(n));
            a.PutKludge("\x01MSGID: 2:5/7 " + std::to_string(1000 + n));
            a.PutString("text of message " + std::to_string(n) + "\r");
            ASSERT_EQ(a.WriteMsg(), 0);
        }
    }

    int Move() const {
        Settings s;
        s.ProgramDir = root + "/";
        s.SysopName = "Test Sysop";
        s.AreasBbsPath = root + "/Areas.Bbs";
        s.NetmailAreaId = "F" + root + "/netmail";
        s.PersonalAreaId = "J" + root + "/personal";
        DeriveSysopNames(s);
        SetAreasBbsPath(s.AreasBbsPath);
        ConsoleBuffer console;
        return ConvertAreas(s, console).ok() ? 0 : 1;
    }

    // How often each subject is in the area id (none when it is missing).
    static std::map<std::string, int> Held(const std::string& id) {
        std::map<std::string, int> held;
        AreaPtr area;
        if (!OpenArea(id, AreaAccess::kForReading, area).ok()) return held;
        for (area->SeekFirst(1); area->SeekFound(); area->SeekNext()) {
            MsgRecord r;
            if (area->ReadRecord(r).ok()) ++held[r.subject];
        }
        return held;
    }

    uint32_t SourceCount() { return Long(ReadBytes(root + "/src/base.jhr"), kActiveAt); }

    testing::TempDir dir;
    std::string root, source, target;
};

TEST_F(JamMoveKilledTest,
       AMoveKilledAfterAnyWriteLosesNothingAndLeavesAnEmptiedSourceCountedRight) {
    MakeSource();
    const testing::TracedRun whole = testing::RunKilledAfterWrite([&] { return Move(); }, 0, -1);
    if (!whole.traced) GTEST_SKIP() << "the system cannot follow a child's system calls";
    ASSERT_EQ(whole.exitCode, 0);
    ASSERT_TRUE(Held(source).empty());
    ASSERT_EQ(Held(target).size(), static_cast<std::size_t>(kMessages));
    ASSERT_GT(whole.writes, kMessages);

    // A move splits its batches by time, so the writes of a run are not
    // always as many: the kills go on until a run ends before its kill.
    for (int k = 1;; ++k) {
        const std::string what = "killed after write " + std::to_string(k);
        MakeSource();
        const testing::TracedRun run = testing::RunKilledAfterWrite([&] { return Move(); }, k, -1);
        if (!run.killed) {
            EXPECT_EQ(run.exitCode, 0) << what;
            EXPECT_GE(k, whole.writes / 2) << what;
            EXPECT_TRUE(Held(source).empty()) << what;
            EXPECT_EQ(Held(target).size(), static_cast<std::size_t>(kMessages)) << what;
            EXPECT_EQ(SourceCount(), 0u) << what;
            break;
        }
        std::map<std::string, int> left = Held(source), there = Held(target);
        int inSource = 0;
        for (int n = 1; n <= kMessages; ++n) {
            EXPECT_LE(left[SubjectOf(n)], 1) << what << ": " << n;
            EXPECT_LE(there[SubjectOf(n)], 1) << what << ": " << n;
            EXPECT_GE(left[SubjectOf(n)] + there[SubjectOf(n)], 1) << what << ": " << n << " lost";
            inSource += left[SubjectOf(n)];
        }
        if (inSource == 0) {
            EXPECT_EQ(SourceCount(), 0u) << what;
        }

        // The next move finishes: all in the target, a duplicate at most,
        // and the source empty and counted so.
        ASSERT_EQ(Move(), 0) << what;
        left = Held(source);
        there = Held(target);
        EXPECT_TRUE(left.empty()) << what;
        for (int n = 1; n <= kMessages; ++n) {
            EXPECT_GE(there[SubjectOf(n)], 1) << what << ": " << n;
            EXPECT_LE(there[SubjectOf(n)], 2) << what << ": " << n;
        }
        EXPECT_EQ(SourceCount(), 0u) << what;
    }
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

using testing::Long;
using testing::ReadBytes;

// A JAM source that counts, by message number, the reads of a move's
// deletions.
class CountedJamReads : public JamArea {
  public:
    void ReadHeader() override {
        ++reads[SavePosition()];
        JamArea::ReadHeader();
    }
    std::map<uint32_t, int> reads;
};

// A *.MSG target whose commit lets another program work on the source,
// which the move has given up meanwhile: while the commit flushes, with no
// base locked.
class CommitWithMeanwhile : public FidoArea {
  public:
    Status FlushCommit() override {
        if (meanwhile) meanwhile();
        meanwhile = nullptr;
        return FidoArea::FlushCommit();
    }
    std::function<void()> meanwhile;
};

// What another program does to the source between the copies and the
// deletions of a move's batch, and which originals the deletions read again.
struct SourceChange {
    const char* what;
    std::function<void(const std::string& base)> change;
    std::set<uint32_t> readAgain;
    std::set<int> kept;  // originals left in the source, their copies undone
    int othersLeft;      // messages of the other program left in the source
};

constexpr int kBatch = 4;

void WriteBatchMessage(JamArea& a, const std::string& subject) {
    a.NewMsg();
    a.SetFrom("Sysop");
    a.SetTo("All");
    a.SetSubject(subject);
    a.PutString("text of " + subject + "\r");
    ASSERT_EQ(a.WriteMsg(), 0);
}

// The .jhr offset of message n's header, from its index record.
uint32_t HeaderOffsetOf(const std::string& base, int n) {
    return Long(ReadBytes(base + ".jdx"), static_cast<std::size_t>(n - 1) * 8 + 4);
}

void PatchFile(const std::string& file, std::size_t at, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> all = ReadBytes(file);
    ASSERT_LE(at + bytes.size(), all.size());
    std::copy(bytes.begin(), bytes.end(), all.begin() + static_cast<std::ptrdiff_t>(at));
    testing::WriteBytes(file, all);
}

void CountChange(const std::string& base) {
    const uint32_t counter = Long(ReadBytes(base + ".jhr"), 8) + 1;
    PatchFile(
        base + ".jhr", 8,
        {uint8_t(counter), uint8_t(counter >> 8), uint8_t(counter >> 16), uint8_t(counter >> 24)});
}

TEST(JamMoveBatch, AnOriginalIsReadAgainOnlyWhenAnotherProgramMayHaveChangedIt) {
    const std::vector<SourceChange> changes = {
        {"left alone", [](const std::string&) {}, {}, {}, 0},
        {"a message appended",
         [](const std::string& base) {
             JamArea other;
             other.SetAreaPath(base);
             ASSERT_OK(other.OpenArea());
             WriteBatchMessage(other, "appended meanwhile");
         },
         {1, 2, 3, 4},
         {},
         1},
        {"a message deleted",
         [](const std::string& base) {
             JamArea other;
             other.SetAreaPath(base);
             ASSERT_OK(other.OpenArea());
             other.SeekFirst(2);
             other.ReadHeader();
             ASSERT_OK(other.DeleteMsg());
         },
         {1, 3, 4},
         {},
         0},
        // The subject's bytes changed where they stand, the change counted.
        {"a subject changed in place",
         [](const std::string& base) {
             std::vector<uint8_t> jhr = ReadBytes(base + ".jhr");
             const std::string old = BatchSubject(3);
             auto at = std::search(jhr.begin(), jhr.end(), old.begin(), old.end());
             ASSERT_NE(at, jhr.end());
             *at = 'B';
             testing::WriteBytes(base + ".jhr", jhr);
             CountChange(base);
         },
         {1, 2, 3, 4},
         {3},
         0},
        // A reader marking a message read, without counting the change.
        {"an attribute set in place, not counted",
         [](const std::string& base) {
             const std::size_t at = HeaderOffsetOf(base, 2) + 52;
             const uint32_t attr = Long(ReadBytes(base + ".jhr"), at) | 0x8u;
             PatchFile(
                 base + ".jhr", at,
                 {uint8_t(attr), uint8_t(attr >> 8), uint8_t(attr >> 16), uint8_t(attr >> 24)});
         },
         {2},
         {},
         0},
    };
    for (const SourceChange& c : changes) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        const std::string base = dir.path() + "/src/base";
        {
            JamArea make;
            make.SetAreaPath(base);
            ASSERT_OK(make.CreateArea(0, 0));
            ASSERT_OK(make.OpenArea());
            for (int n = 1; n <= kBatch; ++n)
                ASSERT_NO_FATAL_FAILURE(WriteBatchMessage(make, BatchSubject(n)));
        }
        CountedJamReads source;
        CommitWithMeanwhile target;
        source.SetAreaPath(base);
        ASSERT_OK(source.OpenArea());
        ASSERT_TRUE(source.LockArea());
        target.SetAreaPath(dir.path() + "/dst");
        ASSERT_OK(target.CreateArea(0, 0));
        ASSERT_OK(target.OpenArea());
        ASSERT_TRUE(target.LockArea());
        MoveBatch batch(source, target);
        batch.Start(std::chrono::steady_clock::now() + std::chrono::hours(1));
        for (source.SeekFirst(1); source.SeekFound(); source.SeekNext()) {
            MsgRecord r;
            ASSERT_OK(source.ReadRecord(r));
            ASSERT_OK(target.WriteRecord(r));
            batch.Tried(source.GetMsgNum(), target.GetMsgNum());
        }
        target.meanwhile = [&] { c.change(base); };
        source.reads.clear();
        ASSERT_OK(batch.Finish());
        ASSERT_OK(source.CloseArea());
        ASSERT_OK(target.CloseArea());

        std::set<uint32_t> read;
        for (const auto& [num, times] : source.reads)
            if (times > 0) read.insert(num);
        EXPECT_EQ(read, c.readAgain);
        // Every message in one place; the subject changed meanwhile is the
        // one kept, under its new name.
        std::map<std::string, int> left, copied;
        ASSERT_NO_FATAL_FAILURE(CountSubjects("J" + base, left));
        ASSERT_NO_FATAL_FAILURE(CountSubjects("F" + dir.path() + "/dst", copied));
        int others = 0;
        for (const auto& [subject, n] : left)
            if (subject == "appended meanwhile") others += n;
        EXPECT_EQ(others, c.othersLeft);
        ExpectEachInOnePlace(kBatch, c.kept, left, copied);
    }
}

}  // namespace
}  // namespace kestrel
