// Jobs on boards of one Hudson base: two area objects of one process on the
// same base, and two processes working on different boards at once. The
// counters in msginfo.bbs must afterwards agree with msgidx.bbs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "JobFixture.h"
#include "support/ChildProcess.h"

namespace kestrel {
namespace {

using testing::JobTest;
using testing::ReadBytes;
using testing::ReadMessages;
using testing::ScreenLines;
using testing::TestMsg;
using testing::Word;
using testing::WriteBytes;
using testing::WriteMessages;

// What msgidx.bbs says, set beside the counters of msginfo.bbs.
void ExpectCountersMatchIndex(const std::string& dir) {
    std::vector<uint8_t> info = ReadBytes(dir + "/msginfo.bbs");
    std::vector<uint8_t> index = ReadBytes(dir + "/msgidx.bbs");
    // Every offset read below depends on this size: the highest, 4 + 2 * 200 = 404, takes the last
    // two of the 406 bytes.
    ASSERT_EQ(info.size(), 406u);
    // An index entry is three bytes: a 16-bit message number, then the board.
    ASSERT_EQ(index.size() % 3, 0u);
    // Indexed by the board number itself, so slot 0 stays out of the comparison of boards 1 to
    // 200.
    std::array<int, 201> perBoard{};
    int total = 0;
    int high = 0;
    for (std::size_t at = 0; at < index.size(); at += 3) {
        uint16_t num = Word(index, at);
        // Entries numbered 0xFFFF belong to no count. Taken as a message, one of them would also
        // push the highest number to 65535.
        if (num == 0xFFFF) continue;
        ++total;
        ++perBoard[index[at + 2]];
        high = std::max<int>(high, num);
    }
    EXPECT_EQ(Word(info, 4), total) << "total";
    EXPECT_EQ(Word(info, 2), high) << "highest number";
    for (int board = 1; board <= 200; ++board)
        EXPECT_EQ(Word(info, 4 + 2 * board), perBoard[board]) << "board " << board;
}

TestMsg Msg(const std::string& to, const std::string& subject) {
    TestMsg m;
    m.to = to;
    m.subject = subject;
    // Static, so the number goes on rising across calls and no two messages built here share a
    // MSGID; the first gets 10000001.
    static int serial = 10000000;
    m.kludges = {"\x01MSGID: 2:280/1 " + std::to_string(++serial)};
    m.text = "Text of " + subject + "\r";
    return m;
}

class HudsonJobsTest : public JobTest {
  protected:
    // Pads the board to three digits between the H and the base's path, so 7 gives H007 and then
    // the path. A number of more than three digits would wrap the unsigned subtraction and make
    // the string constructor throw.
    std::string Board(int n) {
        std::string num = std::to_string(n);
        return "H" + std::string(3 - num.size(), '0') + num + settings.HudsonPath;
    }
};

TEST_F(HudsonJobsTest, PersonalAreaOnABoardOfTheScannedBase) {
    // The personal area is board 2 of the very base whose boards 1 and 3 are scanned, so copies
    // are written to the files being read.
    settings.PersonalAreaId = Board(2);
    WriteBytes(node / "Areas.Bbs", "1 NEWS\n3 CHAT\n");
    WriteMessages(Board(1),
                  {Msg("John Smith", "For John"), Msg("All", "For all"),
                   Msg("Sysop", "For the sysop"), Msg("All", "Again for all")},
                  kEchomailArea);
    // The name differs from John Smith in both case and word order and must still count: with the
    // two hits on board 1 that makes three.
    WriteMessages(Board(3), {Msg("SMITH JOHN", "Swapped")}, kEchomailArea);

    std::vector<std::string> screen = ScreenLines(RunJob(ScanPersonalMail));
    EXPECT_EQ(screen.back(), " * Total of 3 personal MSG found");
    std::vector<TestMsg> copies = ReadMessages(Board(2));
    // Stops the test here on a wrong count, because the checks below index up to copies[2].
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_EQ(copies[0].subject, "For John");
    // With a start position of 0, rfind can match only at the beginning, so 0 means the text opens
    // with the AREA line. The literal is split because the A would otherwise be read as another
    // hex digit of the \x01 escape.
    EXPECT_EQ(copies[0].text.rfind("\x01"
                                   "AREA:NEWS\r",
                                   0),
              0u)
        << copies[0].text;
    EXPECT_EQ(copies[2].subject, "Swapped");
    // The scan copies: the originals stay on their board.
    EXPECT_EQ(ReadMessages(Board(1)).size(), 4u);
    ExpectCountersMatchIndex(node / "hudson");
}

// A scan that finds nothing writes nothing: msginfo.bbs keeps its bytes and
// its time stamp, so the node's other programs see no change to the base.
TEST_F(HudsonJobsTest, APersonalScanThatFindsNothingLeavesTheCountersFileAlone) {
    settings.PersonalAreaId = Board(2);
    WriteBytes(node / "Areas.Bbs", "1 NEWS\n3 CHAT\n");
    WriteMessages(Board(1), {Msg("All", "For all"), Msg("All", "Again for all")}, kEchomailArea);
    WriteMessages(Board(3), {Msg("All", "Chat")}, kEchomailArea);
    const std::string info = node / "hudson/msginfo.bbs";
    const timespec old[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
    // Must come after the messages are written, since those writes would set a new time. The year
    // 2000 cannot be mistaken for a write made during the test.
    ASSERT_EQ(::utimensat(AT_FDCWD, info.c_str(), old, 0), 0);
    const std::vector<uint8_t> before = ReadBytes(info);

    std::vector<std::string> screen = ScreenLines(RunJob(ScanPersonalMail));
    EXPECT_EQ(screen.back(), " * Total of 0 personal MSG found");
    struct stat st {};
    ASSERT_EQ(::stat(info.c_str(), &st), 0);
    // The time shows a rewrite even if it put back identical bytes, which the comparison of
    // contents alone would miss.
    EXPECT_EQ(st.st_mtim.tv_sec, 946684800);
    EXPECT_EQ(ReadBytes(info), before);
}

TEST_F(HudsonJobsTest, ABoardMovedToAnotherBoardOfTheSameBase) {
    std::vector<TestMsg> msgs;
    for (int i = 1; i <= 20; ++i) msgs.push_back(Msg("All", "Moved " + std::to_string(i)));
    WriteMessages(Board(1), msgs, kEchomailArea);
    WriteBytes(node / "MsgCvt.Cfg", "CVT " + Board(1) + " " + Board(7) + "\n");
    RunJob(ConvertAreas);
    EXPECT_TRUE(ReadMessages(Board(1)).empty());
    EXPECT_EQ(ReadMessages(Board(7)).size(), 20u);
    // The total stays 20 while board 1 drops to 0 and board 7 rises to 20, so a counter updated
    // from a stale copy shows up here.
    ExpectCountersMatchIndex(node / "hudson");
}

// The node posts into one board while a conversion empties another: both
// processes take turns on the base lock and neither loses the other's counts.
TEST_F(HudsonJobsTest, APostAndAConversionAtOnceOnOneBase) {
    constexpr int kMoved = 1500;
    constexpr int kPosts = 60;
    std::vector<TestMsg> msgs;
    for (int i = 1; i <= kMoved; ++i) msgs.push_back(Msg("All", "Moved " + std::to_string(i)));
    WriteMessages(Board(1), msgs, kEchomailArea);
    // The programs started below are separate processes, so they get the base's path through this
    // file. The / binds tighter than the +, so the Areas.Bbs path is joined before the text is
    // appended.
    WriteBytes(node / "Kestrel.Cfg", "ADDRESS 2:280/5555\nSYSOP John Smith\nHUDSON " +
                                         settings.HudsonPath + "\nAREASBBS " + node / "Areas.Bbs" +
                                         "\nSYSTEM Test Node\n");
    WriteBytes(node / "Areas.Bbs", "2 POSTS\n");
    WriteBytes(node / "note.txt", "A note posted while the base is busy.\n");
    WriteBytes(node / "MsgCvt.Cfg", "CVT " + Board(1) + " " + Fid("moved") + "\n");

    // Starts the program without waiting for it; the caller's Wait collects the exit status.
    auto run = [&](const std::vector<std::string>& args) {
        return testing::StartProgram(KESTREL_BINARY, args, node.path(),
                                     {{"KESTREL_HOME", node.path()}});
    };
    testing::Child poster([&] {
        // Each post ends before the next begins, so the subjects reach the board in order from
        // Post 1 to Post 60, as the check by position below expects.
        for (int i = 1; i <= kPosts; ++i)
            if (run({"note.txt", "/APOSTS", "/SPost " + std::to_string(i)}).Wait() != 0) return 1;
        return 0;
    });
    testing::Child converter = run({"/C"});
    // Both processes are waited for before either status can end the test, so a failed assertion
    // leaves neither of them running in the node's directory.
    const int converterStatus = converter.Wait();
    ASSERT_EQ(poster.Wait(), 0);
    ASSERT_EQ(converterStatus, 0);

    EXPECT_TRUE(ReadMessages(Board(1)).empty());
    EXPECT_EQ(ReadMessages(Fid("moved")).size(), static_cast<std::size_t>(kMoved));
    std::vector<TestMsg> posts = ReadMessages(Board(2));
    ASSERT_EQ(posts.size(), static_cast<std::size_t>(kPosts));
    for (int i = 0; i < kPosts; ++i) EXPECT_EQ(posts[i].subject, "Post " + std::to_string(i + 1));
    // The moved messages went to an area outside this base, so what remains to be counted is the
    // 60 posts on board 2.
    ExpectCountersMatchIndex(node / "hudson");
}

}  // namespace
}  // namespace kestrel
