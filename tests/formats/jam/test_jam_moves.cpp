// A move out of a JAM base, killed with SIGKILL right after each of its
// writes in turn (the real job, in a child process): every message is
// afterwards in the source, in the target or in both, and the source's count
// is right whenever the move emptied it, since no later run writes there.
// The next move then finishes the work and leaves the count right.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/Console.h"
#include "app/RunSequence.h"
#include "app/Settings.h"
#include "area/AreaFactory.h"
#include "formats/jam/JamArea.h"
#include "support/StatusAssert.h"
#include "support/WriteTracer.h"
#include "tests/formats/jam/JamFixture.h"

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
