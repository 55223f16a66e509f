// The writes a lock of Hudson deletions and appends makes: deletions wait in
// memory and go to the files at the Commit, a run of neighbouring records in
// one transfer, the counters first; export log entries go once per Commit.
// Then the same lock killed (SIGKILL) after each of its writes, or with each
// write cut short by a full disk: every message is whole in the base or
// deleted, the counters never count more than the base holds, and the next
// writer puts them right.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "common/platform/FaultInjection.h"
#include "support/ChildProcess.h"
#include "support/ReadOnlyTree.h"
#include "support/StatusAssert.h"
#include "support/WriteTracer.h"
#include "tests/formats/hudson/HudsonTestSupport.h"

namespace kestrel {
namespace {

using namespace hudsontest;

// Records 0 to 7 of the base: board 1 holds records 0, 1, 3, 4, 6 and 7,
// board 2 records 2 and 5, so that board 1's deletions come in runs.
constexpr int kBoards[] = {1, 1, 2, 1, 1, 2, 1, 1};
constexpr int kRecords = 8;

std::string SubjectOf(int record) {
    return "record " + std::to_string(record);
}

void LayOutBase(const std::string& dir) {
    HudsonArea boards[2];
    for (int b = 0; b < 2; ++b) ASSERT_OK(OpenBoard(boards[b], b + 1, dir, kEchomailArea));
    for (int i = 0; i < kRecords; ++i) {
        Post p;
        p.subject = SubjectOf(i);
        p.text = "text of " + p.subject + "\r";
        ASSERT_EQ(WritePost(boards[kBoards[i] - 1], p), 0);
    }
}

// Deletes the messages of the board area stands on numbered from..to.
void DeleteNumbers(HudsonArea& area, uint32_t from, uint32_t to, bool& ok) {
    for (area.SeekFirst(from); area.SeekFound() && area.GetMsgNum() <= to; area.SeekNext()) {
        area.ReadHeader();
        if (area.GetMsgNum() > to) break;
        if (!area.DeleteMsg().ok()) ok = false;
    }
}

// One lock: board 1's messages 1, 2 and 4 (records 0, 1 and 3) deleted and
// committed; two echomail posts into board 2; the rest of board 1 deleted
// and committed; the lock given back. 0 when every call succeeded.
int RunJob(const std::string& dir) {
    HudsonArea board1;
    HudsonArea board2;
    if (!OpenBoard(board1, 1, dir).ok() || !OpenBoard(board2, 2, dir, kEchomailArea).ok())
        return 20;
    if (!board1.LockArea() || !board2.LockArea()) return 21;
    bool ok = true;
    DeleteNumbers(board1, 1, 4, ok);
    if (!ok || !board1.Commit().ok()) return 22;
    for (int k = 0; k < 2; ++k) {
        Post p;
        p.subject = "posted " + std::to_string(k);
        p.text = "text of " + p.subject + "\r";
        if (WritePost(board2, p) != 0) return 23;
    }
    DeleteNumbers(board1, 5, 0xFFFF, ok);
    if (!ok || !board1.Commit().ok()) return 24;
    board2.UnlockArea();
    board1.UnlockArea();
    return 0;
}

// Index entry `record` of the bytes of msgidx.bbs.
std::vector<uint8_t> Slice3(const std::vector<uint8_t>& index, std::size_t record) {
    if (index.size() < 3 * (record + 1)) return {};
    return {index.begin() + static_cast<std::ptrdiff_t>(3 * record),
            index.begin() + static_cast<std::ptrdiff_t>(3 * record + 3)};
}

// The number in the last header of the records all three files hold whole.
uint16_t LastWholeNumber(const std::string& dir) {
    namespace fs = std::filesystem;
    const std::uintmax_t records =
        std::min({fs::file_size(dir + "/msghdr.bbs") / 187, fs::file_size(dir + "/msgidx.bbs") / 3,
                  fs::file_size(dir + "/msgtoidx.bbs") / 36});
    if (records == 0) return 0;
    return Word(ReadBytes(dir + "/msghdr.bbs"), static_cast<std::size_t>((records - 1) * 187));
}

struct Counters {
    uint16_t high, total, board1, board2;
};

Counters CountersOf(const std::string& dir) {
    const auto info = ReadBytes(dir + "/msginfo.bbs");
    return {static_cast<uint16_t>(Word(info, 2)), static_cast<uint16_t>(Word(info, 4)),
            static_cast<uint16_t>(Word(info, 6)), static_cast<uint16_t>(Word(info, 8))};
}

// The messages a reader finds on each board, by subject, read whole.
std::map<std::string, int> ReadBoard(const std::string& dir, int board, std::string& problem) {
    std::map<std::string, int> found;
    HudsonArea area;
    area.SetReadOnly(true);
    if (!OpenBoard(area, board, dir).ok()) {
        problem = "board " + std::to_string(board) + " does not open";
        return found;
    }
    for (area.SeekFirst(1); area.SeekFound(); area.SeekNext()) {
        MsgRecord r;
        if (!area.ReadRecord(r).ok()) {
            problem = "a message of board " + std::to_string(board) + " is not read whole";
            continue;
        }
        if (r.text != "text of " + r.subject + "\r") problem = r.subject + " has another text";
        ++found[r.subject];
    }
    return found;
}

TEST(HudsonDeferredDeletion, WaitForTheCommitAndGoInRunsWithTheCountersFirst) {
    TempDir dir;
    LayOutBase(dir.path());
    const auto before = testing::SnapshotTree(dir.path());
    const auto headers = ReadBytes(dir / "msghdr.bbs");
    {
        HudsonArea area;
        HudsonArea second;  // another object of this process on the same board
        ASSERT_OK(OpenBoard(area, 1, dir.path()));
        ASSERT_OK(OpenBoard(second, 1, dir.path()));
        ASSERT_TRUE(area.LockArea());
        bool ok = true;
        DeleteNumbers(area, 1, 4, ok);  // records 0, 1 and 3
        DeleteNumbers(area, 8, 8, ok);  // record 7
        ASSERT_TRUE(ok);
        // Nothing is on disk yet, and this process already sees the deletions.
        EXPECT_EQ(testing::SnapshotTree(dir.path()), before);
        EXPECT_EQ(VisitNumbers(area), (std::vector<uint32_t>{5, 7}));
        EXPECT_EQ(VisitNumbers(second), (std::vector<uint32_t>{5, 7}));
        EXPECT_EQ(second.CountMsgs(), 2u);
        second.SeekFirstFor("Sysop", "");
        std::vector<uint32_t> addressed;
        for (; second.FoundFor(); second.SeekNextFor()) addressed.push_back(second.GetMsgNum());
        EXPECT_EQ(addressed, (std::vector<uint32_t>{3, 5, 6, 7}));
        second.SeekFirst(1);
        second.ReadHeader();
        EXPECT_EQ(second.GetMsgNum(), 5u);

        fault::ResetCounts();
        ASSERT_OK(area.Commit());
        // The counters, then the headers, names and index entries of the runs
        // {0, 1}, {3} and {7}, each in one transfer.
        EXPECT_EQ(fault::Count(fault::Op::kWrite), 1u + 3 * 3);
        fault::ResetCounts();
        area.UnlockArea();
        EXPECT_EQ(fault::Count(fault::Op::kWrite), 0u) << "nothing was left to write";
    }
    std::vector<uint8_t> wantHeaders = headers;
    std::vector<uint8_t> wantNames, wantIndex;
    for (int i = 0; i < kRecords; ++i) {
        const bool deleted = i == 0 || i == 1 || i == 3 || i == 7;
        // Only the Deleted bit changes: every other byte stays as written.
        if (deleted) wantHeaders[i * 187 + 24] |= 0x01;
        Append(wantNames, ToBytes(deleted ? "* Deleted *" : "Sysop"));
        const uint16_t num = static_cast<uint16_t>(i + 1);
        Append(wantIndex, IndexBytes(deleted ? 0xFFFF : num, static_cast<uint8_t>(kBoards[i])));
    }
    EXPECT_EQ(ReadBytes(dir / "msghdr.bbs"), wantHeaders);
    EXPECT_EQ(ReadBytes(dir / "msgtoidx.bbs"), wantNames);
    EXPECT_EQ(ReadBytes(dir / "msgidx.bbs"), wantIndex);
    EXPECT_EQ(ReadBytes(dir / "msginfo.bbs"), InfoBytes(1, 8, 4, {{1, 2}, {2, 2}}));
    for (const char* name : {"msgtxt.bbs", "echomail.bbs"})
        EXPECT_EQ(ReadBytes(dir / name), before.at(dir / name)) << name;
}

TEST(HudsonDeferredDeletion, AnUnlockedCallAClosedAreaOrARewriteWritesWhatWaits) {
    TempDir dir;
    LayOutBase(dir.path());
    {
        // Deleting without holding the lock takes it and gives it back: the
        // deletion is on disk when DeleteMsg returns.
        HudsonArea area;
        ASSERT_OK(OpenBoard(area, 1, dir.path()));
        area.SeekFirst(2);
        area.ReadHeader();
        ASSERT_OK(area.DeleteMsg());
        EXPECT_EQ(Slice3(ReadBytes(dir / "msgidx.bbs"), 1), IndexBytes(0xFFFF, 1));
        // Under the lock, closing the area writes what waits.
        ASSERT_TRUE(area.LockArea());
        area.SeekFirst(4);
        area.ReadHeader();
        ASSERT_OK(area.DeleteMsg());
        EXPECT_EQ(Slice3(ReadBytes(dir / "msgidx.bbs"), 3), IndexBytes(4, 1));
        ASSERT_OK(area.CloseArea());
        EXPECT_EQ(Slice3(ReadBytes(dir / "msgidx.bbs"), 3), IndexBytes(0xFFFF, 1));
    }
    // A rewrite goes straight to the files, so what waits goes first.
    HudsonArea area;
    ASSERT_OK(OpenBoard(area, 1, dir.path()));
    ASSERT_TRUE(area.LockArea());
    area.SeekFirst(5);
    area.ReadHeader();
    ASSERT_OK(area.DeleteMsg());
    area.SeekNext();
    area.ReadHeader();
    ASSERT_EQ(area.GetMsgNum(), 7u);
    area.SetReceived(true);
    ASSERT_OK(area.RewriteHeader());
    EXPECT_EQ(Slice3(ReadBytes(dir / "msgidx.bbs"), 4), IndexBytes(0xFFFF, 1));
    EXPECT_EQ(ReadBytes(dir / "msginfo.bbs"), InfoBytes(1, 8, 5, {{1, 3}, {2, 2}}));
    area.UnlockArea();
}

TEST(HudsonDeferredAppend, EachMessageWritesItsRecordsAndCountersAndTheLogGoesAtTheCommit) {
    TempDir dir;
    HudsonArea area;
    ASSERT_OK(OpenBoard(area, 3, dir.path(), kEchomailArea));
    ASSERT_TRUE(area.LockArea());
    fault::ResetCounts();
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(WritePost(area, {}), 0);
        // Text, header, name, index entry and counters: the counters cover
        // every number the records give out at once, so no other program can
        // give one of them out again after a kill.
        EXPECT_EQ(fault::Count(fault::Op::kWrite), 5u * i);
        EXPECT_EQ(CountersOf(dir.path()).high, i);
    }
    EXPECT_EQ(ReadBytes(dir / "echomail.bbs").size(), 0u);
    ASSERT_OK(area.Commit());
    EXPECT_EQ(fault::Count(fault::Op::kWrite), 5u * 3 + 1) << "the log in one write";
    EXPECT_EQ(ReadBytes(dir / "echomail.bbs"), (std::vector<uint8_t>{0, 0, 1, 0, 2, 0}));
    ASSERT_EQ(WritePost(area, {}), 0);
    area.UnlockArea();
    EXPECT_EQ(ReadBytes(dir / "echomail.bbs"), (std::vector<uint8_t>{0, 0, 1, 0, 2, 0, 3, 0}));
    EXPECT_EQ(ReadBytes(dir / "msginfo.bbs"), InfoBytes(1, 4, 4, {{3, 4}}));
}

// How the job is stopped at its n-th write.
enum class Stop { kKilledAfter, kCutShort };

class HudsonStoppedLock : public ::testing::TestWithParam<Stop> {};

TEST_P(HudsonStoppedLock, LeavesEachMessageWholeOrDeletedAndCountersTheNextWriterMakesRight) {
    const Stop stop = GetParam();
    TempDir dir;
    // The writes of the whole job, counted by a run that is not stopped.
    int writes = 0;
    {
        const std::string whole = dir / "whole";
        LayOutBase(whole);
        if (stop == Stop::kKilledAfter) {
            const testing::TracedRun all =
                testing::RunKilledAfterWrite([&] { return RunJob(whole); }, 0, -1);
            if (!all.traced)
                GTEST_SKIP() << "this system does not let a test follow a child's calls";
            ASSERT_EQ(all.exitCode, 0);
            writes = all.writes;
        } else {
            writes = testing::RunInChild([&] {
                fault::ResetCounts();
                if (RunJob(whole) != 0) return 255;
                return static_cast<int>(fault::Count(fault::Op::kWrite));
            });
            ASSERT_NE(writes, 255);
        }
        // Two batches of deletions, two posts and the log.
        ASSERT_EQ(writes, (1 + 3 * 2) + 5 * 2 + (1 + 3 * 2) + 1);
    }
    const std::set<std::string> board1Subjects = {SubjectOf(0), SubjectOf(1), SubjectOf(3),
                                                  SubjectOf(4), SubjectOf(6), SubjectOf(7)};
    for (int n = 1; n <= writes; ++n) {
        const std::string base = dir / ("stopped" + std::to_string(n));
        const std::string what =
            (stop == Stop::kKilledAfter ? "killed after write " : "write cut short: ") +
            std::to_string(n);
        LayOutBase(base);
        if (stop == Stop::kKilledAfter) {
            const testing::TracedRun run =
                testing::RunKilledAfterWrite([&] { return RunJob(base); }, n, -1);
            ASSERT_TRUE(run.killed) << what;
        } else {
            const int rc = testing::RunInChild([&] {
                fault::Install({fault::Op::kWrite, static_cast<uint64_t>(n), ENOSPC, true});
                return RunJob(base);
            });
            ASSERT_EQ(rc, kFatalIoExitCode) << what;
        }

        // Reading finds every message whole, on its board, and writes nothing.
        const auto files = testing::SnapshotTree(base);
        std::string problem;
        const auto board1 = ReadBoard(base, 1, problem);
        const auto board2 = ReadBoard(base, 2, problem);
        EXPECT_EQ(problem, "") << what;
        EXPECT_EQ(testing::SnapshotTree(base), files) << what << ": reading wrote";
        for (const auto& [subject, count] : board1) {
            EXPECT_EQ(count, 1) << what << ": " << subject;
            EXPECT_EQ(board1Subjects.count(subject), 1u) << what << ": " << subject;
        }
        for (const char* kept : {"record 2", "record 5"})
            EXPECT_EQ(board2.count(kept), 1u) << what << ": " << kept;
        for (const auto& [subject, count] : board2) EXPECT_EQ(count, 1) << what << ": " << subject;

        // The counters never count more than the base holds: a board the
        // job emptied is never left counted, where no later move would
        // write to put it right.
        const Counters c = CountersOf(base);
        EXPECT_LE(c.board1, board1.size()) << what;
        EXPECT_LE(c.board2, board2.size()) << what;
        EXPECT_LE(c.total, board1.size() + board2.size()) << what;

        // The next writer takes what is left of board 1, and then every
        // counter is right.
        {
            HudsonArea next;
            ASSERT_OK(OpenBoard(next, 1, base)) << what;
            ASSERT_TRUE(next.LockArea()) << what << ": " << next.LastStatus().ToString();
            bool ok = true;
            DeleteNumbers(next, 1, 0xFFFF, ok);
            EXPECT_TRUE(ok) << what;
            EXPECT_OK(next.Commit()) << what;
            next.UnlockArea();
        }
        EXPECT_EQ(ReadBoard(base, 1, problem).size(), 0u) << what;
        const auto left = ReadBoard(base, 2, problem);
        const Counters after = CountersOf(base);
        EXPECT_EQ(after.board1, 0u) << what;
        EXPECT_EQ(after.board2, left.size()) << what;
        EXPECT_EQ(after.total, left.size()) << what;
        EXPECT_EQ(after.high, LastWholeNumber(base)) << what;
        // The log lists posts that are there, each once.
        const auto log = ReadBytes(base + "/echomail.bbs");
        std::set<uint16_t> logged;
        for (std::size_t at = 0; at + 1 < log.size(); at += 2) {
            const uint16_t record = static_cast<uint16_t>(Word(log, at));
            EXPECT_TRUE(logged.insert(record).second) << what << ": record " << record;
            EXPECT_LT(record, std::filesystem::file_size(base + "/msgidx.bbs") / 3) << what;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(KilledOrCut, HudsonStoppedLock,
                         ::testing::Values(Stop::kKilledAfter, Stop::kCutShort),
                         [](const ::testing::TestParamInfo<Stop>& info) {
                             return info.param == Stop::kKilledAfter ? std::string("Killed")
                                                                     : std::string("CutShort");
                         });

}  // namespace
}  // namespace kestrel
