// Deletions under one lock after the first wait in memory and are written
// together at the Commit or the unlock: the fixed header, then the headers
// (those that follow each other in .jhr in one transfer), then the index
// slots (likewise). Whatever part of that reached the files when the writer
// stopped, each message not being deleted is there once, each being deleted
// is there or deleted, and the count in the fixed header is never above the
// messages it counts: a base a move emptied needs no later run to be right.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/ExitCodes.h"
#include "common/platform/FaultInjection.h"
#include "formats/jam/JamArea.h"
#include "support/BatchDeletion.h"
#include "support/ChildProcess.h"
#include "support/PeerOnCopy.h"
#include "support/RunProgram.h"
#include "support/StatusAssert.h"
#include "support/WriteTracer.h"
#include "tests/formats/jam/JamFixture.h"

namespace kestrel {
namespace {

using testing::DeleteBatch;
using testing::DeleteNumbered;
using testing::HandBase;
using testing::HandMessage;
using testing::Long;
using testing::ReadBytes;

constexpr uint32_t kMessages = 10;
constexpr std::size_t kActiveAt = 12;  // ActiveMsgs in the fixed header
constexpr std::size_t kModAt = 8;      // ModCounter
constexpr std::size_t kAttributeAt = 52;
constexpr uint32_t kDeletedBit = 0x80000000u;

std::string SubjectOf(uint32_t n) {
    return "message " + std::to_string(n);
}

// Ten messages as another program lays them out, each with subfields of its
// own length, so that a transfer of several headers carries the subfields
// between them. The header offsets are kept.
HandBase MakeHandBase(std::vector<uint32_t>& offsets) {
    HandBase hb;
    offsets.clear();
    for (uint32_t n = 1; n <= kMessages; ++n) {
        HandMessage m;
        m.subfields = {{2, "Sender " + std::to_string(n)},
                       {3, "All"},
                       {6, SubjectOf(n)},
                       {2000, "PID: hand " + std::string(n * 3, 'x')}};
        m.text = "text of message " + std::to_string(n) + "\r";
        offsets.push_back(hb.Add(m));
    }
    hb.SetActive(kMessages);
    return hb;
}

// Subjects of the messages a walk finds, and how often each.
std::multiset<std::string> Subjects(const std::string& base) {
    JamArea a;
    a.SetAreaPath(base);
    a.SetReadOnly(true);
    std::multiset<std::string> found;
    if (!a.OpenArea().ok()) return found;
    for (a.SeekFirst(1); a.SeekFound(); a.SeekNext()) {
        MsgRecord r;
        if (a.ReadRecord(r).ok()) found.insert(r.subject);
    }
    return found;
}

struct Batch {
    const char* what;
    std::vector<uint32_t> numbers;  // deleted in this order
    int writes;                     // the transfers the files get
};

// The first deletion: fixed header, header, slot. Then at the Commit the
// fixed header once, and one transfer per run of headers and of slots.
const Batch kBatches[] = {
    {"from the front, as a move takes them", {1, 2, 3, 4, 5, 6}, 3 + 3},
    {"here and there", {2, 3, 5, 8, 10}, 3 + 1 + 4 + 4},
    {"the last ones, backwards", {10, 9, 8}, 3 + 1 + 2 + 1},
    {"all of them", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 3 + 3},
};

class JamDeletionBatchTest : public ::testing::Test {
  protected:
    void SetUp() override { base = dir / "echo"; }

    // What the next run finds: each message not in the batch once, each in
    // it at most once. The count is 0 when no message is left; one left
    // too high leaves a message there, for the run that moves it to put
    // right, and one too low hides only messages of the batch (the
    // independent reader, which reads as far as the count, still lists
    // every other one). Then the run that deletes what is left of the batch
    // makes the count right; with nothing of it left, the next write does.
    void ExpectSound(const Batch& b, const std::string& what) {
        const std::set<uint32_t> batch(b.numbers.begin(), b.numbers.end());
        const std::multiset<std::string> found = Subjects(base);
        for (uint32_t n = 1; n <= kMessages; ++n) {
            const std::size_t times = found.count(SubjectOf(n));
            if (batch.count(n) == 0) {
                EXPECT_EQ(times, 1u) << what << ": message " << n;
            } else {
                EXPECT_LE(times, 1u) << what << ": message " << n;
            }
        }
        const uint32_t live = static_cast<uint32_t>(found.size());
        const uint32_t others = kMessages - static_cast<uint32_t>(batch.size());
        const uint32_t count = Long(ReadBytes(base + ".jhr"), kActiveAt);
        if (live == 0) {
            EXPECT_EQ(count, 0u) << what;
        }
        if (count < live) {
            EXPECT_GE(count, others) << what;
        }
        ExpectPeerLists(batch, false, what);
        // The run that moves what is left deletes it again, and counts.
        std::vector<uint32_t> left;
        {
            JamArea a;
            a.SetAreaPath(base);
            ASSERT_OK(a.OpenArea());
            for (a.SeekFirst(1); a.SeekFound(); a.SeekNext()) {
                a.ReadHeader();
                for (uint32_t n : b.numbers)
                    if (a.GetSubject() == SubjectOf(n)) left.push_back(a.GetMsgNum());
            }
        }
        // A lock that deletes nothing writes nothing: a count left too high
        // over the other messages waits for the next write.
        if (left.empty()) return;
        ASSERT_EQ(DeleteBatch<JamArea>(base, left), 0) << what;
        EXPECT_EQ(Long(ReadBytes(base + ".jhr"), kActiveAt), others) << what;
        ExpectPeerLists(batch, true, what + ", deleted again");
    }

    // The independent reader lists each message outside batch once, and
    // each in it at most once (none when gone). It lists a copy: its
    // listing writes the count it finds into the base.
    void ExpectPeerLists(const std::set<uint32_t>& batch, bool gone, const std::string& what) {
        const testing::PeerListing run = testing::ListOnCopy("jam", base, {"-e"});
        if (!run.available) return;  // the reader is optional here
        EXPECT_EQ(run.exitCode, 0) << what << ": " << run.err;
        std::multiset<std::string> listed;
        for (const std::string& line : testing::Lines(run.out))
            if (line.rfind("subject: ", 0) == 0) listed.insert(line.substr(9));
        for (uint32_t n = 1; n <= kMessages; ++n) {
            const std::size_t times = listed.count(SubjectOf(n));
            if (batch.count(n) == 0) {
                EXPECT_EQ(times, 1u) << what << ": the independent reader, message " << n;
            } else {
                EXPECT_LE(times, gone ? 0u : 1u)
                    << what << ": the independent reader, message " << n;
            }
        }
    }

    testing::TempDir dir;
    std::string base;
};

TEST_F(JamDeletionBatchTest, ABatchChangesOnlyItsHeadersSlotsAndCountInFewTransfers) {
    for (const Batch& b : kBatches) {
        std::vector<uint32_t> offsets;
        HandBase hb = MakeHandBase(offsets);
        hb.Write(base);
        fault::ResetCounts();
        ASSERT_EQ(DeleteBatch<JamArea>(base, b.numbers), 0) << b.what;
        EXPECT_EQ(fault::Count(fault::Op::kWrite), static_cast<uint64_t>(b.writes)) << b.what;

        // The files as another program would have them after the same
        // deletions: each header's deleted bit set, its slot emptied, the
        // count lowered and the modification counter raised once each.
        std::vector<uint8_t> jhr = hb.jhr, jdx = hb.jdx;
        for (uint32_t n : b.numbers) {
            const std::size_t at = offsets[n - 1] + kAttributeAt;
            testing::Put32(jhr, at, Long(jhr, at) | kDeletedBit);
            std::fill_n(jdx.begin() + (n - 1) * 8, 8, 0xFF);
        }
        testing::Put32(jhr, kActiveAt, kMessages - static_cast<uint32_t>(b.numbers.size()));
        testing::Put32(jhr, kModAt, static_cast<uint32_t>(b.numbers.size()));
        EXPECT_EQ(ReadBytes(base + ".jhr"), jhr) << b.what;
        EXPECT_EQ(ReadBytes(base + ".jdx"), jdx) << b.what;
        EXPECT_EQ(ReadBytes(base + ".jdt"), hb.jdt) << b.what;
        const std::set<uint32_t> batch(b.numbers.begin(), b.numbers.end());
        ExpectPeerLists(batch, true, b.what);
    }
}

TEST_F(JamDeletionBatchTest, DeletionsAfterTheFirstWaitForTheCommitAndReadAsDoneMeanwhile) {
    std::vector<uint32_t> offsets;
    MakeHandBase(offsets).Write(base);
    JamArea a;
    a.SetAreaPath(base);
    ASSERT_OK(a.OpenArea());
    ASSERT_TRUE(a.LockArea());
    ASSERT_TRUE(DeleteNumbered(a, 4));
    const std::vector<uint8_t> jhr = ReadBytes(base + ".jhr"), jdx = ReadBytes(base + ".jdx");
    EXPECT_EQ(Long(jhr, kActiveAt), kMessages - 1);  // the first is in the files at once
    for (uint32_t n : {5u, 6u, 1u}) ASSERT_TRUE(DeleteNumbered(a, n)) << n;
    EXPECT_EQ(ReadBytes(base + ".jhr"), jhr);
    EXPECT_EQ(ReadBytes(base + ".jdx"), jdx);
    // The object itself reads the base as the deletions leave it.
    std::vector<uint32_t> seen;
    for (a.SeekFirst(1); a.SeekFound(); a.SeekNext()) {
        a.ReadHeader();
        seen.push_back(a.GetMsgNum());
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{2, 3, 7, 8, 9, 10}));
    EXPECT_EQ(a.CountMsgs(), 6u);
    a.SeekFirst(5);
    a.ReadHeader();
    EXPECT_EQ(a.GetMsgNum(), 7u);
    ASSERT_TRUE(a.Commit().ok());
    EXPECT_EQ(Long(ReadBytes(base + ".jhr"), kActiveAt), 6u);
    EXPECT_EQ(Subjects(base).size(), 6u);
    ASSERT_TRUE(a.UnlockArea());
}

TEST_F(JamDeletionBatchTest, ABatchOfManyLongHeadersIsWrittenWholeWhateverItsSize) {
    // More messages than an index window holds, with subfields long enough
    // that the deletions waiting outgrow what is kept in memory: they go to
    // the files sooner, in the same order, and the base reads the same.
    constexpr uint32_t kMany = 1300;
    HandBase hb;
    for (uint32_t n = 1; n <= kMany; ++n) {
        HandMessage m;
        m.subfields = {{3, "All"}, {6, SubjectOf(n)}, {2002, std::string(400 + n % 7, 'p')}};
        m.text = "t\r";
        hb.Add(m);
    }
    hb.SetActive(kMany);
    hb.Write(base);
    std::set<uint32_t> kept;
    {
        JamArea a;
        a.SetAreaPath(base);
        ASSERT_OK(a.OpenArea());
        ASSERT_TRUE(a.LockArea());
        for (a.SeekFirst(1); a.SeekFound(); a.SeekNext()) {
            a.ReadHeader();
            if (a.GetMsgNum() % 9 == 0) {
                kept.insert(a.GetMsgNum());
            } else {
                ASSERT_OK(a.DeleteMsg()) << a.GetMsgNum();
            }
        }
        // Walked again under the same lock: only what was kept.
        std::set<uint32_t> seen;
        for (a.SeekFirst(1); a.SeekFound(); a.SeekNext()) {
            a.ReadHeader();
            seen.insert(a.GetMsgNum());
        }
        EXPECT_EQ(seen, kept);
        ASSERT_TRUE(a.Commit().ok());
        ASSERT_TRUE(a.UnlockArea());
    }
    const std::vector<uint8_t> jhr = ReadBytes(base + ".jhr");
    EXPECT_EQ(Long(jhr, kActiveAt), kept.size());
    EXPECT_EQ(Long(jhr, kModAt), kMany - kept.size());
    std::multiset<std::string> want;
    for (uint32_t n : kept) want.insert(SubjectOf(n));
    EXPECT_EQ(Subjects(base), want);
    // Every header still has its signature and every byte but the deleted
    // bits is as it was.
    ASSERT_EQ(jhr.size(), hb.jhr.size());
    std::vector<uint8_t> expected = hb.jhr;
    for (uint32_t n = 1; n <= kMany; ++n) {
        if (kept.count(n) != 0) continue;
        const uint32_t at = Long(hb.jdx, (n - 1) * 8 + 4) + kAttributeAt;
        testing::Put32(expected, at, Long(expected, at) | kDeletedBit);
    }
    testing::Put32(expected, kActiveAt, static_cast<uint32_t>(kept.size()));
    testing::Put32(expected, kModAt, kMany - static_cast<uint32_t>(kept.size()));
    EXPECT_TRUE(jhr == expected);
}

TEST_F(JamDeletionBatchTest, AnyWriteOfABatchFailingOrCutShortLosesNoMessageAndNoCount) {
    for (const Batch& b : kBatches) {
        for (int n = 1; n <= b.writes; ++n) {
            for (bool shortWrite : {false, true}) {
                const std::string what = std::string(b.what) + ": write " + std::to_string(n) +
                                         (shortWrite ? " cut short" : " failed");
                std::vector<uint32_t> offsets;
                MakeHandBase(offsets).Write(base);
                const int code = testing::RunInChild([&] {
                    fault::Install(
                        {fault::Op::kWrite, static_cast<uint64_t>(n), ENOSPC, shortWrite});
                    return DeleteBatch<JamArea>(base, b.numbers);
                });
                EXPECT_EQ(code, kFatalIoExitCode) << what;
                ExpectSound(b, what);
            }
        }
    }
}

TEST_F(JamDeletionBatchTest, AWriterKilledAfterAnyWriteOfABatchLosesNoMessageAndNoCount) {
    for (const Batch& b : kBatches) {
        for (int n = 1; n <= b.writes; ++n) {
            const std::string what =
                std::string(b.what) + ": killed after write " + std::to_string(n);
            std::vector<uint32_t> offsets;
            MakeHandBase(offsets).Write(base);
            const testing::TracedRun run = testing::RunKilledAfterWrite(
                [&] { return DeleteBatch<JamArea>(base, b.numbers); }, n, -1);
            if (!run.traced) GTEST_SKIP() << "the system cannot follow a child's system calls";
            ASSERT_TRUE(run.killed) << what << ": it made " << run.writes << " writes";
            ExpectSound(b, what);
        }
    }
}

}  // namespace
}  // namespace kestrel
