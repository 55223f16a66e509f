// Jobs on JAM and Hudson bases that are damaged, or whose counters are wrong:
// a job refuses what it cannot do safely and leaves the base byte for byte
// as it was, or skips the one bad message and moves the sound ones; a job
// that only reads never repairs anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "JobFixture.h"
#include "support/ReadOnlyTree.h"
#include "tests/formats/jam/JamFixture.h"

namespace kestrel {
namespace {

using testing::HandBase;
using testing::HandMessage;
using testing::JobTest;
using testing::ReadBytes;
using testing::ReadMessages;
using testing::SnapshotTree;
using testing::Subjects;
using testing::TestMsg;
using testing::WriteBytes;
using testing::WriteMessages;

TestMsg Numbered(const std::string& to, int i) {
    TestMsg m;
    m.to = to;
    m.subject = "Message " + std::to_string(i);
    m.kludges = {"\x01MSGID: 2:280/1 " + std::to_string(20000000 + i)};
    m.text = "Text of message " + std::to_string(i) + "\r";
    return m;
}

class DamagedBaseJobTest : public JobTest {
  protected:
    std::string Jam(const std::string& name) { return "J" + node / ("jam/" + name); }
    std::string JamPath(const std::string& name) { return node / ("jam/" + name); }
    std::string Board(int n) {
        std::string num = std::to_string(n);
        return "H" + std::string(3 - num.size(), '0') + num + settings.HudsonPath;
    }
    void Convert(const std::string& from, const std::string& to) {
        WriteBytes(node / "MsgCvt.Cfg", "CVT " + from + " " + to + "\n");
        RunJob(ConvertAreas);
    }
    std::string Post(const std::string& id) {
        WriteBytes(node / "note.txt", std::string("A note.\n"));
        settings.TextFileName = node / "note.txt";
        settings.PostAreaId = id;
        settings.PostKind = kEchomailArea;
        return RunJob(PostTextFile);
    }
};

TEST_F(DamagedBaseJobTest, AJamHeaderFileCutInsideAHeaderTakesNoPostAndLosesNothingToAMove) {
    std::vector<TestMsg> msgs;
    for (int i = 1; i <= 10; ++i) msgs.push_back(Numbered(i % 2 ? "John Smith" : "All", i));
    std::filesystem::create_directories(node / "jam");
    WriteMessages(Jam("echo"), msgs, kEchomailArea);
    std::filesystem::resize_file(JamPath("echo") + ".jhr", 1600);
    const auto before = SnapshotTree(node / "jam");

    EXPECT_NE(Post(Jam("echo")).find("Error saving message"), std::string::npos);
    EXPECT_TRUE(lastResult.Is(ErrorCode::kDamaged) || !lastResult.ok());
    EXPECT_EQ(SnapshotTree(node / "jam"), before);

    // A move takes nothing out of it: no message may be deleted from a base
    // whose records point past its files.
    Convert(Jam("echo"), Fid("moved"));
    EXPECT_EQ(SnapshotTree(node / "jam"), before);
    // Copies made before the deletion was refused are taken back.
    EXPECT_TRUE(ReadMessages(Fid("moved")).empty());
}

TEST_F(DamagedBaseJobTest, AJamRecordIntoTheFixedHeaderIsLeftAndTheSoundOnesMove) {
    HandBase hb;
    for (int i = 1; i <= 4; ++i) {
        HandMessage m;
        m.subfields = {{3, "All"}, {2, "Sender"}, {6, "Message " + std::to_string(i)}};
        m.text = "Text " + std::to_string(i) + "\r";
        m.dateWritten = 1600000000;
        if (i == 2) {
            hb.AddIndex(0x12345678, 0);  // points at the fixed header
        } else {
            hb.Add(m);
        }
    }
    hb.SetActive(3);
    std::filesystem::create_directories(node / "jam");
    hb.Write(JamPath("echo"));
    const std::vector<uint8_t> jdx = ReadBytes(JamPath("echo") + ".jdx");

    Convert(Jam("echo"), Fid("moved"));
    EXPECT_EQ(Subjects(ReadMessages(Fid("moved"))),
              (std::vector<std::string>{"Message 1", "Message 3", "Message 4"}));
    // The bad record is where it was; the moved ones' slots are emptied.
    const std::vector<uint8_t> after = ReadBytes(JamPath("echo") + ".jdx");
    ASSERT_EQ(after.size(), jdx.size());
    EXPECT_TRUE(std::equal(jdx.begin() + 8, jdx.begin() + 16, after.begin() + 8));
    for (const TestMsg& m : ReadMessages(Fid("moved"))) EXPECT_NE(m.date.substr(6), "70");
}

TEST_F(DamagedBaseJobTest, AJamTextWithANulInsideStaysWhereItIs) {
    HandBase hb;
    for (int i = 1; i <= 3; ++i) {
        HandMessage m;
        m.subfields = {{3, "All"}, {2, "Sender"}, {6, "Message " + std::to_string(i)}};
        m.text = i == 2 ? std::string("before\r\0after\r", 14) : "Text\r";
        m.dateWritten = 1600000000;
        hb.Add(m);
    }
    hb.SetActive(3);
    std::filesystem::create_directories(node / "jam");
    hb.Write(JamPath("echo"));

    Convert(Jam("echo"), Fid("moved"));
    EXPECT_EQ(Subjects(ReadMessages(Fid("moved"))),
              (std::vector<std::string>{"Message 1", "Message 3"}));
    const std::vector<TestMsg> left = ReadMessages(Jam("echo"));
    ASSERT_EQ(Subjects(left), (std::vector<std::string>{"Message 2"}));
}

TEST_F(DamagedBaseJobTest, AHudsonIndexOneEntryShortIsRefusedByEveryJob) {
    std::vector<TestMsg> msgs;
    for (int i = 1; i <= 5; ++i) msgs.push_back(Numbered(i == 5 ? "John Smith" : "All", i));
    WriteMessages(Board(1), msgs, kEchomailArea);
    std::filesystem::resize_file(node / "hudson/msgidx.bbs", 4 * 3);
    const auto before = SnapshotTree(node / "hudson");

    Post(Board(1));
    Convert(Board(1), Fid("moved"));
    settings.PersonalAreaId = Fid("personal");
    WriteBytes(node / "Areas.Bbs", "1 NEWS\n");
    RunJob(ScanPersonalMail);
    EXPECT_EQ(SnapshotTree(node / "hudson"), before);
    EXPECT_TRUE(ReadMessages(Fid("moved")).empty());
}

// The counters of msginfo.bbs say the base is empty. A scan that copies
// personal mail out of it into another area only reads it, and repairs
// nothing: that is the next writer's business, under the lock.
TEST_F(DamagedBaseJobTest, APersonalScanLeavesWrongHudsonCountersAsTheyAre) {
    WriteMessages(Board(1), {Numbered("John Smith", 1), Numbered("All", 2)}, kEchomailArea);
    std::vector<uint8_t> info = ReadBytes(node / "hudson/msginfo.bbs");
    std::fill(info.begin(), info.end(), 0);
    info[0] = 1;  // LowMsg 1, HighMsg 0, no message counted
    WriteBytes(node / "hudson/msginfo.bbs", info);
    const auto before = SnapshotTree(node / "hudson");

    settings.PersonalAreaId = Fid("personal");
    WriteBytes(node / "Areas.Bbs", "1 NEWS\n");
    RunJob(ScanPersonalMail);
    EXPECT_EQ(Subjects(ReadMessages(Fid("personal"))), (std::vector<std::string>{"Message 1"}));
    EXPECT_EQ(SnapshotTree(node / "hudson"), before);
}

}  // namespace
}  // namespace kestrel
