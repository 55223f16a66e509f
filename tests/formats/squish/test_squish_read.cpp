// Positioning, searching and reading, on bases this program wrote and on
// bases laid out by hand as another program may leave them.
#include <gtest/gtest.h>

#include "formats/squish/SquishFixture.h"
#include "support/StatusAssert.h"

namespace kestrel {
namespace {

using testing::BaseFields;
using testing::BaseHeaderBytes;
using testing::FrameFields;
using testing::Put16;
using testing::Put32;
using testing::PutFrame;
using testing::PutText;
using testing::ReadBytes;

// Drives one SquishArea through seeks, header reads, searches and whole-record reads, and checks
// both what the getters answer and what lies on disk. The tests share the fixture's area and its
// paths: some fill the base with Post or the setters, others lay out the data and index bytes by
// hand and open them with OpenFixture. Where stored values matter, a second SquishArea opens the
// same path, or the raw bytes are read back. The getters for header fields answer for the message
// last sought and read, so a seek and ReadHeader come before them, with IsReadComplete telling
// whether the read succeeded.
class SquishReadTest : public testing::SquishBaseTest {};

TEST_F(SquishReadTest, UniqueIdsAndPositionsAfterDeletes) {
    CreateAndOpen();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Post("Bob", "m\r"), 0);
    EXPECT_EQ(area.HighestNum(), 5u);
    area.SeekFirst(2);
    ASSERT_OK(area.DeleteMsg());
    area.SeekFirst(4);
    ASSERT_OK(area.DeleteMsg());

    struct Case {
        // The uid asked for need not exist: the seek lands on the first one at or above it. With 2
        // and 4 deleted, seeking 2 gives 3 and seeking 4 gives 5, while 0 acts like 1.
        uint32_t seek;
        uint32_t uid;  // 0xFFFFFFFF: nothing found
        // One-based place among the messages left. When nothing is found it is one past the count,
        // here 4 for the three messages 1, 3 and 5.
        uint32_t display;
    } cases[] = {{0, 1, 1}, {1, 1, 1}, {2, 3, 2}, {4, 5, 3}, {5, 5, 3}, {6, 0xFFFFFFFFu, 4}};
    for (const Case& c : cases) {
        area.SeekFirst(c.seek);
        EXPECT_EQ(area.GetMsgNum(), c.uid) << c.seek;
        EXPECT_EQ(area.GetDisplayNum(), c.display) << c.seek;
        EXPECT_EQ(area.SeekFound(), c.uid != 0xFFFFFFFFu) << c.seek;
    }
    area.SeekFirst(5);
    area.SeekPrior();
    EXPECT_EQ(area.GetMsgNum(), 3u);
    // The first step back goes from 3 to 1, the second runs off the front, which must read as not
    // found.
    area.SeekPrior();
    area.SeekPrior();
    EXPECT_FALSE(area.SeekFound());
    // A saved position comes back as the same message.
    area.SeekFirst(3);
    uint32_t token = area.SavePosition();
    area.SeekNext();
    area.RestorePosition(token);
    EXPECT_EQ(area.GetMsgNum(), 3u);
    // Deletion lowers the count to 3, but the highest number stays 5 because message 5 is still
    // there.
    EXPECT_EQ(area.CountMsgs(), 3u);
    EXPECT_EQ(area.HighestNum(), 5u);
}

TEST_F(SquishReadTest, SeekNextAfterDeleteReachesTheFollowingMessage) {
    CreateAndOpen();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(Post("Bob", "m\r"), 0);
    ASSERT_TRUE(area.LockArea());
    std::vector<uint32_t> seen;
    for (area.SeekFirst(1); area.SeekFound(); area.SeekNext()) {
        area.ReadHeader();
        seen.push_back(area.GetMsgNum());
        // Uids 1 and 3 go while the walk stands on them. The next SeekNext must give 2 and 4; a
        // walk that counted places after the index closed up would skip them.
        if (area.GetMsgNum() % 2 == 1) {
            ASSERT_OK(area.DeleteMsg());
        }
    }
    ASSERT_TRUE(area.UnlockArea());
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3, 4}));
    std::vector<uint32_t> left;
    // Read from the index file after the unlock, so this checks what was stored and not only what
    // the area believes.
    for (const testing::IndexView& r : testing::IndexOf(ReadBytes(Sqi()))) left.push_back(r.uid);
    EXPECT_EQ(left, (std::vector<uint32_t>{2, 4}));
}

TEST_F(SquishReadTest, HeaderFieldsComeBack) {
    CreateAndOpen();
    area.SetAreaKind(kNetmailArea);
    area.NewMsg();
    area.SetFrom("Alice");
    area.SetTo("Bob");
    area.SetSubject("");
    area.SetOrig(FidoAddress{2, 5, 7, 1});
    area.SetDest(FidoAddress{1, 2, 3, 4});
    area.SetDate("12-31-79");
    // The stored time counts seconds in pairs, so an odd one can't come back: 31 becomes 15 pairs,
    // which reads as 30.
    area.SetTime("23:59:31");
    area.SetReplyTo(11);
    area.SetNextReply(12);
    area.SetLocal(true);
    area.SetCrash(true);
    area.SetKillSent(true);
    area.SetFileAttach(true);
    area.SetReceiptReq(true);
    area.SetAuditReq(true);
    area.SetIsReceipt(true);
    area.SetFileReq(true);
    area.SetUnsent(false);
    ASSERT_EQ(area.WriteMsg(), 0);

    // A separate object has only the files to go by, so values still held in the writer's memory
    // can't make the checks pass.
    SquishArea other;
    other.SetAreaPath(Base());
    ASSERT_OK(other.OpenArea());
    other.SeekFirst(1);
    other.ReadHeader();
    ASSERT_TRUE(other.IsReadComplete());
    EXPECT_EQ(other.GetFrom(), "Alice");
    EXPECT_EQ(other.GetTo(), "Bob");
    EXPECT_EQ(other.GetSubject(), "");
    // 79 is 2079; the seconds keep the even second below.
    EXPECT_EQ(other.GetDate(), "12-31-79");
    EXPECT_EQ(other.GetTime(), "23:59:30");
    EXPECT_EQ(other.GetReplyTo(), 11u);
    EXPECT_EQ(other.GetNextReply(), 12u);
    FidoAddress o, d;
    other.GetOrig(o);
    other.GetDest(d);
    EXPECT_EQ(FormatAddress(o), "2:5/7.1");
    EXPECT_EQ(FormatAddress(d), "1:2/3.4");
    EXPECT_TRUE(other.IsLocal() && other.IsCrash() && other.IsKillSent() && other.IsFileAttach());
    EXPECT_TRUE(other.IsReceiptReq() && other.IsAuditReq() && other.IsReceipt() &&
                other.IsFileReq());
    // These flags were left unset or set to false; a set bit here would mean that one attribute is
    // stored in another's place.
    EXPECT_FALSE(other.IsPrivate() || other.IsReceived() || other.IsDeleted() || other.IsUnsent());
    EXPECT_EQ(other.GetBoard(), 0);
    EXPECT_EQ(other.GetIdentity(), area.GetIdentity());
    // Two empty identities would also compare equal, so the check above needs this one.
    EXPECT_FALSE(area.GetIdentity().empty());
    // The mark a move compares is the getters' answers, a NUL between each
    // two; a header not read whole marks names only.
    auto mark = [](MsgArea& a) {
        std::string joined;
        a.AppendHeaderMark(joined);
        return joined;
    };
    const std::string z(1, '\0');
    // Five fields take four separators. The empty subject still holds its place, hence the two
    // NULs in a row after Bob.
    EXPECT_EQ(mark(other), "Alice" + z + "Bob" + z + z + "12-31-79" + z + "23:59:30");
    // The base has one message, so this steps past the end and the read that follows can't
    // complete.
    other.SeekNext();
    other.ReadHeader();
    ASSERT_FALSE(other.IsReadComplete());
    EXPECT_EQ(mark(other), z + z + z + z);
}

// A reader without the lock looks at the files again whenever it locks or
// starts over: a header rewritten in place, which leaves the base header
// and the index byte for byte as they were, is seen too.
TEST_F(SquishReadTest, AReaderSeesWhatAnotherWriterChangedAtEachFreshLook) {
    CreateAndOpen();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Post("Bob", "m\r"), 0);
    SquishArea reader;
    reader.SetReadOnly(true);
    reader.SetAreaPath(Base());
    ASSERT_OK(reader.OpenArea());
    ASSERT_TRUE(reader.LockArea());
    reader.SeekFirst(2);
    reader.ReadHeader();
    ASSERT_TRUE(reader.IsReadComplete());
    EXPECT_FALSE(reader.IsPrivate());
    ASSERT_TRUE(reader.UnlockArea());

    const std::vector<uint8_t> sqiBefore = ReadBytes(Sqi());
    const std::vector<uint8_t> sqdBefore = ReadBytes(Sqd());
    area.SeekFirst(2);
    area.ReadHeader();
    area.SetPrivate(true);
    ASSERT_OK(area.RewriteHeader());
    // An index record holds the offset, the uid and a hash with the received bit. Private is in
    // none of them, so the index can't reveal the change.
    ASSERT_EQ(ReadBytes(Sqi()), sqiBefore);
    const std::vector<uint8_t> sqdAfter = ReadBytes(Sqd());
    ASSERT_TRUE(std::equal(sqdBefore.begin(), sqdBefore.begin() + 256, sqdAfter.begin()));

    // The first pass takes a new look by locking; the second has no lock, so SeekFirst itself has
    // to start over.
    for (bool lock : {true, false}) {
        if (lock) {
            ASSERT_TRUE(reader.LockArea());
        }
        reader.SeekFirst(2);
        reader.ReadHeader();
        ASSERT_TRUE(reader.IsReadComplete()) << lock;
        EXPECT_TRUE(reader.IsPrivate()) << lock;
        if (lock) {
            ASSERT_TRUE(reader.UnlockArea());
        }
    }
    // And a message added since is there at the next look, counted too.
    ASSERT_EQ(Post("Carol", "n\r"), 0);
    EXPECT_EQ(reader.CountMsgs(), 4u);
    ASSERT_TRUE(reader.LockArea());
    reader.SeekFirst(4);
    reader.ReadHeader();
    ASSERT_TRUE(reader.IsReadComplete());
    EXPECT_EQ(reader.GetTo(), "Carol");
    ASSERT_TRUE(reader.UnlockArea());
}

// A walk through many messages of all sizes, short and longer than the
// stretch of the file read at a time, gets each of them whole.
TEST_F(SquishReadTest, AWalkReadsEveryMessageWholeWhateverItsLength) {
    CreateAndOpen();
    std::vector<std::string> texts;
    ASSERT_TRUE(area.LockArea());
    for (int i = 0; i < 120; ++i) {
        // From a few bytes to about 40 KB, in an order that puts message
        // ends at every kind of place.
        const std::size_t length = 1 + (static_cast<std::size_t>(i) * 7919) % 40000;
        // Message 0 gets 1 character, message 1 gets 7920, and message 6 wraps round to 7515; the
        // closing CR comes on top.
        std::string text;
        // The alphabet starts one letter later in each message, so text taken from a neighbour
        // doesn't match. A CR follows every 60 letters.
        for (std::size_t k = 0; k < length; ++k)
            text.push_back(k % 61 == 60 ? '\r' : static_cast<char>('a' + (k + i) % 26));
        texts.push_back(text + "\r");
        MsgRecord r;
        r.from = "Sender " + std::to_string(i);
        r.to = "All";
        r.subject = "Length " + std::to_string(length);
        r.text = texts.back();
        ASSERT_OK(area.WriteRecord(r));
    }
    ASSERT_TRUE(area.UnlockArea());

    SquishArea reader;
    reader.SetReadOnly(true);
    reader.SetAreaPath(Base());
    ASSERT_OK(reader.OpenArea());
    ASSERT_TRUE(reader.LockArea());
    std::size_t n = 0;
    for (reader.SeekFirst(1); reader.SeekFound(); reader.SeekNext(), ++n) {
        // Stops a walk that returns too many messages before texts[n] runs past its end; the count
        // after the loop catches one that returns too few.
        ASSERT_LT(n, texts.size());
        MsgRecord got;
        ASSERT_OK(reader.ReadRecord(got));
        EXPECT_EQ(got.from, "Sender " + std::to_string(n));
        EXPECT_EQ(got.text, texts[n]) << n;
    }
    EXPECT_EQ(n, texts.size());
    ASSERT_TRUE(reader.UnlockArea());
}

TEST_F(SquishReadTest, IdentityTellsBasesApart) {
    CreateAndOpen();
    SquishArea same, sibling;
    // The same directory spelled another way, so the identity can't be just the path as given.
    // This object is never opened: the identity must be available without that.
    same.SetAreaPath(dir.path() + "/./AREA");
    sibling.SetAreaPath(dir / "other");
    ASSERT_OK(sibling.CreateArea(0, 0));
    EXPECT_EQ(same.GetIdentity(), area.GetIdentity());
    EXPECT_NE(sibling.GetIdentity(), area.GetIdentity());
}

TEST_F(SquishReadTest, SearchByRecipientSkipsReceivedAndOtherNames) {
    CreateAndOpen();
    ASSERT_EQ(Post("John Smith", "1\r", true), 0);  // received
    ASSERT_EQ(Post("Someone Else", "2\r"), 0);
    ASSERT_EQ(Post("JOHN SMITH", "3\r"), 0);
    ASSERT_EQ(Post("Sysop", "4\r"), 0);
    ASSERT_EQ(Post("john smith", "5\r"), 0);
    std::vector<uint32_t> found;
    // Either name may match, whatever its case. Message 1 has the right name but is received, and
    // 2 has neither name; 3 and 5 match the first name and 4 the second.
    for (area.SeekFirstFor("John Smith", "SYSOP"); area.FoundFor(); area.SeekNextFor()) {
        found.push_back(area.GetMsgNum());
    }
    EXPECT_EQ(found, (std::vector<uint32_t>{3, 4, 5}));
}

TEST_F(SquishReadTest, AnotherProgramsBaseWithALongerHeaderAndNoControlNul) {
    // Header length 300: the extra 44 bytes are carried unchanged.
    const uint32_t hl = 300;
    const std::string ctrl = "\1MSGID: 1:2/3 abcd";  // no closing NUL
    const std::string text = "First line\r\nSecond\x8D line\r";
    // 238 bytes of message header, 18 of control information and 25 of text make 281.
    const uint32_t msgLen = 238 + ctrl.size() + text.size();
    BaseFields f;
    f.numMsgs = 1;
    f.highMsg = 1;
    // The only message is number 1 but has uid 7, so a reader that confuses the two is caught, and
    // the next message must get 8.
    f.nextUid = 8;
    f.firstFrame = hl;
    f.lastFrame = hl;
    // The frame is 10 bytes longer than its message, so data ends at 300 + 28 + 281 + 10 = 619.
    f.endOfData = hl + 28 + msgLen + 10;
    std::vector<uint8_t> d = BaseHeaderBytes(f);
    Put16(d, 0, hl);
    Put16(d, 130, 0);  // frame header size left 0 by the other program
    // A filler that differs from zero shows below whether a write cleared or lost the extra bytes.
    d.resize(hl, 0x5A);
    PutFrame(d, hl, FrameFields{0, 0, msgLen + 10, msgLen, static_cast<uint32_t>(ctrl.size()), 0});
    std::vector<uint8_t> hdr(238, 0);
    PutText(hdr, 40, "Bob");
    d.insert(d.end(), hdr.begin(), hdr.end());
    d.insert(d.end(), ctrl.begin(), ctrl.end());
    d.insert(d.end(), text.begin(), text.end());
    d.resize(f.endOfData, 0);
    std::vector<uint8_t> idx(12, 0);
    // An index record is three 32-bit values: frame offset, uid and recipient hash.
    Put32(idx, 0, hl);
    Put32(idx, 4, 7);
    Put32(idx, 8, HashName("Bob"));
    ASSERT_OK(OpenFixture(d, idx));

    area.SeekFirst(1);
    ASSERT_EQ(area.GetMsgNum(), 7u);
    area.ReadHeader();
    ASSERT_TRUE(area.IsReadComplete());
    EXPECT_EQ(area.GetTo(), "Bob");
    // Without a NUL, only the control length in the frame header tells where the kludge ends and
    // the text begins. The line feed and the 0x8D byte are dropped from the lines.
    EXPECT_EQ(Lines(), (std::vector<std::string>{ctrl, "First line", "Second line"}));

    // Writing keeps the header's length and its extra bytes; a frame header
    // size of 0 becomes 28.
    ASSERT_EQ(Post("Carol", "new\r"), 0);
    EXPECT_EQ(area.GetMsgNum(), 8u);
    std::vector<uint8_t> after = ReadBytes(Sqd());
    EXPECT_EQ(testing::Word(after, 0), hl);
    EXPECT_EQ(testing::Word(after, 130), 28);
    for (std::size_t i = 256; i < hl; ++i) ASSERT_EQ(after[i], 0x5A) << i;
    // The new frame starts where the data used to end, at 619, after the slack of the first frame.
    EXPECT_EQ(testing::IndexOf(ReadBytes(Sqi())).back().offset, f.endOfData);
}

TEST_F(SquishReadTest, IndexOfExactlyTheLimitOpensAndIsFull) {
    // 5,200 messages of 240 bytes: the table is full.
    constexpr uint32_t kFrame = 28 + 240;
    BaseFields f;
    f.numMsgs = 5200;
    f.highMsg = 5200;
    f.nextUid = 5201;
    f.firstFrame = 256;
    f.lastFrame = 256 + 5199 * kFrame;
    f.endOfData = 256 + 5200 * kFrame;
    std::vector<uint8_t> d = BaseHeaderBytes(f);
    d.resize(f.endOfData, 0);
    std::vector<uint8_t> idx(5200 * 12, 0);
    for (uint32_t i = 0; i < 5200; ++i) {
        const uint32_t at = 256 + i * kFrame;
        // Frames link both ways by file offset, with 0 ending the chain at either side. The 240
        // bytes are a 238-byte message header, one byte of control information and one of text.
        PutFrame(d, at,
                 FrameFields{i < 5199 ? at + kFrame : 0, i > 0 ? at - kFrame : 0, 240, 240, 1, 0});
        Put32(idx, i * 12, at);
        // Uids run from 1 to 5200. The hash stays 0, which is also what HashName gives for the
        // empty recipient names here.
        Put32(idx, i * 12 + 4, i + 1);
    }
    ASSERT_OK(OpenFixture(d, idx));
    // Taken after opening, so a difference below can only come from the refused post.
    std::vector<uint8_t> before = ReadBytes(Sqd());
    EXPECT_EQ(Post("Bob", "x\r"), kSquishIndexFull);
    EXPECT_EQ(ReadBytes(Sqd()), before);
    // Compared with the bytes laid out above, so neither opening nor the refused post may have
    // touched the index.
    EXPECT_EQ(ReadBytes(Sqi()), idx);
}

}  // namespace
}  // namespace kestrel
