// Messages appended under one lock wait in memory and go to the files
// together at the Commit or the unlock (or before anything is read): the
// texts in one transfer, the headers in one, then the index records in one.
// The files are byte for byte those of the same messages written one at a
// time, the message just written reads back at once, and a writer killed
// after any of those transfers leaves no index record without its header
// and text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/platform/FaultInjection.h"
#include "formats/jam/JamArea.h"
#include "support/StatusAssert.h"
#include "support/WriteTracer.h"
#include "tests/formats/jam/JamFixture.h"

namespace kestrel {
namespace {

using testing::Long;
using testing::ReadBytes;

constexpr int kMessages = 20;
constexpr std::size_t kActiveAt = 12;  // ActiveMsgs in the fixed header

MsgRecord RecordOf(int n) {
    MsgRecord r;
    r.from = "Sender " + std::to_string(n);
    r.to = "All";
    r.subject = "appended " + std::to_string(n);
    r.kludges = {"\x01MSGID: 2:5/7 " + std::to_string(4000 + n)};
    r.text = "text of message " + std::to_string(n) + "\r" + std::string(n * 50, 'a') + "\r";
    r.written = DateTime{2026, 12, 24, 10, 0, n};
    r.arrived = DateTime{2026, 12, 24, 11, 0, n};
    return r;
}

class JamAppendBatchTest : public ::testing::Test {
  protected:
    std::string Make(const std::string& name) {
        const std::string base = dir / name;
        JamArea a;
        a.SetAreaPath(base);
        EXPECT_OK(a.CreateArea(0, 0));
        return base;
    }

    // The subjects a fresh reader finds, in order, each read whole.
    static std::vector<std::string> Subjects(const std::string& base) {
        JamArea a;
        a.SetAreaPath(base);
        a.SetReadOnly(true);
        std::vector<std::string> found;
        if (!a.OpenArea().ok()) return found;
        for (a.SeekFirst(1); a.SeekFound(); a.SeekNext()) {
            MsgRecord r;
            found.push_back(a.ReadRecord(r).ok() ? r.subject : "(not whole)");
        }
        return found;
    }

    static std::vector<std::string> FirstSubjects(int n) {
        std::vector<std::string> s;
        for (int i = 1; i <= n; ++i) s.push_back(RecordOf(i).subject);
        return s;
    }

    testing::TempDir dir;
};

// The message headers and what follows them: the fixed header holds the
// base's creation time.
std::vector<uint8_t> AfterFixedHeader(const std::vector<uint8_t>& jhr) {
    return std::vector<uint8_t>(jhr.begin() + 1024, jhr.end());
}

TEST_F(JamAppendBatchTest, ABatchGoesOutInThreeTransfersAndLaysOutAsMessagesWrittenOneByOne) {
    const std::string one = Make("one"), batch = Make("batch");
    {
        JamArea a;
        a.SetAreaPath(one);
        ASSERT_OK(a.OpenArea());
        for (int n = 1; n <= kMessages; ++n) {
            ASSERT_TRUE(a.LockArea());
            ASSERT_OK(a.WriteRecord(RecordOf(n)));
            ASSERT_TRUE(a.UnlockArea());
        }
    }
    JamArea a;
    a.SetAreaPath(batch);
    ASSERT_OK(a.OpenArea());
    ASSERT_TRUE(a.LockArea());
    fault::ResetCounts();
    for (int n = 1; n <= kMessages; ++n) {
        ASSERT_OK(a.WriteRecord(RecordOf(n)));
        // Each is the current message as it is written, read back whole.
        EXPECT_EQ(a.GetMsgNum(), static_cast<uint32_t>(n));
        EXPECT_EQ(a.GetSubject(), RecordOf(n).subject);
        EXPECT_EQ(a.GetFrom(), RecordOf(n).from);
    }
    EXPECT_EQ(fault::Count(fault::Op::kWrite), 0u) << "written before the Commit";
    EXPECT_EQ(a.HighestNum(), static_cast<uint32_t>(kMessages));
    ASSERT_TRUE(a.Commit().ok());
    // Texts, headers, index records, and the fixed header.
    EXPECT_EQ(fault::Count(fault::Op::kWrite), 4u);
    ASSERT_TRUE(a.UnlockArea());

    EXPECT_EQ(ReadBytes(batch + ".jdt"), ReadBytes(one + ".jdt"));
    EXPECT_EQ(ReadBytes(batch + ".jdx"), ReadBytes(one + ".jdx"));
    EXPECT_EQ(AfterFixedHeader(ReadBytes(batch + ".jhr")),
              AfterFixedHeader(ReadBytes(one + ".jhr")));
    EXPECT_EQ(Long(ReadBytes(batch + ".jhr"), kActiveAt), static_cast<uint32_t>(kMessages));
    EXPECT_EQ(Subjects(batch), FirstSubjects(kMessages));
}

TEST_F(JamAppendBatchTest, ReadingBetweenAppendsUnderOneLockFindsEveryMessageWhole) {
    const std::string base = Make("echo");
    JamArea a;
    a.SetAreaPath(base);
    ASSERT_OK(a.OpenArea());
    ASSERT_TRUE(a.LockArea());
    for (int n = 1; n <= 5; ++n) ASSERT_OK(a.WriteRecord(RecordOf(n)));
    // A walk, a text read and a deletion of an earlier one, each between
    // appends.
    std::vector<std::string> seen;
    for (a.SeekFirst(1); a.SeekFound(); a.SeekNext()) {
        MsgRecord r;
        ASSERT_OK(a.ReadRecord(r));
        EXPECT_EQ(r.text, RecordOf(static_cast<int>(a.GetMsgNum())).text);
        seen.push_back(r.subject);
    }
    EXPECT_EQ(seen, FirstSubjects(5));
    ASSERT_OK(a.WriteRecord(RecordOf(6)));
    a.RewindText();
    std::string text;
    for (uint8_t c = a.GetChar(); c != 0; c = a.GetChar()) text.push_back(static_cast<char>(c));
    EXPECT_NE(text.find(RecordOf(6).text), std::string::npos);
    ASSERT_OK(a.WriteRecord(RecordOf(7)));
    a.SeekFirst(2);
    a.ReadHeader();
    ASSERT_OK(a.DeleteMsg());
    ASSERT_OK(a.WriteRecord(RecordOf(8)));
    // The message just written can be taken back.
    ASSERT_OK(a.DeleteMsg());
    ASSERT_TRUE(a.UnlockArea());
    EXPECT_EQ(Subjects(base), (std::vector<std::string>{"appended 1", "appended 3", "appended 4",
                                                        "appended 5", "appended 6", "appended 7"}));
    EXPECT_EQ(Long(ReadBytes(base + ".jhr"), kActiveAt), 6u);
}

TEST_F(JamAppendBatchTest, ManyLongMessagesUnderOneLockGoOutAsTheyGrowAndAllArrive) {
    const std::string base = Make("echo");
    constexpr int kMany = 400;
    JamArea a;
    a.SetAreaPath(base);
    ASSERT_OK(a.OpenArea());
    ASSERT_TRUE(a.LockArea());
    for (int n = 1; n <= kMany; ++n) {
        MsgRecord r = RecordOf(n);
        // Now and then a text too long to wait: it goes straight to the
        // file, after those waiting before it.
        r.text = std::string(n % 50 == 0 ? 20000 : 1000 + n * 7, 'b') + "\r";
        ASSERT_OK(a.WriteRecord(r));
    }
    ASSERT_TRUE(a.Commit().ok());
    ASSERT_TRUE(a.UnlockArea());
    EXPECT_EQ(Subjects(base), FirstSubjects(kMany));
    EXPECT_EQ(Long(ReadBytes(base + ".jhr"), kActiveAt), static_cast<uint32_t>(kMany));
    JamArea r;
    r.SetAreaPath(base);
    ASSERT_OK(r.OpenArea());
    r.SeekFirst(100);
    MsgRecord got;
    ASSERT_OK(r.ReadRecord(got));
    EXPECT_EQ(got.text.size(), 20001u);
}

TEST_F(JamAppendBatchTest, AWriterKilledAfterAnyTransferLeavesNoIndexRecordWithoutItsMessage) {
    // Five messages committed, then a batch of five more: killed after each
    // write in turn, the base holds the first five and then some of the
    // batch in order, each whole, and the next writer counts it right.
    for (int k = 1;; ++k) {
        const std::string base = Make("killed" + std::to_string(k));
        {
            JamArea a;
            a.SetAreaPath(base);
            ASSERT_OK(a.OpenArea());
            ASSERT_TRUE(a.LockArea());
            for (int n = 1; n <= 5; ++n) ASSERT_OK(a.WriteRecord(RecordOf(n)));
            ASSERT_TRUE(a.UnlockArea());
        }
        const testing::TracedRun run = testing::RunKilledAfterWrite(
            [&] {
                JamArea a;
                a.SetAreaPath(base);
                if (!a.OpenArea().ok() || !a.LockArea()) return 3;
                for (int n = 6; n <= 10; ++n)
                    if (!a.WriteRecord(RecordOf(n)).ok()) return 4;
                if (!a.Commit().ok()) return 5;
                return a.UnlockArea() ? 0 : 6;
            },
            k, -1);
        if (!run.traced) GTEST_SKIP() << "the system cannot follow a child's system calls";
        const std::string what = "killed after write " + std::to_string(k);
        const std::vector<std::string> found = Subjects(base);
        ASSERT_GE(found.size(), 5u) << what;
        EXPECT_EQ(found, FirstSubjects(static_cast<int>(found.size()))) << what;
        JamArea next;
        next.SetAreaPath(base);
        ASSERT_OK(next.OpenArea());
        ASSERT_OK(next.WriteRecord(RecordOf(11)));
        EXPECT_EQ(Long(ReadBytes(base + ".jhr"), kActiveAt), found.size() + 1) << what;
        if (!run.killed) {
            EXPECT_EQ(run.exitCode, 0);
            EXPECT_EQ(found.size(), 10u);
            EXPECT_GE(k, 4);  // three transfers and the fixed header at least
            break;
        }
    }
}

}  // namespace
}  // namespace kestrel
