// Damaged bases: opening, reading and writing fail cleanly and change nothing.
#include <gtest/gtest.h>

#include <functional>

#include "formats/squish/SquishFixture.h"
#include "support/StatusAssert.h"

namespace kestrel {
namespace {

using testing::BaseFields;
using testing::BaseHeaderBytes;
using testing::FrameFields;
using testing::Long;
using testing::Put16;
using testing::Put32;
using testing::PutFrame;
using testing::ReadBytes;

// A sound base of three messages, laid out by hand, for the cases to damage.
struct Layout {
    static constexpr uint32_t kLen = 240;  // message header, control NUL, text NUL
    // The frames lie end to end behind a 256-byte base header, each 28 bytes of frame header plus
    // kLen. That puts kA at 256, kB at 524, kC at 792 and the end of data at 1060.
    static constexpr uint32_t kA = 256;
    static constexpr uint32_t kB = kA + 28 + kLen;
    static constexpr uint32_t kC = kB + 28 + kLen;
    static constexpr uint32_t kEnd = kC + 28 + kLen;

    BaseFields base;
    std::vector<uint8_t> sqd;
    std::vector<uint8_t> sqi;

    // Builds the data file and its index so that they agree on everything. Each case then breaks
    // one thing, so a refusal can be put down to that damage alone.
    Layout() {
        base.numMsgs = 3;
        base.highMsg = 3;
        base.nextUid = 4;
        base.firstFrame = kA;
        base.lastFrame = kC;
        base.endOfData = kEnd;
        sqd = BaseHeaderBytes(base);
        // The zero fill stands for the three messages: names and subjects are empty, and the last
        // two bytes of each message are the NULs that end control information and text.
        sqd.resize(kEnd, 0);
        sqi.resize(3 * 12, 0);
        // The fields are next, previous, frame length, message length, control length and type,
        // where 0 is a message and 1 a free frame. A link of 0 ends the chain at either side.
        PutFrame(sqd, kA, FrameFields{kB, 0, kLen, kLen, 1, 0});
        PutFrame(sqd, kB, FrameFields{kC, kA, kLen, kLen, 1, 0});
        PutFrame(sqd, kC, FrameFields{0, kB, kLen, kLen, 1, 0});
        for (uint32_t i = 0; i < 3; ++i) {
            // An index record takes 12 bytes: the frame offset at 0, the message id at 4, and four
            // more that stay zero here. Record 1 thus holds offset 524 and id 2.
            Put32(sqi, i * 12, kA + i * (28 + kLen));
            Put32(sqi, i * 12 + 4, i + 1);
        }
    }
};

class SquishDamagedTest : public testing::SquishBaseTest {};

// The control for the cases below: if the undamaged layout could not be read and written, their
// refusals would prove nothing about the damage.
TEST_F(SquishDamagedTest, SoundLayoutReadsAndWrites) {
    Layout l;
    ASSERT_OK(OpenFixture(l.sqd, l.sqi));
    int read = 0;
    for (area.SeekFirst(1); area.SeekFound(); area.SeekNext()) {
        area.ReadHeader();
        read += area.IsReadComplete();
    }
    EXPECT_EQ(read, 3);
    EXPECT_EQ(Post("Bob", "x\r"), 0);
}

TEST_F(SquishDamagedTest, OpenRefusesDamagedHeadersAndIndexes) {
    struct Case {
        const char* what;
        std::function<void(Layout&)> damage;
        // The code OpenArea must give. A base that is too large is told apart from one that is
        // damaged.
        ErrorCode result;
    } cases[] = {
        {"end of data beyond the file", [](Layout& l) { Put32(l.sqd, 120, Layout::kEnd + 1); },
         ErrorCode::kDamaged},
        {"end of data inside the header", [](Layout& l) { Put32(l.sqd, 120, 100); },
         ErrorCode::kDamaged},
        {"header length above 356", [](Layout& l) { Put16(l.sqd, 0, 357); }, ErrorCode::kDamaged},
        {"header length below 256", [](Layout& l) { Put16(l.sqd, 0, 100); }, ErrorCode::kDamaged},
        {"data file shorter than its header", [](Layout& l) { l.sqd.resize(200); },
         ErrorCode::kDamaged},
        {"index of 5,201 records",
         [](Layout& l) {
             // The added records get ids 4 to 5201, so the ids still ascend and an index out of
             // order cannot be the reason for the refusal.
             l.sqi.resize(5201 * 12, 0);
             for (uint32_t i = 3; i < 5201; ++i) Put32(l.sqi, i * 12 + 4, i + 1);
         },
         ErrorCode::kFull},
    };
    for (const Case& c : cases) {
        Layout l;
        c.damage(l);
        // A new area for each case, so that no table or status is carried over from the one
        // before.
        SquishArea a;
        testing::WriteBytes(Sqd(), l.sqd);
        testing::WriteBytes(Sqi(), l.sqi);
        a.SetAreaPath(Base());
        EXPECT_EQ(a.OpenArea().code(), c.result) << c.what;
        // After a failed open the area must not lock or write either. The comparisons below hold
        // the files against the damaged bytes, so an attempt at repair would fail the case too.
        EXPECT_FALSE(a.LockArea()) << c.what;
        EXPECT_NE(a.WriteMsg(), 0) << c.what;
        EXPECT_EQ(ReadBytes(Sqd()), l.sqd) << c.what;
        EXPECT_EQ(ReadBytes(Sqi()), l.sqi) << c.what;
    }
}

TEST_F(SquishDamagedTest, MissingFiles) {
    area.SetAreaPath(Base());
    EXPECT_EQ(area.OpenArea().code(), ErrorCode::kNotFound);
    // Now the index exists, though empty, and the data file still does not: half a base counts as
    // not found, just like none.
    testing::WriteBytes(Sqi(), std::string());
    EXPECT_EQ(area.OpenArea().code(), ErrorCode::kNotFound);
}

// Each case damages message 2 only, through its index record at byte 12 or its frame at kB.
// Messages 1 and 3 must stay readable, so one bad frame may not end the walk.
TEST_F(SquishDamagedTest, DamagedFramesReadAsIncompleteAndAreNeverDeleted) {
    struct Case {
        const char* what;
        std::function<void(Layout&)> damage;
    } cases[] = {
        {"frame offset past the end of the file",
         [](Layout& l) { Put32(l.sqi, 12, Layout::kEnd + 1000); }},
        {"frame header cut by the end of the file",
         [](Layout& l) { Put32(l.sqi, 12, Layout::kEnd - 10); }},
        {"frame offset inside the base header", [](Layout& l) { Put32(l.sqi, 12, 8); }},
        {"no frame id there", [](Layout& l) { Put32(l.sqd, Layout::kB, 0x12345678); }},
        {"message longer than the file",
         [](Layout& l) {
             // Frame length and message length are raised together, so the message still fits its
             // frame and only a comparison with the file size shows the damage.
             Put32(l.sqd, Layout::kB + 12, 0x7FFFFFF0);
             Put32(l.sqd, Layout::kB + 16, 0x7FFFFFF0);
         }},
        {"message longer than its frame", [](Layout& l) { Put32(l.sqd, Layout::kB + 16, 250); }},
        {"message shorter than its header", [](Layout& l) { Put32(l.sqd, Layout::kB + 16, 100); }},
        {"control information beyond the message",
         [](Layout& l) { Put32(l.sqd, Layout::kB + 20, 3); }},
    };
    for (const Case& c : cases) {
        Layout l;
        c.damage(l);
        SquishArea a;
        testing::WriteBytes(Sqd(), l.sqd);
        testing::WriteBytes(Sqi(), l.sqi);
        a.SetAreaPath(Base());
        // Opening succeeds although a frame is bad: damage to a single message shows only when
        // that message is read.
        ASSERT_OK(a.OpenArea()) << c.what;
        std::vector<bool> complete;
        for (a.SeekFirst(1); a.SeekFound(); a.SeekNext()) {
            a.ReadHeader();
            complete.push_back(a.IsReadComplete());
            // An incomplete read must leave nothing behind from the message before it: the fields
            // are empty, and the text is at its end at once.
            if (!a.IsReadComplete()) {
                EXPECT_EQ(a.GetTo(), "") << c.what;
                EXPECT_EQ(a.GetDate(), "") << c.what;
                a.RewindText();
                EXPECT_EQ(a.GetChar(), 0) << c.what;
                EXPECT_TRUE(a.AtEnd) << c.what;
            }
        }
        EXPECT_EQ(complete, (std::vector<bool>{true, false, true})) << c.what;
        a.SeekFirst(2);
        a.ReadHeader();
        // Holds only for the cases that changed the offset in the index. Where the frame itself
        // was damaged in place, the index still says kB and nothing is asked of the delete.
        if (Long(l.sqi, 12) != Layout::kB) {
            // The index does not point at a frame: deleting would unlink garbage.
            EXPECT_FALSE(a.DeleteMsg().ok()) << c.what;
            EXPECT_EQ(ReadBytes(Sqd()), l.sqd) << c.what;
            EXPECT_EQ(ReadBytes(Sqi()), l.sqi) << c.what;
        }
    }
}

// The bytes behind the frame header of the message at offset: message
// header, control information and text.
std::vector<uint8_t> MessageBytes(const std::vector<uint8_t>& d, uint32_t offset) {
    // Leaving out the 28 bytes of frame header lets a repair change the links without counting as
    // a change to the message.
    return std::vector<uint8_t>(d.begin() + offset + 28, d.begin() + offset + 28 + Layout::kLen);
}

TEST_F(SquishDamagedTest, BrokenChainsAreRefusedOrRelinkedFromTheIndex) {
    // Refused: what no interrupted writer leaves behind (a free frame that is
    // a message's frame overwritten); nothing is written. Relinked: links and
    // chain ends that disagree with a sound index, as a writer killed between
    // two of its links leaves them; every message stays as it was.
    struct Case {
        const char* what;
        std::function<void(Layout&)> damage;
        uint32_t deletePos;  // the message to delete; 0: none
        // True: delete and post both succeed and the base agrees afterwards. False: both fail as
        // damaged, and the two files keep every byte.
        bool relinked;
    } cases[] = {
        {"free chain looping on itself",
         [](Layout& l) {
             // A frame too small for anything, naming itself as the next free one.
             Put32(l.sqd, 112, Layout::kB);
             Put32(l.sqd, 116, Layout::kB);
             // With kB as its own successor the chain has no end, so a search for a large enough
             // frame would never stop unless the loop is noticed.
             PutFrame(l.sqd, Layout::kB, FrameFields{Layout::kB, 0, 1, 0, 0, 1});
         },
         1, false},
        {"free chain of two frames leading back to the first",
         [](Layout& l) {
             Put32(l.sqd, 112, Layout::kA);
             Put32(l.sqd, 116, Layout::kB);
             // A leads to B and B back to A. No frame names itself, so comparing a frame with its
             // own link would not find this loop.
             PutFrame(l.sqd, Layout::kA, FrameFields{Layout::kB, 0, 1, 0, 0, 1});
             PutFrame(l.sqd, Layout::kB, FrameFields{Layout::kA, Layout::kA, 1, 0, 0, 1});
         },
         3, false},
        {"free frame longer than the file",
         [](Layout& l) {
             Put32(l.sqd, 112, Layout::kB);
             Put32(l.sqd, 116, Layout::kB);
             // The frame claims 0x10000000 bytes in a file of 1060. A message placed in it would
             // count on room that does not exist.
             PutFrame(l.sqd, Layout::kB, FrameFields{0, 0, 0x10000000, 0, 0, 1});
         },
         0, false},
        {"free chain ending before its recorded tail",
         [](Layout& l) {
             // The header gives kB as the head and kA as the tail, but kB links to 0. The walk
             // ends at kB and never meets the recorded tail.
             Put32(l.sqd, 112, Layout::kB);
             Put32(l.sqd, 116, Layout::kA);
             PutFrame(l.sqd, Layout::kB, FrameFields{0, 0, 1, 0, 0, 1});
         },
         0, false},
        {"free frame past the end of the file",
         [](Layout& l) {
             // Offset 1124 lies behind the end at 1060, so unlike the cases above no message frame
             // was overwritten. Index and message frames are still sound, and the base can be put
             // right.
             Put32(l.sqd, 112, Layout::kEnd + 64);
             Put32(l.sqd, 116, Layout::kEnd + 64);
         },
         1, true},
        {"message chain whose tail links onward",
         [](Layout& l) { Put32(l.sqd, Layout::kC + 4, Layout::kA); }, 3, true},
        {"message frame linking to itself",
         [](Layout& l) {
             // Both links of B name B itself, so they no longer tell which frames are its
             // neighbours. The delete of message 2 must still join A and C.
             Put32(l.sqd, Layout::kB + 4, Layout::kB);
             Put32(l.sqd, Layout::kB + 8, Layout::kB);
         },
         2, true},
        {"delete cut short after the first link: a neighbour passes over the frame",
         [](Layout& l) { Put32(l.sqd, Layout::kA + 4, Layout::kC); }, 2, true},
        {"delete cut short after both links",
         [](Layout& l) {
             // The chain A to C now agrees with itself, so only the index shows that B is missing.
             // Message 1 is deleted here, and the checks below want message 2 back at kB.
             Put32(l.sqd, Layout::kA + 4, Layout::kC);
             Put32(l.sqd, Layout::kC + 8, Layout::kA);
         },
         1, true},
    };
    // Indexed by message id less one, since ids 1 to 3 were given out in the order of the frames.
    const uint32_t frames[3] = {Layout::kA, Layout::kB, Layout::kC};
    for (const Case& c : cases) {
        Layout l;
        c.damage(l);
        SquishArea a;
        testing::WriteBytes(Sqd(), l.sqd);
        testing::WriteBytes(Sqi(), l.sqi);
        a.SetAreaPath(Base());
        ASSERT_OK(a.OpenArea()) << c.what;
        if (!c.relinked) {
            if (c.deletePos != 0) {
                a.SeekFirst(c.deletePos);
                ASSERT_TRUE(a.SeekFound()) << c.what;
                EXPECT_EQ(a.DeleteMsg().code(), ErrorCode::kDamaged) << c.what;
                EXPECT_TRUE(a.LastStatus().Is(ErrorCode::kDamaged)) << c.what;
                EXPECT_EQ(ReadBytes(Sqd()), l.sqd) << c.what;
                EXPECT_EQ(ReadBytes(Sqi()), l.sqi) << c.what;
                // The failed delete leaves the message current for the next step.
                a.SeekNext();
                // After the failed delete of message 1 the next is 2. After that of message 3
                // there is no next one, and GetMsgNum gives 0xFFFFFFFF.
                EXPECT_EQ(a.GetMsgNum(), c.deletePos + 1 <= 3 ? c.deletePos + 1 : 0xFFFFFFFFu);
            }
            a.NewMsg();
            a.PutLine("a message that fits no frame of 1 byte");
            // The post is tried after the refused delete on the same area: one refusal must not
            // let the next change through.
            EXPECT_EQ(a.WriteMsg(), kSquishDamaged) << c.what;
            EXPECT_TRUE(a.LastStatus().Is(ErrorCode::kDamaged)) << c.what;
            // The status must name the data file and carry a reason, so that the caller can report
            // more than the bare code.
            EXPECT_EQ(a.LastStatus().file(), Sqd()) << c.what;
            EXPECT_FALSE(a.LastStatus().detail().empty()) << c.what;
            EXPECT_EQ(ReadBytes(Sqd()), l.sqd) << c.what;
            EXPECT_EQ(ReadBytes(Sqi()), l.sqi) << c.what;
            continue;
        }
        if (c.deletePos != 0) {
            a.SeekFirst(c.deletePos);
            // In these cases the delete is the first change to the damaged base, so it is the one
            // that meets the bad links; the post then follows on what it left.
            EXPECT_OK(a.DeleteMsg()) << c.what;
        }
        a.NewMsg();
        a.PutLine("after the repair");
        EXPECT_EQ(a.WriteMsg(), 0) << c.what;
        std::vector<uint8_t> d = ReadBytes(Sqd());
        testing::ExpectBaseAgrees(d, ReadBytes(Sqi()), c.what);
        // The messages not deleted are all there, unchanged.
        std::vector<testing::IndexView> idx = testing::IndexOf(ReadBytes(Sqi()));
        // Three messages less the deleted one plus the post make three, or four where nothing was
        // deleted.
        ASSERT_EQ(idx.size(), c.deletePos != 0 ? 3u : 4u) << c.what;
        std::size_t at = 0;
        // The index position moves on only for messages that were kept. With message 2 deleted,
        // idx[0] has id 1, idx[1] id 3 and idx[2] the post.
        for (uint32_t uid = 1; uid <= 3; ++uid) {
            if (uid == c.deletePos) continue;
            ASSERT_EQ(idx[at].uid, uid) << c.what;
            EXPECT_EQ(idx[at].offset, frames[uid - 1]) << c.what;
            EXPECT_EQ(MessageBytes(d, frames[uid - 1]), MessageBytes(l.sqd, frames[uid - 1]))
                << c.what;
            ++at;
        }
        // The post gets the next unused id, 4; the id of the deleted message is not given out
        // again.
        EXPECT_EQ(idx[at].uid, 4u) << c.what;
        testing::PeerReading peer = testing::PeerRead(Base());
        // The second opinion of the peer program is taken only where it is installed, so the test
        // also runs without it.
        if (peer.available) {
            EXPECT_EQ(peer.exitCode, 0) << c.what << ": " << peer.err;
            EXPECT_EQ(peer.messages, static_cast<int>(idx.size())) << c.what;
        }
    }
}

TEST_F(SquishDamagedTest, HeaderCountingMoreMessagesThanTheIndexHolds) {
    Layout l;
    // Byte 4 of the base header is the message count. It now says 7 where index and frames hold 3.
    Put32(l.sqd, 4, 7);
    // The index counts (a deletion killed between its index and its header
    // looks the same): unlocked and locked, three messages; the first write
    // puts the header right.
    ASSERT_OK(OpenFixture(l.sqd, l.sqi));
    area.SeekFirst(1);
    int n = 0;
    for (; area.SeekFound(); area.SeekNext()) ++n;
    EXPECT_EQ(n, 3);
    ASSERT_TRUE(area.LockArea());
    EXPECT_EQ(area.CountMsgs(), 3u);
    EXPECT_EQ(ReadBytes(Sqd()), l.sqd);  // nothing written for a lock alone
    EXPECT_EQ(Post("Bob", "x\r"), 0);
    ASSERT_TRUE(area.UnlockArea());
    std::vector<uint8_t> d = ReadBytes(Sqd());
    // The new count is the three of the index plus the post. Adding to the old header value would
    // have given 8.
    EXPECT_EQ(Long(d, 4), 4u);
    testing::ExpectBaseAgrees(d, ReadBytes(Sqi()), "after the post");
    // Frame headers are left out of the comparison because the post has to link itself behind C.
    for (uint32_t at : {Layout::kA, Layout::kB, Layout::kC}) {
        EXPECT_TRUE(std::equal(l.sqd.begin() + at + 28, l.sqd.begin() + at + 28 + Layout::kLen,
                               d.begin() + at + 28));
    }
}

TEST_F(SquishDamagedTest, HeaderBehindItsIndexDoesNotHandOutTakenIds) {
    Layout l;
    Put32(l.sqd, 20, 2);  // next unique id, though ids 1 to 3 are taken
    ASSERT_OK(OpenFixture(l.sqd, l.sqi));
    ASSERT_EQ(Post("Bob", "x\r"), 0);
    // The post must go past the highest id in the index, 3. Taking the 2 from the header would
    // give two messages the same id.
    EXPECT_EQ(area.GetMsgNum(), 4u);
    EXPECT_EQ(Long(ReadBytes(Sqd()), 20), 5u);
    area.SeekFirst(4);
    area.ReadHeader();
    EXPECT_EQ(Lines(), std::vector<std::string>{"x"});
}

TEST_F(SquishDamagedTest, AppendCutShortIsWrittenOver) {
    // A writer killed after linking its new frame, before the header and
    // index were written back: the tail links to the old end of data.
    Layout l;
    Put32(l.sqd, Layout::kC + 4, Layout::kEnd);
    // The header still has kEnd as the end of data, so this frame lies outside the recorded base
    // and its room is there for the next append.
    PutFrame(l.sqd, Layout::kEnd, FrameFields{0, Layout::kC, 300, 300, 1, 0});
    // The body is filled with 0x11 rather than zeros, so that leftovers showing through in the new
    // message would spoil the text compared at the end.
    l.sqd.resize(Layout::kEnd + 28 + 300, 0x11);
    ASSERT_OK(OpenFixture(l.sqd, l.sqi));
    ASSERT_EQ(Post("Bob", "after\r"), 0);
    std::vector<uint8_t> d = ReadBytes(Sqd());
    // The new frame starts exactly at the old end of data, on top of the abandoned one, not behind
    // it at 1388.
    EXPECT_EQ(testing::IndexOf(ReadBytes(Sqi())).back().offset, Layout::kEnd);
    EXPECT_EQ(Long(d, 108), Layout::kEnd);
    // The link that C already had to kEnd is right again, now that a finished frame with C before
    // it and nothing behind it lies there.
    EXPECT_EQ(testing::FrameAt(d, Layout::kEnd).prev, Layout::kC);
    EXPECT_EQ(testing::FrameAt(d, Layout::kEnd).next, 0u);
    area.SeekFirst(4);
    area.ReadHeader();
    EXPECT_EQ(Lines(), std::vector<std::string>{"after"});
}

TEST_F(SquishDamagedTest, IndexGrownPastTheLimitIsNotUsedStale) {
    Layout l;
    ASSERT_OK(OpenFixture(l.sqd, l.sqi));
    // Makes the area hold a table of the three sound records, which is the stale copy the checks
    // below must not get to see.
    area.SeekFirst(1);
    ASSERT_TRUE(area.SeekFound());
    // Another program makes the index longer than the table holds.
    std::vector<uint8_t> longer = l.sqi;
    longer.resize(5201 * 12, 0);
    testing::WriteBytes(Sqi(), longer);
    EXPECT_FALSE(area.LockArea());
    EXPECT_TRUE(area.LastStatus().Is(ErrorCode::kFull));
    EXPECT_EQ(area.LastStatus().file(), Sqi());
    // The post fails with the code for a full index, not the one for damage: a caller can tell the
    // two apart.
    EXPECT_EQ(Post("Bob", "x\r"), kSquishIndexFull);
    // After the failed lock even message 1, which the old table had, must not be found. Serving it
    // would mean reading by an index that is no longer on disk.
    area.SeekFirst(1);
    EXPECT_FALSE(area.SeekFound());
    EXPECT_EQ(ReadBytes(Sqi()), longer);
    EXPECT_EQ(ReadBytes(Sqd()), l.sqd);
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

// Five messages with kludges and text, laid out by hand one behind the
// other: frame header, message header (sender, recipient, subject), control
// information, text.
struct FiveMessages {
    std::vector<uint8_t> sqd;
    std::vector<uint8_t> sqi;
    // Offset of each frame header; message n is at n - 1, here and in lengths.
    std::vector<uint32_t> offsets;
    // Counted without the 28 bytes of frame header.
    std::vector<uint32_t> lengths;  // message lengths

    // The closing NUL is part of the string, so size() gives the control length with it: 16 bytes
    // for a number of one digit.
    static std::string Ctrl(int n) { return "\x01MSGID: 2:5/7 " + std::to_string(n) + '\0'; }
    static std::string Text(int n) { return "text of message " + std::to_string(n) + "\r"; }

    // Works in two passes, since a frame links forward to an offset known only once the messages
    // before it are laid out. For message 1 the body is 16 + 18 + 1 = 35 bytes and the length 273,
    // so the frames start at 256, 557, 858, 1159 and 1460, and the data ends at 1761.
    FiveMessages() {
        BaseFields base;
        uint32_t at = 256;
        for (int n = 1; n <= 5; ++n) {
            std::string body = Ctrl(n) + Text(n) + '\0';
            uint32_t len = 238 + static_cast<uint32_t>(body.size());
            offsets.push_back(at);
            lengths.push_back(len);
            // Growing with zeros also sets the message header fields that are not filled in below.
            sqd.resize(at + 28 + len, 0);
            testing::PutText(sqd, at + 28 + 4, "Sysop");
            testing::PutText(sqd, at + 28 + 40, "All");
            testing::PutText(sqd, at + 28 + 76, "message " + std::to_string(n));
            testing::PutText(sqd, at + 28 + 238, body);
            at += 28 + len;
        }
        sqi.resize(5 * 12, 0);
        for (int i = 0; i < 5; ++i) {
            PutFrame(sqd, offsets[i],
                     FrameFields{i < 4 ? offsets[i + 1] : 0, i > 0 ? offsets[i - 1] : 0, lengths[i],
                                 lengths[i], static_cast<uint32_t>(Ctrl(i + 1).size()), 0});
            Put32(sqi, i * 12, offsets[i]);
            Put32(sqi, i * 12 + 4, static_cast<uint32_t>(i + 1));
        }
        base.numMsgs = base.highMsg = 5;
        base.nextUid = 6;
        base.firstFrame = offsets.front();
        base.lastFrame = offsets.back();
        base.endOfData = at;
        // The header comes last because the last frame and the end of data are known only now. It
        // is copied over the bytes kept free in front of the first frame.
        std::vector<uint8_t> header = BaseHeaderBytes(base);
        std::copy(header.begin(), header.end(), sqd.begin());
    }

    // The bytes of message n (from 1) behind its frame header.
    std::vector<uint8_t> Message(const std::vector<uint8_t>& d, int n) const {
        auto from = d.begin() + offsets[n - 1] + 28;
        return std::vector<uint8_t>(from, from + lengths[n - 1]);
    }
};

class SquishIssueDamageTest : public testing::SquishBaseTest {
  protected:
    // What a mover sees: every message it could take whole, by number.
    std::vector<uint32_t> WholeMessages(SquishArea& a) {
        std::vector<uint32_t> whole;
        for (a.SeekFirst(1); a.SeekFound(); a.SeekNext()) {
            MsgRecord r;
            if (a.ReadRecord(r).ok()) whole.push_back(a.GetMsgNum());
        }
        return whole;
    }
};

TEST_F(SquishIssueDamageTest, AHeaderCountingFewerMessagesThanItsIndexIsPutRight) {
    // The count is the header's word only; the index and the frames hold five.
    for (uint32_t counted : {0u, 1u}) {
        const std::string what = "header counting " + std::to_string(counted) + " of 5";
        FiveMessages f;
        Put32(f.sqd, 4, counted);
        // Count and highest message number are both lowered, so the two header fields agree with
        // each other and only the index contradicts them.
        Put32(f.sqd, 8, counted);
        SquishArea a;
        testing::WriteBytes(Sqd(), f.sqd);
        testing::WriteBytes(Sqi(), f.sqi);
        a.SetAreaPath(Base());
        ASSERT_OK(a.OpenArea()) << what;
        EXPECT_EQ(WholeMessages(a), (std::vector<uint32_t>{1, 2, 3, 4, 5})) << what;
        // Reading alone must already go by the index; no lock or write has happened yet.
        EXPECT_EQ(a.CountMsgs(), 5u) << what;
        // A post goes in behind the five, and the header counts six.
        a.NewMsg();
        a.SetSubject("posted");
        a.PutLine("new");
        ASSERT_EQ(a.WriteMsg(), 0) << what;
        EXPECT_EQ(a.GetMsgNum(), 6u) << what;
        std::vector<uint8_t> d = ReadBytes(Sqd());
        testing::ExpectBaseAgrees(d, ReadBytes(Sqi()), what);
        // Six is five from the index plus the post. Counting on from the header would give 1 or 2.
        EXPECT_EQ(Long(d, 4), 6u) << what;
        for (int n = 1; n <= 5; ++n) EXPECT_EQ(f.Message(d, n), f.Message(f.sqd, n)) << what;
        testing::PeerReading peer = testing::PeerRead(Base());
        if (peer.available) {
            EXPECT_EQ(peer.exitCode, 0) << what << peer.err;
            EXPECT_EQ(peer.messages, 6) << what;
        }
    }
}

TEST_F(SquishIssueDamageTest, DamagedBasesAreRefusedNamingWhatIsWrong) {
    struct Case {
        const char* what;
        std::function<void(FiveMessages&)> damage;
        const char* file;      // the file the reason names
        const char* mentions;  // words of the reason
        bool opens;            // the base still opens for reading
    } cases[] = {
        {"end of data at the frame of message 3",
         [](FiveMessages& f) { Put32(f.sqd, 120, f.offsets[2]); }, ".sqd", "end of data", true},
        {"end of data inside the frame of message 3",
         [](FiveMessages& f) { Put32(f.sqd, 120, f.offsets[2] + 40); }, ".sqd", "end of data",
         true},
        {"an index out of order",
         [](FiveMessages& f) {
             Put32(f.sqi, 3 * 12 + 4, 9);  // message 4 numbered above message 5
         },
         ".sqi", "out of order", true},
        {"an index entry pointing where no frame begins, under a header behind",
         [](FiveMessages& f) {
             // Offset 864 lies 6 bytes inside the frame of message 3. The count of 4 also makes
             // the header look merely behind, as in the test above, but it must not be put right
             // from an index that is itself wrong.
             Put32(f.sqi, 2 * 12, f.offsets[2] + 6);
             Put32(f.sqd, 4, 4);
         },
         ".sqd", "no frame begins", true},
        {"a data file cut in the middle of message 4",
         [](FiveMessages& f) { f.sqd.resize(f.offsets[3] + 100); }, ".sqd", "outside the file",
         false},
    };
    for (const Case& c : cases) {
        FiveMessages f;
        c.damage(f);
        SquishArea a;
        testing::WriteBytes(Sqd(), f.sqd);
        testing::WriteBytes(Sqi(), f.sqi);
        a.SetAreaPath(Base());
        Status opened = a.OpenArea();
        if (!c.opens) {
            EXPECT_EQ(opened.code(), ErrorCode::kDamaged) << c.what;
        } else {
            ASSERT_OK(opened) << c.what;
            // "damaged", not "locked": the sysop must not wait for it to pass.
            EXPECT_FALSE(a.LockArea()) << c.what;
            a.NewMsg();
            a.PutLine("a post");
            EXPECT_EQ(a.WriteMsg(), kSquishDamaged) << c.what;
        }
        // Taken after the last call that failed, the open or the write, so the same checks on file
        // and reason serve both kinds of case.
        Status why = a.LastStatus();
        EXPECT_TRUE(why.Is(ErrorCode::kDamaged)) << c.what << ": " << why.ToString();
        EXPECT_EQ(why.file(), Base() + c.file) << c.what;
        EXPECT_NE(why.detail().find(c.mentions), std::string::npos)
            << c.what << ": " << why.ToString();
        EXPECT_EQ(ReadBytes(Sqd()), f.sqd) << c.what;
        EXPECT_EQ(ReadBytes(Sqi()), f.sqi) << c.what;
    }
}

TEST_F(SquishIssueDamageTest, OneBadMessageIsSkippedAndLeftWhereItIs) {
    struct Case {
        const char* what;
        std::function<void(FiveMessages&)> damage;
    } cases[] = {
        // The text would start at the control information: copied, it would
        // end at the NUL that closes the kludges.
        {"control information length 0",
         [](FiveMessages& f) { Put32(f.sqd, f.offsets[2] + 20, 0); }},
        {"no frame id", [](FiveMessages& f) { Put32(f.sqd, f.offsets[2], 0x01020304); }},
        {"message longer than its frame",
         [](FiveMessages& f) { Put32(f.sqd, f.offsets[2] + 16, f.lengths[2] + 1); }},
    };
    for (const Case& c : cases) {
        FiveMessages f;
        c.damage(f);
        SquishArea a;
        testing::WriteBytes(Sqd(), f.sqd);
        testing::WriteBytes(Sqi(), f.sqi);
        a.SetAreaPath(Base());
        ASSERT_OK(a.OpenArea()) << c.what;
        // The lock is granted here, unlike for the damage above: frames and index still agree on
        // where each message lies, and only the content of one is bad.
        ASSERT_TRUE(a.LockArea()) << c.what;
        EXPECT_EQ(WholeMessages(a), (std::vector<uint32_t>{1, 2, 4, 5})) << c.what;
        a.SeekFirst(3);
        a.ReadHeader();
        a.RewindText();
        EXPECT_FALSE(a.IsReadComplete()) << c.what;
        // The sound ones are worked on: one deleted (not a neighbour: that
        // would write a link into the bad frame), one posted.
        a.SeekFirst(1);
        a.ReadHeader();
        ASSERT_OK(a.DeleteMsg()) << c.what << a.LastStatus().ToString();
        a.NewMsg();
        a.PutLine("a post");
        ASSERT_EQ(a.WriteMsg(), 0) << c.what << a.LastStatus().ToString();
        ASSERT_TRUE(a.Commit().ok()) << c.what;
        ASSERT_TRUE(a.UnlockArea()) << c.what;
        std::vector<uint8_t> d = ReadBytes(Sqd());
        std::vector<testing::IndexView> idx = testing::IndexOf(ReadBytes(Sqi()));
        // Five messages, less the deleted one, plus the post. Message 3 moves up to the second
        // index record but keeps its id and its offset.
        ASSERT_EQ(idx.size(), 5u) << c.what;
        EXPECT_EQ(idx[1].uid, 3u) << c.what;
        EXPECT_EQ(idx[1].offset, f.offsets[2]) << c.what;
        // The bad one, its frame header included, and the others unchanged.
        EXPECT_TRUE(std::equal(f.sqd.begin() + f.offsets[2],
                               f.sqd.begin() + f.offsets[2] + 28 + f.lengths[2],
                               d.begin() + f.offsets[2]))
            << c.what;
        // Compared without frame headers: message 2 loses its predecessor and message 5 gains a
        // successor, so their links have to change.
        for (int n : {2, 4, 5}) EXPECT_EQ(f.Message(d, n), f.Message(f.sqd, n)) << c.what;
    }
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

class SquishPeerBaseTest : public testing::SquishBaseTest {};

TEST_F(SquishPeerBaseTest, ABaseThePeerWroteIsPutRightLikeOurOwn) {
    const std::string peer = testing::PeerProgram();
    if (!testing::PeerAvailable()) GTEST_SKIP() << testing::PeerMissing();
    testing::WriteBytes(dir / "text", std::string("a line\nanother line\n"));
    for (int n = 1; n <= 3; ++n) {
        // Run through a shell because the message text reaches the peer by input redirection.
        testing::RunResult put = testing::RunProgram(
            "/bin/sh",
            {"-c", "'" + peer + "' --put -e -k 'MSGID: 2:5/7 " + std::to_string(n) + "' '" +
                       Base() + "' Me All 'Subject " + std::to_string(n) + "' 2:5/7 0:0/0 < '" +
                       (dir / "text") + "'"},
            dir.path());
        ASSERT_EQ(put.exitCode, 0) << put.err;
    }
    // As a writer killed between the index and the header leaves it: the
    // header counts two, its last frame the second.
    std::vector<uint8_t> d = ReadBytes(Sqd());
    std::vector<testing::IndexView> idx = testing::IndexOf(ReadBytes(Sqi()));
    ASSERT_EQ(idx.size(), 3u);
    Put32(d, 4, 2);
    Put32(d, 8, 2);
    // Byte 108 is the last frame. Set to the second message, it agrees with the lowered counts,
    // while the index and the frames still hold all three.
    Put32(d, 108, idx[1].offset);
    testing::WriteBytes(Sqd(), d);

    area.SetAreaPath(Base());
    ASSERT_OK(area.OpenArea());
    int whole = 0;
    for (area.SeekFirst(1); area.SeekFound(); area.SeekNext()) {
        MsgRecord r;
        // The line ends written as newlines come back as carriage returns. The text is compared
        // only if the record was read, so a failed read adds nothing.
        whole += area.ReadRecord(r).ok() && r.text == "a line\ranother line\r";
    }
    EXPECT_EQ(whole, 3);
    // Our post is the first change to the base since its header was set back, so the repair has to
    // come with it.
    EXPECT_EQ(Post("Bob", "ours\r"), 0) << area.LastStatus().ToString();
    testing::ExpectBaseAgrees(Base(), "after our post");
    testing::PeerReading reading = testing::PeerRead(Base());
    EXPECT_EQ(reading.exitCode, 0) << reading.err;
    // Four means that the peer sees its own third message again as well as our post.
    EXPECT_EQ(reading.messages, 4);
}

}  // namespace
}  // namespace kestrel
