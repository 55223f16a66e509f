// Reading a Hudson base the way a move out of it does: texts of every size
// read in their order in msgtxt.bbs, backwards and out of order, with other
// writers appending meanwhile; the full addresses taken from the address
// kludges of a text laid out by hand; and the flushes a commit makes for the
// files written since the last one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HudsonTestSupport.h"
#include "common/platform/FaultInjection.h"
#include "support/ChildProcess.h"
#include "support/StatusAssert.h"

namespace kestrel {
namespace {

using namespace hudsontest;

// A text of n characters (line ends among them), different for each seed.
std::string TextOf(std::size_t n, int seed) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i)
        text.push_back(i % 70 == 69 ? '\r' : static_cast<char>('a' + (i + seed) % 26));
    return text;
}

// As the writer stores it: ended by a line end.
std::string Stored(const std::string& text) {
    return !text.empty() && text.back() == '\r' ? text : text + "\r";
}

// Texts from empty to larger than any window a reader takes at once.
const std::vector<std::size_t> kSizes = {0,    1,    254,  255, 256,   510,    511,   2000,
                                         2000, 2000, 2000, 300, 70000, 200000, 40000, 10};

void PostAll(HudsonArea& area, std::vector<std::string>& stored) {
    for (std::size_t i = 0; i < kSizes.size(); ++i) {
        Post p;
        p.subject = "text " + std::to_string(i);
        p.text = TextOf(kSizes[i], static_cast<int>(i));
        ASSERT_EQ(WritePost(area, p), 0) << i;
        stored.push_back(Stored(p.text));
    }
}

std::string TextOfMessage(HudsonArea& area, uint32_t num) {
    area.SeekFirst(num);
    if (!area.SeekFound()) return "(no message)";
    area.ReadHeader();
    if (area.GetMsgNum() != num) return "(message " + std::to_string(area.GetMsgNum()) + ")";
    if (!area.IsReadComplete()) return "(not whole)";
    return ReadAllText(area);
}

TEST(HudsonReading, TextsReadInAnyOrderAreWhatWasWritten) {
    TempDir dir;
    std::vector<std::string> stored;
    {
        HudsonArea writer;
        ASSERT_OK(OpenBoard(writer, 1, dir.path()));
        PostAll(writer, stored);
    }
    const uint32_t count = static_cast<uint32_t>(stored.size());
    HudsonArea area;
    ASSERT_OK(OpenBoard(area, 1, dir.path()));
    // In file order, as a move reads them.
    uint32_t n = 0;
    for (area.SeekFirst(1); area.SeekFound(); area.SeekNext(), ++n) {
        ASSERT_LT(n, count);
        MsgRecord r;
        ASSERT_OK(area.ReadRecord(r));
        EXPECT_EQ(JoinMessageText(r), stored[n]) << "message " << n + 1;
    }
    EXPECT_EQ(n, count);
    // Backwards.
    area.SeekFirst(count);
    for (n = count; area.SeekFound(); area.SeekPrior(), --n) {
        ASSERT_GT(n, 0u);
        area.ReadHeader();
        EXPECT_EQ(ReadAllText(area), stored[n - 1]) << "message " << n << " read backwards";
    }
    EXPECT_EQ(n, 0u);
    // Every other one, then a few out of order.
    for (uint32_t num = 1; num <= count; num += 2)
        EXPECT_EQ(TextOfMessage(area, num), stored[num - 1]) << num;
    for (uint32_t num : {9u, 3u, 16u, 13u, 14u, 1u, 12u, 12u})
        EXPECT_EQ(TextOfMessage(area, num), stored[num - 1]) << num;
}

// A reader that has read the last text of the base reads the texts appended
// after it whole: by another object of this process, and by another process.
TEST(HudsonReading, TextsAppendedAfterAReadAreReadWhole) {
    TempDir dir;
    HudsonArea reader;
    ASSERT_OK(OpenBoard(reader, 1, dir.path()));
    HudsonArea writer;
    ASSERT_OK(OpenBoard(writer, 1, dir.path()));
    Post first;
    first.text = TextOf(300, 1);
    ASSERT_EQ(WritePost(writer, first), 0);
    EXPECT_EQ(TextOfMessage(reader, 1), Stored(first.text));

    Post second;
    second.text = TextOf(3000, 2);
    ASSERT_EQ(WritePost(writer, second), 0);
    reader.SeekNext();
    ASSERT_TRUE(reader.SeekFound());
    reader.ReadHeader();
    EXPECT_EQ(ReadAllText(reader), Stored(second.text));

    Post third;
    third.text = TextOf(500, 3);
    const int exitCode = testing::RunInChild([&] {
        HudsonArea other;
        if (!OpenBoard(other, 1, dir.path()).ok()) return 1;
        return WritePost(other, third) == 0 ? 0 : 2;
    });
    ASSERT_EQ(exitCode, 0);
    reader.SeekNext();
    ASSERT_TRUE(reader.SeekFound());
    reader.ReadHeader();
    EXPECT_TRUE(reader.IsReadComplete());
    EXPECT_EQ(ReadAllText(reader), Stored(third.text));
}

// One message of board 1 whose text is laid out by hand; its header says
// 2:100/5 to 2:200/6.
void LayOutText(const std::string& dir, const std::string& text) {
    std::vector<uint8_t> blocks;
    for (std::size_t at = 0; at < text.size() || at == 0; at += 255)
        Append(blocks, BlockBytes(text.substr(at, 255)));
    HandHeader h;
    h.blocks = static_cast<uint16_t>(blocks.size() / 256);
    h.origZone = 2;
    h.origNet = 100;
    h.origNode = 5;
    h.destZone = 2;
    h.destNet = 200;
    h.destNode = 6;
    WriteBytes(dir + "/msghdr.bbs", h.Bytes());
    WriteBytes(dir + "/msgidx.bbs", IndexBytes(1, 1));
    WriteBytes(dir + "/msgtoidx.bbs", ToBytes("Sysop"));
    WriteBytes(dir + "/msgtxt.bbs", blocks);
    WriteBytes(dir + "/msginfo.bbs", InfoBytes(1, 1, 1, {{1, 1}}));
}

TEST(HudsonReading, AddressKludgesCountWhereTheyLeadALine) {
    const std::string a = "\x01";
    struct Case {
        std::string text;
        std::string orig, dest;
    };
    const std::vector<Case> cases = {
        {"Hello\r", "2:100/5", "2:200/6"},
        {a + "INTL 3:200/6 4:100/5\rHi\r", "4:100/5", "3:200/6"},
        {a + "FMPT 7\r" + a + "TOPT 8\rHi\r", "2:100/5.7", "2:200/6.8"},
        // After a line end and the line feeds that follow it.
        {"Hi\r\n\n" + a + "FMPT 7\r", "2:100/5.7", "2:200/6"},
        {"\n" + a + "TOPT 9\rHi\r", "2:100/5", "2:200/6.9"},
        // Inside a line the character is text.
        {"Hi " + a + "FMPT 7\r", "2:100/5", "2:200/6"},
        {a + a + "FMPT 7\r", "2:100/5", "2:200/6"},
        // The first of each kind counts; a word must be followed by a space.
        {a + "FMPT 7\r" + a + "FMPT 9\r", "2:100/5.7", "2:200/6"},
        {a + "FMPTX 5\r" + a + "FMPT 6\r", "2:100/5.6", "2:200/6"},
        {a + "FMPT\r" + a + "TOPT\r", "2:100/5", "2:200/6"},
        // Numbers that are none, and an INTL of one address, are passed over.
        {a + "FMPT x\r" + a + "TOPT 70000\r" + a + "INTL 5:1/1\r", "2:100/5", "2:200/6"},
        // Anywhere in the text, also at its very end without a line end.
        {"Body\rSEEN-BY: 1/1\r" + a + "INTL 6:200/6 7:100/5", "7:100/5", "6:200/6"},
        {"Body\r" + a, "2:100/5", "2:200/6"},
        {"Body\r" + a + "TOP", "2:100/5", "2:200/6"},
        // Kludge lines beyond the first block.
        {std::string(600, 'x') + "\r" + a + "TOPT 4\r" + a + "FMPT 3\r", "2:100/5.3", "2:200/6.4"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        LayOutText(dir.path(), c.text);
        HudsonArea area;
        ASSERT_OK(OpenBoard(area, 1, dir.path()));
        area.SeekFirst(1);
        ASSERT_TRUE(area.SeekFound());
        area.ReadHeader();
        FidoAddress o, d;
        area.GetOrig(o);
        area.GetDest(d);
        EXPECT_EQ(FormatAddress(o), c.orig) << ::testing::PrintToString(c.text);
        EXPECT_EQ(FormatAddress(d), c.dest) << ::testing::PrintToString(c.text);
        EXPECT_EQ(ReadAllText(area), c.text);
    }
}

// A commit flushes each file written since the last one, and no other: a
// move out of a base writes no text.
TEST(HudsonCommit, FlushesTheFilesWrittenSinceTheLastCommit) {
    TempDir dir;
    HudsonArea area;
    ASSERT_OK(OpenBoard(area, 1, dir.path()));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(WritePost(area, {}), 0);
    ASSERT_TRUE(area.LockArea());
    ASSERT_OK(area.Commit());  // what the posts wrote
    fault::ResetCounts();
    ASSERT_OK(area.Commit());
    EXPECT_EQ(fault::Count(fault::Op::kSync), 0u) << "nothing written under this lock";

    area.SeekFirst(2);
    area.ReadHeader();
    ASSERT_OK(area.DeleteMsg());
    fault::ResetCounts();
    ASSERT_OK(area.Commit());
    EXPECT_EQ(fault::Count(fault::Op::kSync), 4u) << "headers, names, index and counters";

    ASSERT_EQ(WritePost(area, {}), 0);
    fault::ResetCounts();
    ASSERT_OK(area.Commit());
    EXPECT_EQ(fault::Count(fault::Op::kSync), 5u) << "the text too";
    fault::ResetCounts();
    ASSERT_OK(area.Commit());
    EXPECT_EQ(fault::Count(fault::Op::kSync), 0u);
    area.UnlockArea();
    EXPECT_EQ(VisitNumbers(area), (std::vector<uint32_t>{1, 3, 4}));
}

}  // namespace
}  // namespace kestrel
