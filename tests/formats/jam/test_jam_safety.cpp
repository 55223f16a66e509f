// JamArea when things go wrong: counts left wrong by writers that were killed,
// bases whose files disagree, texts with NUL bytes, many processes creating
// one base, and bases that may only be read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "common/FileShare.h"
#include "formats/jam/JamArea.h"
#include "support/LockHolder.h"
#include "support/ReadOnlyTree.h"
#include "support/StatusAssert.h"
#include "tests/formats/jam/JamFixture.h"

namespace kestrel {
namespace {

using testing::HandBase;
using testing::HandMessage;
using testing::Long;
using testing::ReadBytes;
using testing::TempDir;

// The signature, the creation time and the change counter, 4 bytes each, come before it. The tests
// read these two longs straight from the file, so they see what is on disk and not what an open
// area remembers.
constexpr std::size_t kActiveAt = 12;  // ActiveMsgs in the fixed header
constexpr std::size_t kModAt = 8;      // ModCounter

// Each test works on a base named "echo" in a directory of its own. The path has no extension; the
// area and the tests add .jhr, .jdx and the rest to it.
class JamSafetyTest : public ::testing::Test {
  protected:
    void SetUp() override { base = dir / "echo"; }

    // The path and the mode have to be set before the area is opened. The status goes back to the
    // caller, since some tests want the opening to fail.
    Status Open(JamArea& a, bool readOnly = false) {
        a.SetAreaPath(base);
        a.SetReadOnly(readOnly);
        return a.OpenArea();
    }

    // NewMsg comes first, then the fields and the text, and WriteMsg stores it all. The result is
    // 0 when the message was written, so a test of a refused post looks for any other value.
    static uint16_t Post(JamArea& a, const std::string& text) {
        a.NewMsg();
        a.SetFrom("Poster");
        a.SetTo("All");
        a.SetSubject("Test");
        a.PutString(text);
        return a.WriteMsg();
    }

    // Numbers of the messages a walk reads whole, and how many it met.
    struct WalkResult {
        std::vector<uint32_t> whole;
        uint32_t met = 0;
    };
    // Reads each message to its end before judging it. A message that cannot be read is still
    // counted as met, so a gap between the two numbers means damage.
    static WalkResult Walk(JamArea& a) {
        WalkResult w;
        for (a.SeekFirst(1); a.SeekFound(); a.SeekNext()) {
            a.ReadHeader();
            ++w.met;
            a.RewindText();
            // GetChar gives 0 both at the real end and where damage stops the text; only
            // IsReadComplete, asked afterwards, tells the two apart.
            while (a.GetChar() != 0) {
            }
            if (a.IsReadComplete()) w.whole.push_back(a.GetMsgNum());
        }
        return w;
    }

    // A base of n messages written by this program, "text i\r" each.
    void WriteBase(int n) {
        JamArea a;
        a.SetAreaPath(base);
        ASSERT_OK(a.CreateArea(0, 0));
        ASSERT_OK(a.OpenArea());
        // Numbers start at 1 in a new base, so message i has the text "text i", and each post
        // raises the change counter by one.
        for (int i = 1; i <= n; ++i) ASSERT_EQ(Post(a, "text " + std::to_string(i) + "\r"), 0);
    }

    std::vector<uint8_t> Jhr() { return ReadBytes(base + ".jhr"); }

    TempDir dir;
    std::string base;
};

// --- Counts --------------------------------------------------------------------

TEST_F(JamSafetyTest, ACountLeftWrongIsCorrectedByTheNextWriteAndNotByReading) {
    // Three live messages, one deleted by its attribute alone (as other
    // programs delete), one empty slot, one record without a signature.
    for (uint32_t stale : {0u, 2u, 4u, 3000u}) {
        // Three messages are live, so the right count after one post is 4. Adding one to the stale
        // counts would give 1, 3, 5 or 3001, so only counting the messages afresh passes in all
        // four rounds.
        HandBase hb;
        HandMessage m;
        m.subfields = {{3, "All"}};
        m.text = "live\r";
        hb.Add(m);
        hb.Add(m);
        HandMessage gone = m;
        gone.attribute = 0x80000000u;
        hb.Add(gone);
        hb.AddIndex(0xFFFFFFFF, 0xFFFFFFFF);
        // Add returns where the header starts in .jhr, which is the first byte of its signature.
        // The index still points there, but the record no longer counts as a message.
        const uint32_t unsigned_at = hb.Add(m);
        hb.jhr[unsigned_at] = 'X';
        hb.Add(m);
        hb.SetActive(stale);
        hb.Write(base);
        const std::vector<uint8_t> before = Jhr();

        {
            // The reader has its own block, so it is closed before the files are compared and
            // before the writer opens them.
            JamArea reader;
            ASSERT_OK(Open(reader));
            EXPECT_EQ(Walk(reader).whole, (std::vector<uint32_t>{1, 2, 6})) << stale;
            ASSERT_TRUE(reader.LockArea());
            reader.UnlockArea();
        }
        EXPECT_EQ(Jhr(), before) << "reading and locking wrote to the base, count " << stale;

        JamArea writer;
        ASSERT_OK(Open(writer));
        ASSERT_EQ(Post(writer, "new\r"), 0) << writer.LastStatus().ToString();
        EXPECT_EQ(Long(Jhr(), kActiveAt), 4u) << stale;
        EXPECT_EQ(writer.CountMsgs(), 4u) << stale;
        // Nothing but the fixed header changed in what was there.
        const std::vector<uint8_t> after = Jhr();
        // The fixed header fills the first 1024 bytes and is left out, since its counters do
        // change. The old records behind it must be the same byte for byte, with the new one added
        // after them.
        EXPECT_TRUE(std::equal(before.begin() + 1024, before.end(), after.begin() + 1024)) << stale;

        // A deletion corrects as well.
        hb.Write(base);
        // The base was just laid out again with its stale count, so this is a second start from
        // the same state: three live messages less one make 2.
        JamArea deleter;
        ASSERT_OK(Open(deleter));
        deleter.SeekFirst(1);
        deleter.ReadHeader();
        ASSERT_OK(deleter.DeleteMsg());
        EXPECT_EQ(Long(Jhr(), kActiveAt), 2u) << stale;
    }
}

TEST_F(JamSafetyTest, WritersKilledAnywhereLeaveCountsTheNextWriterMakesRight) {
    WriteBase(3);
    // The fixed seed repeats the same waits in each run, though where the child is by then still
    // depends on the machine. The base is made once, so leftovers of one round are still there in
    // the next.
    std::mt19937 rng(4711);
    for (int round = 0; round < 12; ++round) {
        testing::Child kid([&] {
            JamArea a;
            a.SetAreaPath(base);
            if (!a.OpenArea().ok()) return 3;
            // Posting, and now and then deleting the oldest live message,
            // with and without the lock held around the lot.
            if (round % 2) a.LockArea();
            // The loop has no end; only the kill stops it. The text lengths step by 37 from 500 up
            // to just under 9500, so the kill can fall into short and long writes.
            for (int i = 0;; ++i) {
                Post(a, std::string(500 + (i * 37) % 9000, 'k') + "\r");
                if (i % 3 == 2) {
                    a.SeekFirst(1);
                    a.ReadHeader();
                    a.DeleteMsg().IgnoreError();  // a rival may have taken it
                }
            }
        });
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 40000)(rng)));
        kid.Kill();

        // The post gives the new writer cause to correct the count. After that each message the
        // walk meets must read whole, and the count on disk must match the walk.
        JamArea a;
        ASSERT_OK(Open(a));
        ASSERT_EQ(Post(a, "after\r"), 0) << round;
        const WalkResult w = Walk(a);
        EXPECT_EQ(w.met, w.whole.size()) << round;
        EXPECT_EQ(Long(Jhr(), kActiveAt), w.met) << round;
        EXPECT_EQ(a.CountMsgs(), w.met) << round;
    }
}

TEST_F(JamSafetyTest, AfterCommitAKillLosesNothingWrittenBeforeIt) {
    WriteBase(0);
    testing::LockHolder writer([&] {
        static JamArea a;  // stays open and locked until the child is killed
        a.SetAreaPath(base);
        if (!a.OpenArea().ok() || !a.LockArea()) return false;
        for (int i = 0; i < 25; ++i) Post(a, "committed " + std::to_string(i) + "\r");
        return a.Commit().ok();
    });
    ASSERT_TRUE(writer.Locked());
    writer.Kill();  // killed holding the lock
    // Opened read-only, so the check cannot repair what it is looking at: the counts must have
    // been on disk before the kill.
    JamArea r;
    ASSERT_OK(Open(r, true));
    EXPECT_EQ(r.CountMsgs(), 25u);
    EXPECT_EQ(Walk(r).whole.size(), 25u);
    EXPECT_EQ(Long(Jhr(), kModAt), 25u);
}

TEST_F(JamSafetyTest, AfterCommitAKillLeavesTheCountOfDeletionsRight) {
    WriteBase(6);
    testing::LockHolder deleter([&] {
        static JamArea a;  // stays open and locked until the child is killed
        a.SetAreaPath(base);
        if (!a.OpenArea().ok() || !a.LockArea()) return false;
        // Seeking need not land on the number asked for, so the number is compared before
        // deleting; otherwise a neighbour could be removed unnoticed.
        for (uint32_t num : {1u, 3u, 5u}) {
            a.SeekFirst(num);
            a.ReadHeader();
            if (a.GetMsgNum() != num || !a.DeleteMsg().ok()) return false;
        }
        return a.Commit().ok();
    });
    ASSERT_TRUE(deleter.Locked());
    deleter.Kill();  // killed holding the lock, nothing unlocked
    JamArea r;
    ASSERT_OK(Open(r, true));
    EXPECT_EQ(r.CountMsgs(), 3u);
    EXPECT_EQ(Walk(r).whole, (std::vector<uint32_t>{2, 4, 6}));
    EXPECT_EQ(Long(Jhr(), kActiveAt), 3u);
    EXPECT_EQ(Long(Jhr(), kModAt), 9u);  // six posts, three deletions
}

TEST_F(JamSafetyTest, CommitWithNothingWrittenAndOnAReaderIsOk) {
    WriteBase(2);
    // The whole header file is compared, so even a change counter raised by a commit without any
    // writes would fail the test.
    const std::vector<uint8_t> before = Jhr();
    JamArea r;
    ASSERT_OK(Open(r, true));
    EXPECT_TRUE(r.Commit().ok());
    JamArea w;
    ASSERT_OK(Open(w));
    ASSERT_TRUE(w.LockArea());
    EXPECT_TRUE(w.Commit().ok());
    w.UnlockArea();
    EXPECT_EQ(Jhr(), before);
}

// --- Damage ----------------------------------------------------------------------

TEST_F(JamSafetyTest, AHeaderFileCutInTheMiddleOfAHeaderTakesNoMessage) {
    WriteBase(10);
    // Only 576 bytes remain behind the fixed header. A message header takes 76 bytes before its
    // subfields, so at most seven of the ten can still be whole.
    std::filesystem::resize_file(base + ".jhr", 1600);
    const auto files = testing::SnapshotTree(dir.path());

    JamArea a;
    ASSERT_OK(Open(a));
    EXPECT_NE(Post(a, "into damage\r"), 0);
    EXPECT_TRUE(a.LastStatus().Is(ErrorCode::kDamaged));
    // The index is named as the damaged file, although .jhr was cut: it is the index records that
    // now point past the end.
    EXPECT_EQ(a.LastStatus().file(), base + ".jdx");
    EXPECT_NE(a.LastStatus().detail().find("past the end of"), std::string::npos)
        << a.LastStatus().ToString();
    // The messages whose headers are still whole read; the rest are not
    // taken for messages, and none of them can be deleted.
    const WalkResult w = Walk(a);
    EXPECT_EQ(w.met, 10u);
    ASSERT_FALSE(w.whole.empty());
    EXPECT_EQ(w.whole.front(), 1u);
    EXPECT_LT(w.whole.size(), 10u);
    // Message 1 is intact and reads whole, yet its deletion is refused because the base around it
    // is damaged. The equal snapshots then show that neither refusal wrote anything.
    a.SeekFirst(1);
    a.ReadHeader();
    ASSERT_TRUE(a.IsReadComplete());
    EXPECT_FALSE(a.DeleteMsg().ok());
    EXPECT_TRUE(a.LastStatus().Is(ErrorCode::kDamaged));
    EXPECT_EQ(testing::SnapshotTree(dir.path()), files);
}

TEST_F(JamSafetyTest, AnIndexRecordIntoTheFixedHeaderIsNoMessage) {
    HandBase hb;
    HandMessage m;
    m.subfields = {{3, "All"}};
    m.text = "one\r";
    hb.Add(m);
    hb.AddIndex(0x12345678, 0);  // the fixed header starts with "JAM\0" too
    // Offset 20 lies inside the 1024 bytes of the fixed header as well, but without a signature
    // there. Together with offset 0 it shows that the offset itself has to be checked, not just
    // the signature.
    hb.AddIndex(0x12345678, 20);
    m.text = "four\r";
    hb.Add(m);
    hb.SetActive(4);
    hb.Write(base);
    const auto files = testing::SnapshotTree(dir.path());

    JamArea a;
    ASSERT_OK(Open(a, true));
    const WalkResult w = Walk(a);
    EXPECT_EQ(w.met, 4u);
    EXPECT_EQ(w.whole, (std::vector<uint32_t>{1, 4}));
    // The record with offset 0 would pass a signature check. The empty date shows that no bytes of
    // the fixed header were taken for message fields.
    a.SeekFirst(2);
    a.ReadHeader();
    EXPECT_FALSE(a.IsReadComplete());
    EXPECT_TRUE(a.LastStatus().Is(ErrorCode::kDamaged));
    EXPECT_EQ(a.LastStatus().file(), base + ".jdx");
    EXPECT_EQ(a.GetDate(), "");
    EXPECT_EQ(testing::SnapshotTree(dir.path()), files);
}

// The rule is that zero bytes may only be followed by more zero bytes. "first", a CR and three
// NULs is a padded text and whole; a NUL with "second" after it is damage, and reading stops
// before it.
TEST_F(JamSafetyTest, ANulInsideATextIsNotTakenForItsEnd) {
    struct Case {
        const char* what;
        std::string text;
        bool whole;
        std::string read;
    } cases[] = {
        {"a NUL between lines", std::string("first\r\0second\r", 14), false, "first\r"},
        {"a NUL inside a line", std::string("fi\0rst\r", 7), false, "fi"},
        {"NULs that pad the end", std::string("first\r\0\0\0", 9), true, "first\r"},
        {"no NUL", "first\r", true, "first\r"},
    };
    for (const Case& c : cases) {
        HandBase hb;
        HandMessage m;
        m.subfields = {{3, "All"}, {2001, "201/100 329"}};
        m.text = c.text;
        hb.Add(m);
        hb.SetActive(1);
        hb.Write(base);
        JamArea a;
        ASSERT_OK(Open(a));
        a.SeekFirst(1);
        a.ReadHeader();
        a.RewindText();
        std::string got;
        // The loop ends at the first 0 in either case, so what was read is only judged together
        // with IsReadComplete.
        for (uint8_t ch = a.GetChar(); ch != 0; ch = a.GetChar()) got.push_back(char(ch));
        EXPECT_EQ(a.IsReadComplete(), c.whole) << c.what;
        if (c.whole) {
            // The SEEN-BY line still follows the text.
            EXPECT_EQ(got, c.read + "SEEN-BY: 201/100 329\r") << c.what;
        } else {
            EXPECT_EQ(got, c.read) << c.what;
            EXPECT_TRUE(a.LastStatus().Is(ErrorCode::kDamaged)) << c.what;
            EXPECT_NE(a.LastStatus().detail().find("NUL"), std::string::npos) << c.what;
            // A message that did not read whole must not be deleted, or the part of the text
            // behind the NUL would be lost unseen.
            EXPECT_FALSE(a.DeleteMsg().ok()) << c.what;
        }
    }
}

TEST_F(JamSafetyTest, AFixedHeaderWithoutItsSignatureDoesNotOpen) {
    HandBase hb;
    // The files are otherwise in order, so the failure can only come from the first signature
    // byte.
    hb.jhr[0] = 'X';
    hb.Write(base);
    JamArea a;
    EXPECT_FALSE(Open(a).ok());
    EXPECT_TRUE(a.LastStatus().Is(ErrorCode::kDamaged));
    EXPECT_EQ(a.LastStatus().file(), base + ".jhr");
}

// --- Many processes, and readers without write access ----------------------------

TEST_F(JamSafetyTest, ProcessesCreatingOneBaseAtOnceAllLand) {
    constexpr int kKids = 8, kEach = 5;
    // The directories do not exist yet either, so the children also race to make those.
    const std::string where = dir / "new/sub/echo";
    std::vector<testing::Child> kids;
    // With the room set aside, the vector does not have to move children that are already running.
    kids.reserve(kKids);
    for (int k = 0; k < kKids; ++k) {
        kids.emplace_back([&, k] {
            JamArea a;
            a.SetAreaPath(where);
            // As the factory does: create when missing, then open.
            if (!a.AreaExists() && !a.CreateArea(0, 0).ok()) return 3;
            // Each step has its own exit code, so a failing child tells whether creating (3),
            // opening (4) or posting (5) went wrong. Another child may create the base between the
            // check and CreateArea, and the call must still succeed then.
            if (!a.OpenArea().ok()) return 4;
            for (int i = 0; i < kEach; ++i)
                if (Post(a, std::to_string(k) + "/" + std::to_string(i) + "\r") != 0) return 5;
            return 0;
        });
    }
    for (testing::Child& kid : kids) EXPECT_EQ(kid.Wait(), 0);
    JamArea r;
    r.SetAreaPath(where);
    ASSERT_OK(r.OpenArea());
    const WalkResult w = Walk(r);
    // Forty whole messages and a highest number of 40 together mean that no number was skipped and
    // no post overwrote another.
    EXPECT_EQ(w.whole.size(), size_t(kKids * kEach));
    EXPECT_EQ(r.CountMsgs(), uint32_t(kKids * kEach));
    EXPECT_EQ(r.HighestNum(), uint32_t(kKids * kEach));
}

TEST_F(JamSafetyTest, AReadOnlyBaseIsReadWithoutWriteAccessAndLeftAsItWas) {
    WriteBase(6);
    const auto files = testing::SnapshotTree(dir.path());
    testing::SetTreeWritable(dir.path(), false);
    // Permission bits do not stop root, so the checks run in an unprivileged child. Its result
    // comes back as an exit code, with a different one for each step that can fail.
    const int rc = testing::RunUnprivileged([&] {
        // The permission bits hold here: a writer cannot open the base.
        JamArea writer;
        writer.SetAreaPath(base);
        if (writer.OpenArea().ok()) return 9;
        JamArea a;
        a.SetAreaPath(base);
        a.SetReadOnly(true);
        if (!a.OpenArea().ok()) return 10;
        if (!a.LockArea()) return 11;
        const WalkResult w = Walk(a);
        if (w.whole.size() != 6 || a.CountMsgs() != 6) return 12;
        a.SeekFirst(2);
        a.ReadHeader();
        if (a.DeleteMsg().ok() || a.RewriteHeader().ok()) return 13;
        if (Post(a, "refused\r") == 0) return 14;
        // The last-read mark cannot be stored, and the call has no result to say so; reading it
        // back as 0 shows that it was not kept in memory either.
        a.SetLastRead(0, 5);
        if (a.GetLastRead(0) != 0) return 15;
        if (!a.Commit().ok()) return 16;
        a.UnlockArea();
        return a.CloseArea().ok() ? 0 : 17;
    });
    // Write access is given back before any check, because the skip below leaves the test at once
    // and the directory still has to be removable.
    testing::SetTreeWritable(dir.path(), true);
    if (rc == testing::kCannotDropPrivileges)
        GTEST_SKIP() << "running as root, and root could not drop to an unprivileged user";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(testing::SnapshotTree(dir.path()), files);
}

}  // namespace
}  // namespace kestrel
