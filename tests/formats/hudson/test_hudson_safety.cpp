// HudsonArea when things go wrong: record files that disagree, counters left
// wrong by a writer that was killed, a kill after Commit, and a base that may
// only be read.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/LockHolder.h"
#include "support/ReadOnlyTree.h"
#include "tests/formats/hudson/HudsonTestSupport.h"

namespace kestrel {
namespace {

using namespace hudsontest;

constexpr int kBoard = 7;

class HudsonSafetyTest : public ::testing::Test {
  protected:
    // n messages on kBoard, "text i" each.
    void WriteBase(int n) {
        HudsonArea area;
        ASSERT_EQ(OpenBoard(area, kBoard, dir.path()), 0);
        for (int i = 1; i <= n; ++i) {
            Post p;
            p.text = "text " + std::to_string(i) + "\r";
            ASSERT_EQ(WritePost(area, p), 0);
        }
    }

    void Shorten(const std::string& name, std::size_t by) {
        std::filesystem::resize_file(dir / name, std::filesystem::file_size(dir / name) - by);
    }

    void SetCounters(uint16_t high, uint16_t total, uint16_t active) {
        WriteBytes(dir / "msginfo.bbs", InfoBytes(1, high, total, {{kBoard, active}}));
    }

    std::vector<uint8_t> Info() { return ReadBytes(dir / "msginfo.bbs"); }

    TempDir dir;
};

TEST_F(HudsonSafetyTest, ACountedMessageWhoseRecordsAreNotWholeIsDamage) {
    // Each file one record short of the others, while msginfo.bbs counts the
    // message: a post would write its records over message 5's.
    const struct {
        const char* file;
        std::size_t record;
    } cases[] = {{"msgidx.bbs", 3}, {"msgtoidx.bbs", 36}, {"msghdr.bbs", 187}};
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directory(dir.path());
        WriteBase(5);
        Shorten(c.file, c.record);
        const auto files = testing::SnapshotTree(dir.path());
        HudsonArea area;
        EXPECT_EQ(OpenBoard(area, kBoard, dir.path(), kLocalArea, 2), kHudsonDamaged) << c.file;
        EXPECT_TRUE(area.LastStatus().Is(ErrorCode::kDamaged)) << c.file;
        EXPECT_NE(area.LastStatus().file().find("msgidx.bbs"), std::string::npos) << c.file;
        EXPECT_NE(area.LastStatus().detail().find("message 5"), std::string::npos)
            << area.LastStatus().ToString();
        EXPECT_NE(WritePost(area, {}), 0) << c.file;
        HudsonArea reader;
        reader.SetReadOnly(true);
        EXPECT_EQ(OpenBoard(reader, kBoard, dir.path()), kHudsonDamaged) << c.file;
        EXPECT_EQ(testing::SnapshotTree(dir.path()), files) << c.file;
    }
}

TEST_F(HudsonSafetyTest, ATextFileCutShortTakesNoMessage) {
    WriteBase(3);
    Post longer;
    longer.text = std::string(700, 'l') + "\r";  // three blocks
    {
        HudsonArea area;
        ASSERT_EQ(OpenBoard(area, kBoard, dir.path()), 0);
        ASSERT_EQ(WritePost(area, longer), 0);
    }
    Shorten("msgtxt.bbs", 256);
    const auto files = testing::SnapshotTree(dir.path());
    HudsonArea area;
    ASSERT_EQ(OpenBoard(area, kBoard, dir.path()), 0);
    // The sound messages read whole, the cut one does not.
    area.SeekFirst(1);
    area.ReadHeader();
    EXPECT_TRUE(area.IsReadComplete());
    area.SeekFirst(4);
    area.ReadHeader();
    EXPECT_FALSE(area.IsReadComplete());
    EXPECT_NE(WritePost(area, {}), 0);
    EXPECT_TRUE(area.LastStatus().Is(ErrorCode::kDamaged));
    EXPECT_NE(area.LastStatus().file().find("msgtxt.bbs"), std::string::npos);
    EXPECT_NE(area.LastStatus().detail().find("message 4"), std::string::npos)
        << area.LastStatus().ToString();
    EXPECT_EQ(testing::SnapshotTree(dir.path()), files);
}

TEST_F(HudsonSafetyTest, AnAppendCutShortIsNoDamageAndItsSlotIsTakenAgain) {
    WriteBase(4);
    // The fifth message got its header and name written, then its writer
    // died: no index entry, not counted.
    HandHeader h;
    h.num = 5;
    h.board = kBoard;
    h.start = 4;
    auto hdr = ReadBytes(dir / "msghdr.bbs");
    Append(hdr, h.Bytes());
    WriteBytes(dir / "msghdr.bbs", hdr);
    auto names = ReadBytes(dir / "msgtoidx.bbs");
    Append(names, ToBytes("Sysop"));
    WriteBytes(dir / "msgtoidx.bbs", names);

    HudsonArea area;
    ASSERT_EQ(OpenBoard(area, kBoard, dir.path()), 0);
    EXPECT_EQ(VisitNumbers(area), (std::vector<uint32_t>{1, 2, 3, 4}));
    ASSERT_EQ(WritePost(area, {}), 0);
    EXPECT_EQ(area.GetMsgNum(), 5u);
    EXPECT_EQ(VisitNumbers(area), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(ReadBytes(dir / "msghdr.bbs").size(), 5u * 187);
    const auto info = Info();
    EXPECT_EQ(Word(info, 2), 5u);
    EXPECT_EQ(Word(info, 4), 5u);
    EXPECT_EQ(Word(info, 4 + 2 * kBoard), 5u);
}

TEST_F(HudsonSafetyTest, WrongCountersAreMadeRightByTheNextWriteAndNeverByReading) {
    const struct {
        const char* what;
        uint16_t high, total, active;
    } cases[] = {
        {"a kill between the index and the counters", 4, 4, 4},
        {"HighMsg 0", 0, 0, 0},
        {"counts too high", 5, 9, 8},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directory(dir.path());
        WriteBase(5);
        SetCounters(c.high, c.total, c.active);
        const auto files = testing::SnapshotTree(dir.path());
        for (bool readOnly : {true, false}) {
            HudsonArea area;
            area.SetReadOnly(readOnly);
            ASSERT_EQ(OpenBoard(area, kBoard, dir.path()), 0) << c.what;
            ASSERT_TRUE(area.LockArea());
            EXPECT_EQ(VisitNumbers(area), (std::vector<uint32_t>{1, 2, 3, 4, 5})) << c.what;
            area.UnlockArea();
            EXPECT_TRUE(area.Commit().ok());
        }
        EXPECT_EQ(testing::SnapshotTree(dir.path()), files) << c.what << ": reading wrote";

        HudsonArea writer;
        ASSERT_EQ(OpenBoard(writer, kBoard, dir.path()), 0);
        ASSERT_EQ(WritePost(writer, {}), 0) << c.what;
        EXPECT_EQ(writer.GetMsgNum(), 6u) << c.what;
        const auto info = Info();
        EXPECT_EQ(Word(info, 2), 6u) << c.what;
        EXPECT_EQ(Word(info, 4), 6u) << c.what;
        EXPECT_EQ(Word(info, 4 + 2 * kBoard), 6u) << c.what;
    }
}

TEST_F(HudsonSafetyTest, AfterCommitAKillLosesNothingWrittenBeforeIt) {
    WriteBase(0);
    testing::LockHolder writer([&] {
        static HudsonArea area;  // stays open and locked until the child is killed
        if (OpenBoard(area, kBoard, dir.path(), kEchomailArea) != 0 || !area.LockArea())
            return false;
        for (int i = 0; i < 20; ++i)
            if (WritePost(area, {}) != 0) return false;
        return area.Commit().ok();
    });
    ASSERT_TRUE(writer.Locked());
    writer.Kill();  // killed holding the lock
    const auto info = Info();
    EXPECT_EQ(Word(info, 2), 20u);
    EXPECT_EQ(Word(info, 4), 20u);
    EXPECT_EQ(Word(info, 4 + 2 * kBoard), 20u);
    EXPECT_EQ(ReadBytes(dir / "echomail.bbs").size(), 40u);
    HudsonArea area;
    ASSERT_EQ(OpenBoard(area, kBoard, dir.path()), 0);
    EXPECT_EQ(VisitNumbers(area).size(), 20u);
}

TEST_F(HudsonSafetyTest, AReadOnlyBaseIsReadWithoutWriteAccessAndLeftAsItWas) {
    WriteBase(4);
    {
        HudsonArea area;
        ASSERT_EQ(OpenBoard(area, kBoard, dir.path()), 0);
        area.SetLastRead(0, 3);
    }
    const auto files = testing::SnapshotTree(dir.path());
    testing::SetTreeWritable(dir.path(), false);
    const int rc = testing::RunUnprivileged([&] {
        // The permission bits hold here: a writer cannot open the base.
        HudsonArea writer;
        if (OpenBoard(writer, kBoard, dir.path()) == 0) return 9;
        HudsonArea area;
        area.SetReadOnly(true);
        if (OpenBoard(area, kBoard, dir.path()) != 0) return 10;
        if (!area.LockArea()) return 11;
        if (VisitNumbers(area) != std::vector<uint32_t>{1, 2, 3, 4}) return 12;
        if (ReadAllText(area) != "text 4\r") return 13;
        if (area.CountMsgs() != 4 || area.GetLastRead(0) != 3) return 14;
        if (area.DeleteMsg() == 0 || area.RewriteHeader() == 0) return 15;
        if (WritePost(area, {}) == 0) return 16;
        area.SetLastRead(0, 4);
        if (!area.Commit().ok()) return 17;
        area.UnlockArea();
        // Nor is a missing base created by a reader.
        HudsonArea absent;
        absent.SetReadOnly(true);
        if (OpenBoard(absent, kBoard, dir / "none") == 0) return 18;
        return 0;
    });
    testing::SetTreeWritable(dir.path(), true);
    if (rc == testing::kCannotDropPrivileges)
        GTEST_SKIP() << "running as root, and root could not drop to an unprivileged user";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(testing::SnapshotTree(dir.path()), files);
}

}  // namespace
}  // namespace kestrel
