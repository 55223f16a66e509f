// HudsonArea when things go wrong: record files that disagree, counters left
// wrong by a writer that was killed, a kill after Commit, and a base that may
// only be read.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "common/platform/FaultInjection.h"
#include "support/LockHolder.h"
#include "support/ReadOnlyTree.h"
#include "support/StatusAssert.h"
#include "tests/formats/hudson/HudsonTestSupport.h"

namespace kestrel {
namespace {

using namespace hudsontest;

// The counter of this board is the word at 4 + 2 * 7 = 18 in msginfo.bbs.
constexpr int kBoard = 7;

// Each test works on a base in a temporary directory of its own. The helpers spoil its files
// directly, without going through HudsonArea, so they can produce states that it would not write
// itself.
class HudsonSafetyTest : public ::testing::Test {
  protected:
    // n messages on kBoard, "text i" each.
    void WriteBase(int n) {
        // The area lives only inside this helper, so the base is closed before a test touches its
        // files. A failed assertion here leaves the helper but not the calling test.
        HudsonArea area;
        ASSERT_OK(OpenBoard(area, kBoard, dir.path()));
        for (int i = 1; i <= n; ++i) {
            Post p;
            p.text = "text " + std::to_string(i) + "\r";
            ASSERT_EQ(WritePost(area, p), 0);
        }
    }

    void Shorten(const std::string& name, std::size_t by) {
        // The file must hold at least the bytes to be cut, since the subtraction is unsigned and
        // would wrap around to a huge size.
        std::filesystem::resize_file(dir / name, std::filesystem::file_size(dir / name) - by);
    }

    void SetCounters(uint16_t high, uint16_t total, uint16_t active) {
        // The whole counter file is replaced, so nothing HudsonArea counted before remains in it.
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
        // Every case needs a whole base to start from. Without this, the cut made by the case
        // before would still be there.
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directory(dir.path());
        WriteBase(5);
        Shorten(c.file, c.record);
        const auto files = testing::SnapshotTree(dir.path());
        HudsonArea area;
        // The damage is reported by the open itself, not first by a later post.
        EXPECT_EQ(OpenBoard(area, kBoard, dir.path(), kLocalArea, 2).code(), ErrorCode::kDamaged)
            << c.file;
        EXPECT_TRUE(area.LastStatus().Is(ErrorCode::kDamaged)) << c.file;
        // Whichever file is short, the status names the index file and the message that is not
        // whole.
        EXPECT_NE(area.LastStatus().file().find("msgidx.bbs"), std::string::npos) << c.file;
        EXPECT_NE(area.LastStatus().detail().find("message 5"), std::string::npos)
            << area.LastStatus().ToString();
        // An area whose open failed must refuse a post as well, and a reader is turned away just
        // as a writer is. The snapshot then shows that none of these attempts changed a file.
        EXPECT_NE(WritePost(area, {}), 0) << c.file;
        HudsonArea reader;
        reader.SetReadOnly(true);
        EXPECT_EQ(OpenBoard(reader, kBoard, dir.path()).code(), ErrorCode::kDamaged) << c.file;
        EXPECT_EQ(testing::SnapshotTree(dir.path()), files) << c.file;
    }
}

// Unlike a short record file, a short text file does not keep the base from opening: the messages
// before the cut stay readable, and only the cut message and new posts are refused.
TEST_F(HudsonSafetyTest, ATextFileCutShortTakesNoMessage) {
    WriteBase(3);
    Post longer;
    // The 701 characters make blocks of 255, 255 and 191, so cutting 256 bytes below removes
    // exactly the last of them.
    longer.text = std::string(700, 'l') + "\r";  // three blocks
    {
        HudsonArea area;
        ASSERT_OK(OpenBoard(area, kBoard, dir.path()));
        ASSERT_EQ(WritePost(area, longer), 0);
    }
    Shorten("msgtxt.bbs", 256);
    const auto files = testing::SnapshotTree(dir.path());
    HudsonArea area;
    ASSERT_OK(OpenBoard(area, kBoard, dir.path()));
    // The sound messages read whole, the cut one does not.
    area.SeekFirst(1);
    area.ReadHeader();
    EXPECT_TRUE(area.IsReadComplete());
    area.SeekFirst(4);
    area.ReadHeader();
    EXPECT_FALSE(area.IsReadComplete());
    // With blocks counted from 0, message 4 claims blocks 3 to 5 and the file now ends after block
    // 4. A text appended there would become block 5 and be read as the end of message 4.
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
    // The four messages hold one block each, 0 to 3, so the fifth would start at block 4. No text
    // is added for it, so this header points past the end of the text file.
    h.start = 4;
    auto hdr = ReadBytes(dir / "msghdr.bbs");
    Append(hdr, h.Bytes());
    WriteBytes(dir / "msghdr.bbs", hdr);
    auto names = ReadBytes(dir / "msgtoidx.bbs");
    Append(names, ToBytes("Sysop"));
    WriteBytes(dir / "msgtoidx.bbs", names);

    HudsonArea area;
    ASSERT_OK(OpenBoard(area, kBoard, dir.path()));
    // The leftover header and name must not show up as a message, because no index entry stands
    // for them.
    EXPECT_EQ(VisitNumbers(area), (std::vector<uint32_t>{1, 2, 3, 4}));
    ASSERT_EQ(WritePost(area, {}), 0);
    EXPECT_EQ(area.GetMsgNum(), 5u);
    EXPECT_EQ(VisitNumbers(area), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    // Five headers and not six: the new message was written over the leftover one instead of
    // behind it.
    EXPECT_EQ(ReadBytes(dir / "msghdr.bbs").size(), 5u * 187);
    const auto info = Info();
    // The words at 2 and 4 are the highest number and the total, followed by the board's own
    // count.
    EXPECT_EQ(Word(info, 2), 5u);
    EXPECT_EQ(Word(info, 4), 5u);
    EXPECT_EQ(Word(info, 4 + 2 * kBoard), 5u);
}

TEST_F(HudsonSafetyTest, WrongCountersAreMadeRightByTheNextWriteAndNeverByReading) {
    // Each case puts wrong counters over a base that holds five messages. The first is one message
    // behind, as if the last one had been indexed but not yet counted.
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
        // A writable area that only visits messages is held to the same rule as a read-only one:
        // even with the lock taken, and through Commit, it must leave the wrong counters as they
        // are.
        for (bool readOnly : {true, false}) {
            HudsonArea area;
            area.SetReadOnly(readOnly);
            ASSERT_OK(OpenBoard(area, kBoard, dir.path())) << c.what;
            ASSERT_TRUE(area.LockArea());
            EXPECT_EQ(VisitNumbers(area), (std::vector<uint32_t>{1, 2, 3, 4, 5})) << c.what;
            area.UnlockArea();
            EXPECT_TRUE(area.Commit().ok());
        }
        EXPECT_EQ(testing::SnapshotTree(dir.path()), files) << c.what << ": reading wrote";

        HudsonArea writer;
        ASSERT_OK(OpenBoard(writer, kBoard, dir.path()));
        ASSERT_EQ(WritePost(writer, {}), 0) << c.what;
        // The next number must come from the messages themselves. Taken from the counters, it
        // would be 5 or even 1 in the first two cases and would repeat a number in use.
        EXPECT_EQ(writer.GetMsgNum(), 6u) << c.what;
        const auto info = Info();
        EXPECT_EQ(Word(info, 2), 6u) << c.what;
        EXPECT_EQ(Word(info, 4), 6u) << c.what;
        EXPECT_EQ(Word(info, 4 + 2 * kBoard), 6u) << c.what;
    }
}

// Four messages on kBoard laid out by hand, numbered 1 to 4 and counted,
// whose first index entry is entry0; the first header has the Deleted bit
// (and its name the deletion mark) when firstDeleted.
void LayOutFourMessages(const TempDir& dir, const std::vector<uint8_t>& entry0, bool firstDeleted) {
    std::vector<uint8_t> headers, names, index, text;
    for (uint16_t n = 1; n <= 4; ++n) {
        HandHeader h;
        h.num = n;
        h.board = kBoard;
        // Every text fits in one block, so message n starts at block n - 1.
        h.start = static_cast<uint16_t>(n - 1);
        h.subject = "Subject " + std::to_string(n);
        const bool deleted = n == 1 && firstDeleted;
        if (deleted) h.msgAttr = 0x01;
        Append(headers, h.Bytes());
        Append(names, ToBytes(deleted ? "* Deleted *" : "Sysop"));
        Append(index, n == 1 ? entry0 : IndexBytes(n, kBoard));
        Append(text, BlockBytes("text " + std::to_string(n) + "\r"));
    }
    WriteBytes(dir / "msghdr.bbs", headers);
    WriteBytes(dir / "msgtoidx.bbs", names);
    WriteBytes(dir / "msgidx.bbs", index);
    WriteBytes(dir / "msgtxt.bbs", text);
    // The counters say four even when the first message is marked deleted, so a test can tell
    // whether a later writer corrects them to three.
    WriteBytes(dir / "msginfo.bbs", InfoBytes(1, 4, 4, {{kBoard, 4}}));
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, std::size_t from, std::size_t n) {
    // A range that runs past the end is shortened, and one that starts there is empty. A file that
    // is too short then fails a comparison instead of being read out of bounds.
    if (from >= bytes.size()) return {};
    return {bytes.begin() + static_cast<std::ptrdiff_t>(from),
            bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), from + n))};
}

TEST_F(HudsonSafetyTest, AnIndexEntryThatCannotBeItsHeadersIsReadAndMendedAsTheHeaderSays) {
    // The wrong entries read, low byte first, as 255, 511 and 0. What becomes of them depends on
    // the header: a deleted one turns the entry into 0xFFFF and leaves three messages counted, any
    // other gives the entry its number 1 back and leaves four.
    const struct {
        const char* what;
        std::vector<uint8_t> entry0;
        bool firstDeleted;
        std::vector<uint32_t> visited;
        std::vector<uint8_t> mended;
        uint16_t counted;
    } cases[] = {
        // A deletion's 0xFFFF cut short after its first byte: number 255,
        // above every message after it.
        {"a deletion torn in its index write",
         {0xFF, 0x00, kBoard},
         true,
         {2, 3, 4},
         {0xFF, 0xFF, kBoard},
         3},
        {"a torn number of a message that stays",
         {0xFF, 0x01, kBoard},
         false,
         {1, 2, 3, 4},
         {0x01, 0x00, kBoard},
         4},
        {"the number 0", {0x00, 0x00, kBoard}, false, {1, 2, 3, 4}, {0x01, 0x00, kBoard}, 4},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directory(dir.path());
        LayOutFourMessages(dir, c.entry0, c.firstDeleted);
        const auto files = testing::SnapshotTree(dir.path());
        const auto index = ReadBytes(dir / "msgidx.bbs");
        {
            HudsonArea reader;
            reader.SetReadOnly(true);
            ASSERT_OK(OpenBoard(reader, kBoard, dir.path())) << c.what;
            EXPECT_EQ(VisitNumbers(reader), c.visited) << c.what;
            // The array counts boards from 0. The highest number stays 4, so the 255 or 511 of the
            // wrong entry must not be taken for a message number.
            EXPECT_EQ(reader.HighestPerBoard()[kBoard - 1], 4u) << c.what;
            for (reader.SeekFirst(1); reader.SeekFound(); reader.SeekNext()) {
                MsgRecord r;
                ASSERT_TRUE(reader.ReadRecord(r).ok()) << c.what;
                // The text is checked against the number reported, which shows that mending the
                // view of the first entry does not shift the other messages onto the wrong
                // headers.
                EXPECT_EQ(r.text, "text " + std::to_string(reader.GetMsgNum()) + "\r") << c.what;
            }
        }
        EXPECT_EQ(testing::SnapshotTree(dir.path()), files) << c.what << ": reading wrote";

        // A writer that holds the lock mends the entry as soon as it meets it,
        // and the counters with it, though it writes nothing else.
        {
            HudsonArea writer;
            ASSERT_OK(OpenBoard(writer, kBoard, dir.path())) << c.what;
            // Taking the lock is what separates this pass from the reader above: the same visit
            // now also puts the entry right on disk.
            ASSERT_TRUE(writer.LockArea());
            EXPECT_EQ(VisitNumbers(writer), c.visited) << c.what;
            EXPECT_TRUE(writer.LastStatus().ok()) << writer.LastStatus().ToString();
            writer.UnlockArea();
        }
        const auto mended = ReadBytes(dir / "msgidx.bbs");
        EXPECT_EQ(Slice(mended, 0, 3), c.mended) << c.what;
        // The remaining nine bytes are the entries of messages 2 to 4, which were right and must
        // stay as they were.
        EXPECT_EQ(Slice(mended, 3, 9), Slice(index, 3, 9)) << c.what << ": other entries changed";
        // Repair goes from the header to the index, never the other way, so the three other files
        // keep their bytes.
        for (const char* name : {"msghdr.bbs", "msgtoidx.bbs", "msgtxt.bbs"})
            EXPECT_EQ(ReadBytes(dir / name), files.at(dir / name))
                << c.what << ": " << name << " changed";
        const auto info = Info();
        // The highest number stays 4 in every case, even where a deletion lowers the counts to
        // three.
        EXPECT_EQ(Word(info, 2), 4u) << c.what;
        EXPECT_EQ(Word(info, 4), c.counted) << c.what;
        EXPECT_EQ(Word(info, 4 + 2 * kBoard), c.counted) << c.what;

        HudsonArea writer;
        ASSERT_OK(OpenBoard(writer, kBoard, dir.path())) << c.what;
        ASSERT_EQ(WritePost(writer, {}), 0) << c.what;
        // A post after the repair continues from 4. Had the torn number counted, it would have
        // been 256 or 512.
        EXPECT_EQ(writer.GetMsgNum(), 5u) << c.what;
        std::vector<uint32_t> after = c.visited;
        after.push_back(5);
        EXPECT_EQ(VisitNumbers(writer), after) << c.what;
    }
}

TEST_F(HudsonSafetyTest, AnIndexEntryNoHeaderCanMendIsDamageAndNothingIsWritten) {
    // The first entry names message 3, its header message 1: the entry after
    // it, message 2 as its header says too, cannot follow it.
    LayOutFourMessages(dir, IndexBytes(3, kBoard), false);
    const auto files = testing::SnapshotTree(dir.path());
    HudsonArea writer;
    // The base opens, and the contradiction in the index is reported only when a post is tried.
    // The post must fail before it writes a byte, as the snapshot at the end checks.
    ASSERT_OK(OpenBoard(writer, kBoard, dir.path(), kLocalArea, 2));
    EXPECT_NE(WritePost(writer, {}), 0);
    const Status st = writer.LastStatus();
    EXPECT_TRUE(st.Is(ErrorCode::kDamaged)) << st.ToString();
    EXPECT_NE(st.file().find("msgidx.bbs"), std::string::npos) << st.ToString();
    EXPECT_NE(st.detail().find("record 1"), std::string::npos) << st.ToString();
    EXPECT_EQ(testing::SnapshotTree(dir.path()), files);
}

TEST_F(HudsonSafetyTest, ADeletionWhoseIndexWriteIsCutShortIsCompletedByTheNextWriter) {
    WriteBase(4);
    // The deletion of message 1 waits for the Commit, which writes the
    // counters, its header, its name and then its index entry, the fourth
    // write, which the disk cuts short.
    const int rc = testing::RunInChild([&] {
        HudsonArea area;
        if (!OpenBoard(area, kBoard, dir.path()).ok() || !area.LockArea()) return 20;
        area.SeekFirst(1);
        area.ReadHeader();
        // The fault is set once the base is open and locked, so that the fourth write from here is
        // the index entry. If Commit comes to write its files in another order or number, this 4
        // has to change with it.
        fault::Install({fault::Op::kWrite, 4, ENOSPC, true});
        if (!area.DeleteMsg().ok()) return 22;
        // A write that fails ends the program; a return is not expected.
        const auto committed = area.Commit();
        (void)committed;
        return 21;
    });
    ASSERT_EQ(rc, kFatalIoExitCode);
    const auto torn = ReadBytes(dir / "msgidx.bbs");
    // Message 1 was stored as 01 00. Only the first byte of the deletion's FF FF arrived, which
    // leaves FF 00, the number 255.
    ASSERT_EQ(Slice(torn, 0, 3), (std::vector<uint8_t>{0xFF, 0x00, kBoard}));
    {
        HudsonArea reader;
        reader.SetReadOnly(true);
        ASSERT_OK(OpenBoard(reader, kBoard, dir.path()));
        // The header was marked before the index write failed, so a reader can already tell that
        // message 1 is gone.
        EXPECT_EQ(VisitNumbers(reader), (std::vector<uint32_t>{2, 3, 4}));
    }
    // A move out of the base takes every message that is left, and leaves
    // the base empty and counted so.
    HudsonArea source;
    ASSERT_OK(OpenBoard(source, kBoard, dir.path()));
    ASSERT_TRUE(source.LockArea());
    std::vector<std::string> texts;
    for (source.SeekFirst(1); source.SeekFound(); source.SeekNext()) {
        MsgRecord r;
        ASSERT_TRUE(source.ReadRecord(r).ok());
        texts.push_back(r.text);
        // Each message is deleted while the loop stands on it, so SeekNext must still find the one
        // after a message that was just deleted.
        ASSERT_OK(source.DeleteMsg());
    }
    ASSERT_TRUE(source.Commit().ok());
    source.UnlockArea();
    EXPECT_EQ(texts, (std::vector<std::string>{"text 2\r", "text 3\r", "text 4\r"}));
    EXPECT_EQ(VisitNumbers(source), std::vector<uint32_t>{});
    const auto index = ReadBytes(dir / "msgidx.bbs");
    // The first entry is checked along with the rest: the torn deletion must be completed even
    // though this loop never visited message 1.
    for (std::size_t at = 0; at < index.size(); at += 3)
        EXPECT_EQ(Slice(index, at, 2), (std::vector<uint8_t>{0xFF, 0xFF})) << "entry " << at / 3;
    const auto info = Info();
    // Deleting does not lower the highest number, which stays 4 while both counts fall to zero.
    EXPECT_EQ(Word(info, 2), 4u);
    EXPECT_EQ(Word(info, 4), 0u);
    EXPECT_EQ(Word(info, 4 + 2 * kBoard), 0u);
}

TEST_F(HudsonSafetyTest, AfterCommitAKillLosesNothingWrittenBeforeIt) {
    // No message is posted here. This only opens the board once before the child takes it over.
    WriteBase(0);
    testing::LockHolder writer([&] {
        static HudsonArea area;  // stays open and locked until the child is killed
        if (!OpenBoard(area, kBoard, dir.path(), kEchomailArea).ok() || !area.LockArea())
            return false;
        for (int i = 0; i < 20; ++i)
            if (WritePost(area, {}) != 0) return false;
        // Nothing follows Commit in the child, neither an unlock nor a close, so whatever the
        // files hold after the kill was put there by Commit or before it.
        return area.Commit().ok();
    });
    ASSERT_TRUE(writer.Locked());
    writer.Kill();  // killed holding the lock
    const auto info = Info();
    EXPECT_EQ(Word(info, 2), 20u);
    EXPECT_EQ(Word(info, 4), 20u);
    EXPECT_EQ(Word(info, 4 + 2 * kBoard), 20u);
    // Each of the 20 echomail messages takes two bytes in this file.
    EXPECT_EQ(ReadBytes(dir / "echomail.bbs").size(), 40u);
    HudsonArea area;
    // The lock of the killed process must not stand in the way of opening the base again.
    ASSERT_OK(OpenBoard(area, kBoard, dir.path()));
    EXPECT_EQ(VisitNumbers(area).size(), 20u);
}

TEST_F(HudsonSafetyTest, AReadOnlyBaseIsReadWithoutWriteAccessAndLeftAsItWas) {
    WriteBase(4);
    {
        HudsonArea area;
        ASSERT_OK(OpenBoard(area, kBoard, dir.path()));
        // Stored before the snapshot, so that the reader has a last-read value of 3 to find, and
        // its later attempt to set 4 would show as a change.
        area.SetLastRead(0, 3);
    }
    const auto files = testing::SnapshotTree(dir.path());
    testing::SetTreeWritable(dir.path(), false);
    // Permission bits do not hold back root, so the checks run without its rights. Each step that
    // fails returns a number of its own, which the parent sees as rc, and 0 means that all of them
    // passed.
    const int rc = testing::RunUnprivileged([&] {
        // The permission bits hold here: a writer cannot open the base.
        HudsonArea writer;
        if (OpenBoard(writer, kBoard, dir.path()).ok()) return 9;
        HudsonArea area;
        area.SetReadOnly(true);
        if (!OpenBoard(area, kBoard, dir.path()).ok()) return 10;
        if (!area.LockArea()) return 11;
        if (VisitNumbers(area) != std::vector<uint32_t>{1, 2, 3, 4}) return 12;
        if (ReadAllText(area) != "text 4\r") return 13;
        if (area.CountMsgs() != 4 || area.GetLastRead(0) != 3) return 14;
        // Every changing call must report failure on a read-only area, rather than seem to succeed
        // and drop the change.
        if (area.DeleteMsg().ok() || area.RewriteHeader().ok()) return 15;
        if (WritePost(area, {}) == 0) return 16;
        area.SetLastRead(0, 4);
        // Commit still succeeds after SetLastRead, as there is nothing a reader has to write. The
        // final snapshot shows that the 4 never reached the disk.
        if (!area.Commit().ok()) return 17;
        area.UnlockArea();
        // Nor is a missing base created by a reader.
        HudsonArea absent;
        absent.SetReadOnly(true);
        if (OpenBoard(absent, kBoard, dir / "none").ok()) return 18;
        return 0;
    });
    // Write access comes back before the skip and the checks, so the temporary directory can be
    // removed whichever way the test ends.
    testing::SetTreeWritable(dir.path(), true);
    if (rc == testing::kCannotDropPrivileges)
        GTEST_SKIP() << "running as root, and root could not drop to an unprivileged user";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(testing::SnapshotTree(dir.path()), files);
}

}  // namespace
}  // namespace kestrel
