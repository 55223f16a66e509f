// Writing, deleting and purging, checked against the bytes of the files.
#include <gtest/gtest.h>

#include "common/platform/FaultInjection.h"
#include "formats/squish/SquishFixture.h"
#include "support/StatusAssert.h"

namespace kestrel {
namespace {

using testing::Asciiz;
using testing::BaseFields;
using testing::BaseHeaderBytes;
using testing::FrameAt;
using testing::FrameFields;
using testing::IndexOf;
using testing::Long;
using testing::Put32;
using testing::PutFrame;
using testing::ReadBytes;
using testing::Word;
using testing::WriteBytes;

class SquishWriteTest : public testing::SquishBaseTest {};

TEST_F(SquishWriteTest, NewBaseIsAHeaderAndTwoEmptyFiles) {
    area.SetAreaPath(Base());
    ASSERT_FALSE(area.AreaExists());
    ASSERT_OK(area.CreateArea(300, 14));
    EXPECT_TRUE(area.AreaExists());

    std::vector<uint8_t> sqd = ReadBytes(Sqd());
    ASSERT_EQ(sqd.size(), 256u);
    // Starting from 256 zeros makes the final comparison cover the fields not set below as well:
    // message counts and the heads and tails of both chains must be 0, while the next unique id
    // starts at 1 and the end of data is 256, right behind the header.
    std::vector<uint8_t> want(256, 0);
    testing::Put16(want, 0, 256);
    Put32(want, 20, 1);
    // Only the first 77 characters of the path are expected in the header, so a longer temporary
    // directory does not break the comparison.
    testing::PutText(want, 24, Base().substr(0, 77));
    Put32(want, 120, 256);
    // The two arguments of CreateArea land in the header unchanged, 300 here and 14 at offset 128.
    Put32(want, 124, 300);
    testing::Put16(want, 128, 14);
    testing::Put16(want, 130, 28);
    EXPECT_EQ(sqd, want);
    EXPECT_TRUE(ReadBytes(Sqi()).empty());
    EXPECT_TRUE(ReadBytes(Sql()).empty());

    ASSERT_OK(area.OpenArea());
    EXPECT_EQ(area.HighestNum(), 0u);
    area.SeekFirst(1);
    EXPECT_FALSE(area.SeekFound());
    // Creating over an open base is refused; creating one that exists (made
    // by another poster since the caller looked) leaves it alone.
    EXPECT_EQ(area.CreateArea(0, 0).code(), ErrorCode::kInvalid);
    // A second object is needed because area is still open and gets kInvalid before the state of
    // the files matters.
    SquishArea other;
    other.SetAreaPath(Base());
    EXPECT_OK(other.CreateArea(0, 0));
    EXPECT_EQ(ReadBytes(Sqd()), want);
}

TEST_F(SquishWriteTest, CreateMakesMissingDirectoriesAndFindsFilesInAnyCase) {
    std::string base = dir / "deep/er/Echo";
    area.SetAreaPath(base + ".SQD");  // the extension is not part of the base
    ASSERT_OK(area.CreateArea(0, 0));
    EXPECT_EQ(area.BasePath(), base);
    EXPECT_EQ(ReadBytes(base + ".sqd").size(), 256u);
    EXPECT_TRUE(std::filesystem::exists(base + ".sqi"));
    EXPECT_TRUE(std::filesystem::exists(base + ".sql"));

    // Files another program spelled in capitals are used as they are.
    std::filesystem::rename(base + ".sqd", dir / "deep/er/ECHO.SQD");
    // The .sql file keeps its old spelling, so the open below has to cope with a base whose three
    // files do not agree in case.
    std::filesystem::rename(base + ".sqi", dir / "deep/er/ECHO.SQI");
    SquishArea upper;
    upper.SetAreaPath(base);
    ASSERT_TRUE(upper.AreaExists());
    ASSERT_OK(upper.OpenArea());
    upper.NewMsg();
    EXPECT_EQ(upper.WriteMsg(), 0);
    EXPECT_EQ(IndexOf(ReadBytes(dir / "deep/er/ECHO.SQI")).size(), 1u);
    // An open that missed the capital spelling and started a data file of its own would show up
    // here.
    EXPECT_FALSE(std::filesystem::exists(base + ".sqd"));
}

TEST_F(SquishWriteTest, TwoMessagesAreChainedFramesWithTheirIndex) {
    CreateAndOpen();
    area.NewMsg();
    area.SetFrom("Alice Example");
    area.SetTo("John Smith");
    area.SetSubject("First");
    area.SetOrig(FidoAddress{2, 5, 7, 1});
    area.SetDest(FidoAddress{2, 5, 8, 0});
    // Month, day, year. The same date comes back below as 6 September, once in a packed word and
    // once as text.
    area.SetDate("09-06-89");
    area.SetTime("19:16");
    area.SetPrivate(true);
    area.SetReplyTo(0);
    area.PutLine("Hello");
    ASSERT_EQ(area.WriteMsg(), 0);
    EXPECT_EQ(area.GetMsgNum(), 1u);
    EXPECT_EQ(area.GetDisplayNum(), 1u);
    ASSERT_EQ(Post("abc", "Second\r"), 0);
    EXPECT_EQ(area.GetMsgNum(), 2u);
    EXPECT_EQ(area.GetDisplayNum(), 2u);

    const uint32_t len1 = 238 + 1 + 6 + 1;  // header, control NUL, "Hello\r", NUL
    const uint32_t len2 = 238 + 1 + 7 + 1;
    // With len1 = 246 the second frame starts at 256 + 28 + 246 = 530, and with len2 = 247 the
    // file ends at 530 + 28 + 247 = 805, the value also expected as the end of data at offset 120.
    const uint32_t second = 256 + 28 + len1;
    std::vector<uint8_t> d = ReadBytes(Sqd());
    ASSERT_EQ(d.size(), second + 28 + len2);

    EXPECT_EQ(Long(d, 4), 2u);   // messages
    EXPECT_EQ(Long(d, 8), 2u);   // highest message
    EXPECT_EQ(Long(d, 20), 3u);  // next unique id
    EXPECT_EQ(Long(d, 104), 256u);
    EXPECT_EQ(Long(d, 108), second);
    EXPECT_EQ(Long(d, 112), 0u);
    EXPECT_EQ(Long(d, 116), 0u);
    EXPECT_EQ(Long(d, 120), d.size());

    testing::FrameView f1 = FrameAt(d, 256);
    EXPECT_EQ(f1.id, 0xAFAE4453u);
    // The lowest and highest byte of the id are checked on their own, so the little-endian order
    // on disk does not rest on the helper that decodes the frame.
    EXPECT_EQ(d[256], 0x53);
    EXPECT_EQ(d[259], 0xAF);
    EXPECT_EQ(f1.next, second);
    EXPECT_EQ(f1.prev, 0u);
    EXPECT_EQ(f1.frameLength, len1);
    EXPECT_EQ(f1.msgLength, len1);
    // Without any kludge the control information is still one byte long, its terminating NUL.
    EXPECT_EQ(f1.ctrlLength, 1u);
    EXPECT_EQ(f1.type, 0);
    testing::FrameView f2 = FrameAt(d, second);
    EXPECT_EQ(f2.next, 0u);
    EXPECT_EQ(f2.prev, 256u);
    EXPECT_EQ(f2.msgLength, len2);

    // The message header of the first message, field by field.
    const std::size_t h = 256 + 28;
    EXPECT_EQ(Long(d, h + 0), 0x0001u);  // private, nothing else
    EXPECT_EQ(Asciiz(d, h + 4, 36), "Alice Example");
    EXPECT_EQ(Asciiz(d, h + 40, 36), "John Smith");
    EXPECT_EQ(Asciiz(d, h + 76, 72), "First");
    // "Alice Example" is 13 characters long. The rest of the 36-byte field must be zero, so
    // nothing from memory leaks into the file behind the name.
    for (std::size_t i = h + 4 + 13; i < h + 40; ++i) ASSERT_EQ(d[i], 0) << i;
    // An address is four words in a row, zone, net, node and point. The origin starts at 148 and
    // the destination at 156, which puts the origin's node 7 at 152 and the destination's node 8
    // at 160.
    EXPECT_EQ(Word(d, h + 148), 2);
    EXPECT_EQ(Word(d, h + 152), 7);
    EXPECT_EQ(Word(d, h + 154), 1);
    EXPECT_EQ(Word(d, h + 160), 8);
    // Date word of 6 Sep 1989 first, then the time word of 19:16:00.
    EXPECT_EQ(Word(d, h + 164), (9 << 9) | (9 << 5) | 6);
    // The hour takes the top five bits, the minute the next six, and the low five count seconds in
    // steps of two: 38912 + 512 + 0 = 39424. In the date word above, the year counts from 1980, so
    // 1989 is the 9 in the top bits.
    EXPECT_EQ(Word(d, h + 166), (19 << 11) | (16 << 5));
    EXPECT_EQ(Word(d, h + 172), 0);
    EXPECT_EQ(Long(d, h + 214), 0u);
    // The explicit lengths, 20 here and 8 for the body, keep the NULs of the literals in the
    // comparison. Without one, the body literal, which begins with a NUL, would become an empty
    // string.
    EXPECT_EQ(std::string(d.begin() + h + 218, d.begin() + h + 238),
              std::string("06 Sep 89  19:16:00\0", 20));
    EXPECT_EQ(std::string(d.begin() + h + 238, d.begin() + h + len1),
              std::string("\0Hello\r\0", 8));

    std::vector<testing::IndexView> idx = IndexOf(ReadBytes(Sqi()));
    ASSERT_EQ(ReadBytes(Sqi()).size(), 24u);
    EXPECT_EQ(idx[0].offset, 256u);
    EXPECT_EQ(idx[0].uid, 1u);
    EXPECT_EQ(idx[0].hash, 1887454712u);
    EXPECT_EQ(idx[1].offset, second);
    EXPECT_EQ(idx[1].uid, 2u);
    // Each step of the hash shifts the value four bits left and adds the next character of the
    // recipient's name. For "abc" that is 0x61, then 0x610 + 0x62 = 0x672, then 0x6720 + 0x63 =
    // 0x6783, which is 26499.
    EXPECT_EQ(idx[1].hash, 26499u);
}

TEST_F(SquishWriteTest, PostsOfOneLockGoOutTogetherChainedBehindTheOldTail) {
    CreateAndOpen();
    ASSERT_EQ(Post("Old", "Already there\r"), 0);
    const uint32_t oldTail = Long(ReadBytes(Sqd()), 108);
    constexpr uint32_t kPosts = 30;
    // The lock is taken by the test itself, so the posts collect under it. Without it each
    // WriteMsg would have to bring its own message to the files.
    ASSERT_TRUE(area.LockArea());
    // Reset only after the first post and the lock, so the counts below cover the 30 posts and the
    // commit and nothing else.
    fault::ResetCounts();
    for (uint32_t k = 1; k <= kPosts; ++k)
        ASSERT_EQ(Post("All", "Posted " + std::to_string(k) + "\r"), 0) << k;
    // Nothing of them before the Commit: the files are as the lock found them.
    EXPECT_EQ(fault::Count(fault::Op::kWrite), 0u);
    // The commit has to cost the same few writes however many posts it carries. Writing frame by
    // frame would take at least 30.
    ASSERT_OK(area.Commit());
    // The frames in one write, the old tail's link, the index, the header.
    EXPECT_EQ(fault::Count(fault::Op::kWrite), 4u);
    ASSERT_TRUE(area.UnlockArea());

    const std::vector<uint8_t> d = ReadBytes(Sqd());
    testing::ExpectBaseAgrees(d, ReadBytes(Sqi()), "after the commit");
    // One behind the other from the end of data the lock found, each linked
    // to its neighbours, the first to the old tail.
    uint32_t at = oldTail + 28 + FrameAt(d, oldTail).frameLength;
    EXPECT_EQ(FrameAt(d, oldTail).next, at);
    uint32_t prev = oldTail;
    for (uint32_t k = 1; k <= kPosts; ++k) {
        const testing::FrameView f = FrameAt(d, at);
        EXPECT_EQ(f.prev, prev) << k;
        // The text starts behind the 28-byte frame header, the 238-byte message header and the
        // single NUL of the empty control information.
        EXPECT_EQ(Asciiz(d, at + 28 + 238 + 1, 40), "Posted " + std::to_string(k) + "\r") << k;
        prev = at;
        at += 28 + f.frameLength;
        // By now at has moved on to where the following frame must begin, so it is the expected
        // link. The last frame has no successor and links to 0.
        EXPECT_EQ(f.next, k < kPosts ? at : 0u) << k;
    }
    // After the loop at stands right behind the last frame. Header field and file size must both
    // equal it, so there is neither a gap nor a spare byte.
    EXPECT_EQ(Long(d, 120), at);
    EXPECT_EQ(d.size(), at);
    EXPECT_EQ(IndexOf(ReadBytes(Sqi())).size(), kPosts + 1);
}

TEST_F(SquishWriteTest, NamesAndSubjectAreCutToTheirFields) {
    CreateAndOpen();
    area.NewMsg();
    area.SetFrom(std::string(40, 'f'));
    // One character more than is kept: a name is cut to 34 characters although its field has 36
    // bytes, while the subject fills its 72 bytes up to the final NUL.
    area.SetTo(std::string(35, 't'));
    area.SetSubject(std::string(80, 's'));
    ASSERT_EQ(area.WriteMsg(), 0);
    std::vector<uint8_t> d = ReadBytes(Sqd());
    const std::size_t h = 256 + 28;
    EXPECT_EQ(Asciiz(d, h + 4, 36), std::string(34, 'f'));
    EXPECT_EQ(Asciiz(d, h + 40, 36), std::string(34, 't'));
    EXPECT_EQ(Asciiz(d, h + 76, 72), std::string(71, 's'));
    // The hash is taken from the name as cut, not as given. Otherwise a hash computed from the
    // stored name would not match the index entry.
    EXPECT_EQ(IndexOf(ReadBytes(Sqi()))[0].hash, HashName(std::string(34, 't')));
}

TEST_F(SquishWriteTest, ReceivedMessagesAreIndexedWithTheHighBit) {
    CreateAndOpen();
    ASSERT_EQ(Post("abc", "x\r", true), 0);
    ASSERT_EQ(Post("abc", "y\r", false), 0);
    // The received flag takes only the top bit, and the other 31 bits still hold the hash of the
    // name.
    EXPECT_EQ(IndexOf(ReadBytes(Sqi()))[0].hash, 26499u | 0x80000000u);
    EXPECT_EQ(IndexOf(ReadBytes(Sqi()))[1].hash, 26499u);

    // Marking the second received rewrites its header and its hash.
    area.SeekFirst(2);
    area.ReadHeader();
    area.SetReceived(true);
    ASSERT_OK(area.RewriteHeader());
    EXPECT_EQ(IndexOf(ReadBytes(Sqi()))[1].hash, 26499u | 0x80000000u);
    std::vector<uint8_t> d = ReadBytes(Sqd());
    uint32_t second = IndexOf(ReadBytes(Sqi()))[1].offset;
    EXPECT_EQ(Long(d, second + 28) & 0x0004u, 0x0004u);
    // The frame's links were left as they were.
    EXPECT_EQ(FrameAt(d, second).prev, 256u);
}

TEST_F(SquishWriteTest, KludgesBeforeTheTextAreTheControlInformation) {
    CreateAndOpen();
    area.NewMsg();
    const std::string msgid = "\1MSGID: 2:5/7 1234abcd";
    const std::string pid = "\1PID: X";
    area.PutKludge("\1INTL 2:5/8 2:5/7");  // made from the addresses, never stored
    area.PutKludge(msgid);
    area.PutKludge(pid);
    area.PutLine("Body");
    area.PutKludge("\1Via 2:5/7 @20260101");
    ASSERT_EQ(area.WriteMsg(), 0);

    std::vector<uint8_t> d = ReadBytes(Sqd());
    testing::FrameView f = FrameAt(d, 256);
    // Kludges are stored back to back with no carriage return between them, and one NUL closes the
    // block: 22 + 7 + 1 = 30 bytes. The INTL line counts for nothing here.
    EXPECT_EQ(f.ctrlLength, msgid.size() + pid.size() + 1);
    const std::string body(d.begin() + 256 + 28 + 238, d.end());
    // The Via line came after the body text, so it is kept as part of the text and ends with a
    // carriage return like any other line.
    EXPECT_EQ(body, msgid + pid + std::string(1, '\0') + "Body\r\1Via 2:5/7 @20260101\r" +
                        std::string(1, '\0'));
    EXPECT_EQ(f.msgLength, 238 + body.size());

    area.SeekFirst(1);
    area.ReadHeader();
    // On reading, the control block is split into lines again, although no line ends are stored in
    // it.
    EXPECT_EQ(Lines(), (std::vector<std::string>{msgid, pid, "Body", "\1Via 2:5/7 @20260101"}));
}

TEST_F(SquishWriteTest, LongMessagesAreStoredWhole) {
    CreateAndOpen();
    area.NewMsg();
    std::string kludge = "\1PATH: " + std::string(40000, '1');
    area.PutKludge(kludge);
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of a long text\r";
    area.PutString(text);
    // The control information takes 40,008 bytes and the text 48,890, which makes a message of
    // 89,137 bytes, more than a 16-bit length could hold.
    ASSERT_EQ(area.WriteMsg(), 0);
    std::vector<uint8_t> d = ReadBytes(Sqd());
    EXPECT_EQ(FrameAt(d, 256).ctrlLength, kludge.size() + 1);
    EXPECT_EQ(FrameAt(d, 256).msgLength, 238 + kludge.size() + 1 + text.size() + 1);

    area.SeekFirst(1);
    area.ReadHeader();
    ASSERT_TRUE(area.IsReadComplete());
    area.RewindText();
    std::string got;
    // AtEnd is tested after each read and before the character is kept, so what the read past the
    // end returns is not appended.
    for (uint8_t c = area.GetChar(); !area.AtEnd; c = area.GetChar()) got.push_back(char(c));
    // The carriage return after the kludge is added on reading and is not in the file, while the
    // NUL that closes the stored text is handed out as the last character.
    EXPECT_EQ(got, kludge + "\r" + text + std::string(1, '\0'));
}

TEST_F(SquishWriteTest, DeletedFrameGoesToTheFreeChainAndIsReused) {
    CreateAndOpen();
    // Texts of equal length give three frames of 244 bytes each, at 256, 528 and 800.
    for (const char* t : {"one\r", "two\r", "six\r"}) ASSERT_EQ(Post("Bob", t), 0);
    std::vector<testing::IndexView> before = IndexOf(ReadBytes(Sqi()));
    const uint32_t f1 = before[0].offset, f2 = before[1].offset, f3 = before[2].offset;

    area.SeekFirst(2);
    ASSERT_EQ(area.GetMsgNum(), 2u);
    area.ReadHeader();
    ASSERT_OK(area.DeleteMsg());
    // After a deletion the position is in the gap, so one step forward reaches message 3 instead
    // of skipping it. Its unique id stays 3, while its display number drops to 2.
    area.SeekNext();
    EXPECT_EQ(area.GetMsgNum(), 3u);
    EXPECT_EQ(area.GetDisplayNum(), 2u);
    EXPECT_EQ(area.HighestNum(), 3u);

    std::vector<uint8_t> d = ReadBytes(Sqd());
    EXPECT_EQ(Long(d, 4), 2u);
    EXPECT_EQ(Long(d, 112), f2);  // the only free frame
    EXPECT_EQ(Long(d, 116), f2);
    EXPECT_EQ(FrameAt(d, f2).type, 1);
    EXPECT_EQ(FrameAt(d, f2).next, 0u);
    EXPECT_EQ(FrameAt(d, f2).prev, 0u);
    EXPECT_EQ(FrameAt(d, f1).next, f3);
    EXPECT_EQ(FrameAt(d, f3).prev, f1);
    std::vector<testing::IndexView> idx = IndexOf(ReadBytes(Sqi()));
    ASSERT_EQ(idx.size(), 2u);
    EXPECT_EQ(idx[0].uid, 1u);
    EXPECT_EQ(idx[1].uid, 3u);

    // A smaller message fits the freed frame, which keeps its length.
    const std::size_t sizeBefore = d.size();
    // This message needs 238 + 1 + 2 + 1 = 242 bytes, and the freed frame offers 244.
    ASSERT_EQ(Post("Bob", "4\r"), 0);
    EXPECT_EQ(area.GetMsgNum(), 4u);
    d = ReadBytes(Sqd());
    EXPECT_EQ(d.size(), sizeBefore);
    EXPECT_EQ(Long(d, 112), 0u);
    EXPECT_EQ(Long(d, 116), 0u);
    EXPECT_EQ(Long(d, 108), f2);  // last of the message chain
    EXPECT_EQ(FrameAt(d, f2).type, 0);
    // The frame length must stay 244, since it tells how much room the frame takes in the file.
    // Only the message length shrinks to 242.
    EXPECT_EQ(FrameAt(d, f2).frameLength, 238u + 1 + 4 + 1);
    EXPECT_EQ(FrameAt(d, f2).msgLength, 238u + 1 + 2 + 1);
    // The reused frame lies between the other two in the file but comes last in the chain and in
    // the index. Message order follows the links, not the offsets.
    EXPECT_EQ(FrameAt(d, f2).prev, f3);
    EXPECT_EQ(FrameAt(d, f3).next, f2);
    idx = IndexOf(ReadBytes(Sqi()));
    ASSERT_EQ(idx.size(), 3u);
    EXPECT_EQ(idx[2].offset, f2);
    EXPECT_EQ(idx[2].uid, 4u);
}

TEST_F(SquishWriteTest, DeletingTheEndsOfTheChain) {
    CreateAndOpen();
    ASSERT_EQ(Post("Bob", "a\r"), 0);
    ASSERT_EQ(Post("Bob", "b\r"), 0);
    uint32_t first = IndexOf(ReadBytes(Sqi()))[0].offset;
    uint32_t second = IndexOf(ReadBytes(Sqi()))[1].offset;
    area.SeekFirst(2);
    ASSERT_OK(area.DeleteMsg());
    std::vector<uint8_t> d = ReadBytes(Sqd());
    // Removing the tail moves the header's last frame back to its predecessor, whose forward link
    // must become 0. Otherwise the chain would run on into a free frame.
    EXPECT_EQ(Long(d, 108), first);
    EXPECT_EQ(FrameAt(d, first).next, 0u);
    area.SeekFirst(1);
    ASSERT_OK(area.DeleteMsg());
    d = ReadBytes(Sqd());
    EXPECT_EQ(Long(d, 104), 0u);
    EXPECT_EQ(Long(d, 108), 0u);
    EXPECT_EQ(Long(d, 4), 0u);
    EXPECT_TRUE(ReadBytes(Sqi()).empty());
    // Both frames are free, in the order they were freed.
    EXPECT_EQ(Long(d, 112), second);
    EXPECT_EQ(Long(d, 116), first);
    EXPECT_EQ(FrameAt(d, second).next, first);
    EXPECT_EQ(FrameAt(d, first).prev, second);
    // A second delete of a message already gone changes nothing.
    EXPECT_FALSE(area.DeleteMsg().ok());
    // Compared with the bytes read before the second attempt, so a frame put on the free chain
    // twice would be noticed.
    EXPECT_EQ(ReadBytes(Sqd()), d);
}

// Free frames of 500, 300 and 400 bytes, in that chain order, laid out by hand.
class SquishBestFitTest : public testing::SquishBaseTest {
  protected:
    void SetUp() override {
        // The frames come out at 256, 784 and 1112, and the data ends at 1540.
        const uint32_t a = 256, b = a + 28 + 500, c = b + 28 + 300, end = c + 28 + 400;
        frames = {a, b, c};
        BaseFields base;
        base.firstFree = a;
        base.lastFree = c;
        base.endOfData = end;
        std::vector<uint8_t> d = BaseHeaderBytes(base);
        d.resize(end, 0xEE);
        // The fields are next, previous, frame length, message length, control length and type,
        // where type 1 marks a free frame.
        PutFrame(d, a, FrameFields{b, 0, 500, 0, 0, 1});
        PutFrame(d, b, FrameFields{c, a, 300, 0, 0, 1});
        PutFrame(d, c, FrameFields{0, b, 400, 0, 0, 1});
        ASSERT_OK(OpenFixture(d, {}));
    }

    // A message of exactly need bytes after its frame header.
    uint16_t PostOfLength(uint32_t need) {
        area.NewMsg();
        // The 2 stands for the NUL after the empty control information and the one after the text.
        // A need of 350 gives 110 characters: 238 + 1 + 110 + 1 = 350.
        area.PutString(std::string(need - 238 - 2, 'x'));
        return area.WriteMsg();
    }

    std::vector<uint32_t> frames;
};

TEST_F(SquishBestFitTest, SmallestFrameThatFitsExactFitFirstOrTheEnd) {
    const uint32_t a = frames[0], b = frames[1], c = frames[2];
    // The steps build on each other. The 350 bytes pass over the 500 frame, though it heads the
    // free chain, and take the 400 one. The 300 bytes take their exact fit, and 600 finds only the
    // 500 frame left, so it goes to the end of the data.
    struct Step {
        uint32_t need;
        uint32_t expectedOffset;  // 0: at the end of the data
        uint32_t firstFree, lastFree;
    } steps[] = {
        {350, c, a, b},  // 400 is the smallest that fits 350
        {300, b, a, a},  // the exact fit
        {600, 0, a, a},  // nothing fits: appended
    };
    for (const Step& s : steps) {
        // Read afresh for each step, because its size is where an appended frame must start, and a
        // reused frame must keep the length it has here.
        std::vector<uint8_t> before = ReadBytes(Sqd());
        ASSERT_EQ(PostOfLength(s.need), 0) << s.need;
        std::vector<uint8_t> d = ReadBytes(Sqd());
        uint32_t at = IndexOf(ReadBytes(Sqi())).back().offset;
        EXPECT_EQ(at, s.expectedOffset ? s.expectedOffset : before.size()) << s.need;
        EXPECT_EQ(Long(d, 112), s.firstFree) << s.need;
        EXPECT_EQ(Long(d, 116), s.lastFree) << s.need;
        EXPECT_EQ(FrameAt(d, at).msgLength, s.need);
        EXPECT_EQ(FrameAt(d, at).frameLength,
                  s.expectedOffset ? FrameAt(before, at).frameLength : s.need);
    }
    std::vector<uint8_t> d = ReadBytes(Sqd());
    // The free chain is the 500 frame alone; the messages are chained c, b, end.
    EXPECT_EQ(FrameAt(d, a).next, 0u);
    EXPECT_EQ(FrameAt(d, a).prev, 0u);
    EXPECT_EQ(Long(d, 104), c);
    EXPECT_EQ(FrameAt(d, c).next, b);
    EXPECT_EQ(FrameAt(d, b).prev, c);
    EXPECT_EQ(Long(d, 120), d.size());
}

TEST_F(SquishWriteTest, PurgeKeepsTheMaximumAndTheMessagesToSkip) {
    // The purge runs with each post and takes the oldest message behind the skipped ones. With a
    // maximum of 3 and 1 to skip, the fourth post removes message 2 and the fifth removes 3, which
    // leaves 1, 4 and 5. A maximum of 0 means no limit.
    struct Case {
        uint32_t maxMsgs, skip, posts;
        std::vector<uint32_t> uids;
    } cases[] = {
        {2, 0, 3, {2, 3}},
        {3, 1, 5, {1, 4, 5}},
        {0, 0, 4, {1, 2, 3, 4}},
        // Only the new message is left to remove beyond the skipped ones: it stays.
        {1, 1, 2, {1, 2}},
    };
    for (const Case& c : cases) {
        testing::TempDir d;
        SquishArea a;
        std::string base = d / "p";
        a.SetAreaPath(base);
        ASSERT_OK(a.CreateArea(static_cast<uint16_t>(c.maxMsgs), 0));
        std::vector<uint8_t> hdr = ReadBytes(base + ".sqd");
        // CreateArea has no argument for the number of messages to skip, so it is patched into the
        // header before the area is opened.
        Put32(hdr, 12, c.skip);
        WriteBytes(base + ".sqd", hdr);
        ASSERT_OK(a.OpenArea());
        for (uint32_t i = 0; i < c.posts; ++i) {
            a.NewMsg();
            a.PutLine("m");
            ASSERT_EQ(a.WriteMsg(), 0);
        }
        // The new message is current and the last one.
        EXPECT_EQ(a.GetMsgNum(), c.posts);
        // The display number is the position among the messages left, not the unique id. In the
        // second case the last post has id 5 and display number 3.
        EXPECT_EQ(a.GetDisplayNum(), c.uids.size());
        std::vector<uint32_t> got;
        for (const testing::IndexView& r : IndexOf(ReadBytes(base + ".sqi"))) got.push_back(r.uid);
        EXPECT_EQ(got, c.uids) << c.maxMsgs << "/" << c.skip;
        EXPECT_EQ(Long(ReadBytes(base + ".sqd"), 4), c.uids.size());
    }
}

TEST_F(SquishWriteTest, LastReadEntriesPerUser) {
    CreateAndOpen();
    // Eight bytes hold the four-byte entries of users 0 and 1. User 2 lies past the end of the
    // file and reads as 0 until its entry is written, which grows the file to 12 bytes.
    WriteBytes(Sql(), std::string(8, '\0'));
    EXPECT_EQ(area.GetLastRead(2), 0u);
    area.SetLastRead(2, 17);
    std::vector<uint8_t> l = ReadBytes(Sql());
    ASSERT_EQ(l.size(), 12u);
    EXPECT_EQ(Long(l, 8), 17u);
    EXPECT_EQ(Long(l, 0), 0u);
    EXPECT_EQ(area.GetLastRead(2), 17u);
    // An entry inside the file is overwritten in place, so the size stays at 12.
    area.SetLastRead(0, 5);
    EXPECT_EQ(area.GetLastRead(0), 5u);
    EXPECT_EQ(ReadBytes(Sql()).size(), 12u);
}

TEST_F(SquishWriteTest, UnsentBitsFollowTheAreaKind) {
    CreateAndOpen();
    // The file stores the opposite of unsent: a bit is set once the message is sent, 0x10000 in an
    // echomail area and 0x0008 in a netmail area. A local area stores neither.
    struct Case {
        uint8_t kind;
        bool unsent;
        uint32_t attr;
    } cases[] = {
        {kEchomailArea, false, 0x10000}, {kEchomailArea, true, 0}, {kNetmailArea, false, 0x0008},
        {kNetmailArea, true, 0},         {kLocalArea, false, 0},   {kLocalArea, true, 0},
    };
    for (const Case& c : cases) {
        area.SetAreaKind(c.kind);
        area.NewMsg();
        area.SetUnsent(c.unsent);
        ASSERT_EQ(area.WriteMsg(), 0);
        uint32_t at = IndexOf(ReadBytes(Sqi())).back().offset;
        EXPECT_EQ(Long(ReadBytes(Sqd()), at + 28), c.attr) << int(c.kind) << c.unsent;
        // Loads the flags back from the file, so that IsUnsent does not just return what SetUnsent
        // was given.
        area.ReadHeader();
        // Without a sent bit a message counts as unsent, so in a local area it reads back as
        // unsent even after SetUnsent(false).
        EXPECT_EQ(area.IsUnsent(), c.attr == 0);
    }
}

}  // namespace
}  // namespace kestrel
