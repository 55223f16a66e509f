// The failure plan of the platform layer: it fails exactly the operation it
// names, with the errno it names, counts every operation of each kind, and
// does nothing at all when no plan is set.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/FileShare.h"
#include "common/platform/FaultInjection.h"
#include "support/TempDir.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using fault::Op;

// Deny-none, so that several handles can have one file open. The second field is a number of
// attempts. An injected ENOSPC or EIO must come back on the first of them, because a plan that
// fails one operation would let a second attempt succeed.
const OpenOptions kShared{kModeReadWriteDenyNone, 2};

void PutFile(const std::string& path, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of the statement. It does not go
    // through the platform layer, so preparing a file neither uses up a plan nor changes the
    // counts.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The plan and the counters belong to the whole process, not to the fixture, so SetUp clears both
// before each test. P and dir are public because the lambdas in Kinds() are not members of the
// fixture.
class FaultInjectionTest : public ::testing::Test {
  public:
    std::string P(const std::string& name) const { return dir / name; }

    testing::TempDir dir;

  protected:
    void SetUp() override {
        fault::Clear();
        fault::ResetCounts();
    }
    // Takes away the plan but not a hook, which Clear leaves in place. A test that sets a hook has
    // to remove it itself with SetHook and nullptr.
    void TearDown() override { fault::Clear(); }
};

// One kind of operation, and a way to make its i-th one (from 0): true when it
// succeeded.
struct Kind {
    const char* what;
    Op op;
    // Runs before the plan is installed, so whatever it does cannot be taken for the first
    // operation of the plan.
    std::function<void(FaultInjectionTest&)> prepare;
    // Must make one operation of its kind per call. A plan for the 2nd operation then hits the
    // call with index 1 and leaves 0 and 2 alone.
    std::function<bool(FaultInjectionTest&, int)> attempt;
};

// Writes are missing from this table because a failed File::Write ends the process and so has no
// result to return. The tests below that use EXPECT_EXIT cover them.
std::vector<Kind> Kinds() {
    return {
        {"open", Op::kOpen, [](FaultInjectionTest& t) { PutFile(t.P("f"), "x"); },
         [](FaultInjectionTest& t, int) {
             File f;
             return OpenExisting(f, t.P("f"), kShared).ok();
         }},
        {"truncate", Op::kTruncate, [](FaultInjectionTest&) {},
         [](FaultInjectionTest& t, int i) {
             File f;
             // CreateNew opens first and truncates afterwards, so the failing attempt may leave a
             // file behind. A new name for each index keeps the next attempt independent of it.
             return CreateNew(f, t.P("new" + std::to_string(i)), 2).ok();
         }},
        {"rename", Op::kRename,
         [](FaultInjectionTest& t) {
             // A rename uses up its source, so each index gets a source of its own. The targets
             // differ as well, because RenameNoReplace refuses a name that is taken.
             for (int i = 0; i < 3; ++i) PutFile(t.P("from" + std::to_string(i)), "x");
         },
         [](FaultInjectionTest& t, int i) {
             const std::string n = std::to_string(i);
             return RenameNoReplace(t.P("from" + n), t.P("to" + n)) == 0;
         }},
        {"unlink", Op::kUnlink,
         [](FaultInjectionTest& t) {
             for (int i = 0; i < 3; ++i) PutFile(t.P("gone" + std::to_string(i)), "x");
         },
         [](FaultInjectionTest& t, int i) { return EraseFile(t.P("gone" + std::to_string(i))); }},
        {"mkdir", Op::kMkdir, [](FaultInjectionTest&) {},
         [](FaultInjectionTest& t, int i) { return MakeDirPath(t.P("d" + std::to_string(i))); }},
        {"sync", Op::kSync, [](FaultInjectionTest&) {},
         [](FaultInjectionTest& t, int) { return SyncDirectory(t.dir.path()) == 0; }},
        {"lock", Op::kLock, [](FaultInjectionTest& t) { PutFile(t.P("base"), "x"); },
         [](FaultInjectionTest& t, int i) {
             // Static, because closing a handle releases its locks and the same handle has to last
             // over the calls with index 0, 1 and 2. It also outlives a single call of Kinds().
             static File f;
             if (!f.IsOpen() && !OpenExisting(f, t.P("base"), kShared)) return false;
             // Each index locks its own byte, so the attempts do not overlap. Two tries are
             // allowed, yet the injected error must come back at once: it is not a lock conflict
             // that waiting could solve.
             const bool locked = LockRegion(f, static_cast<uint32_t>(i), 1, 2) == 0;
             // Closed after the last attempt, so the round with the next errno opens the new
             // "base" and does not keep a handle to the file removed with the old directory.
             if (i == 2) f.Close();
             return locked;
         }},
    };
}

TEST_F(FaultInjectionTest, APlanFailsExactlyTheNthOperationOfItsKindWithItsErrno) {
    for (int error : {ENOSPC, EIO}) {
        for (const Kind& k : Kinds()) {
            SCOPED_TRACE(std::string(k.what) + " " + std::to_string(error));
            // Leftovers of the round before would spoil this one: an existing "to0", for example,
            // would make the first RenameNoReplace fail without any plan.
            fs::remove_all(dir.path());
            fs::create_directories(dir.path());
            k.prepare(*this);
            // The fields are the kind, the number of the operation counted from here, the errno,
            // and whether a write is cut short. With 2, attempt 0 passes, attempt 1 fails and
            // attempt 2 passes again.
            fault::Install({k.op, 2, error, false});
            EXPECT_TRUE(k.attempt(*this, 0));
            EXPECT_FALSE(fault::Fired());
            errno = 0;
            EXPECT_FALSE(k.attempt(*this, 1));
            EXPECT_TRUE(fault::Fired());
            EXPECT_TRUE(k.attempt(*this, 2));  // one failure, not all after it
            // A lower bound, since the three attempts make at least one operation each and this
            // loop does not reset the counters between rounds.
            EXPECT_GE(fault::Count(k.op), 3u);
            fault::Clear();
        }
    }
}

TEST_F(FaultInjectionTest, AFailedOpenReportsTheErrnoItWasGiven) {
    PutFile(P("f"), "x");
    fault::Install({Op::kOpen, 1, ENOSPC, false});
    File f;
    const IoResult r = OpenExisting(f, P("f"), kShared);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.osError, ENOSPC);
    EXPECT_FALSE(f.IsOpen());
    // ToStatus takes the operation and the file name, and gets its code from the errno: ENOSPC
    // becomes kNoSpace.
    EXPECT_EQ(r.ToStatus("open", P("f")).code(), ErrorCode::kNoSpace);
}

TEST_F(FaultInjectionTest, AFailedWriteEndsTheProgramNamingFileOperationAndReason) {
    struct Case {
        int error;
        const char* reason;
    } cases[] = {{ENOSPC, "No space left on device"}, {EIO, "Input/output error"}};
    for (const Case& c : cases) {
        File f;
        ASSERT_TRUE(CreateNew(f, P("out"), 2));
        // The statement runs in a child process, so the plan installed there ends with the child
        // and the parent stays without one. "one" is write 1 and passes, "two" is write 2 and
        // fails. The pattern skips the directory part of the path.
        EXPECT_EXIT(
            {
                fault::Install({Op::kWrite, 2, c.error, false});
                f.Write("one", 3);
                f.Write("two", 3);
            },
            ::testing::ExitedWithCode(kFatalIoExitCode),
            std::string("write failed on .*out: ") + c.reason);
    }
}

TEST_F(FaultInjectionTest, AShortWriteWritesPartThenFails) {
    File f;
    ASSERT_TRUE(CreateNew(f, P("out"), 2));
    const std::string record(100, 'r');
    EXPECT_EXIT(
        {
            fault::Install({Op::kWrite, 1, ENOSPC, true});
            f.Write(record.data(), record.size());
        },
        ::testing::ExitedWithCode(kFatalIoExitCode), "write failed on .*out: No space left");
    // The child wrote through the inherited descriptor into the same file, so the parent can
    // measure the result: half of the 100 bytes arrived before the error.
    EXPECT_EQ(fs::file_size(P("out")), 50u);
}

TEST_F(FaultInjectionTest, AFailedSyncEndsTheProgram) {
    File f;
    ASSERT_TRUE(CreateNew(f, P("out"), 2));
    f.Write("x", 1);
    EXPECT_EXIT(
        {
            fault::Install({Op::kSync, 1, EIO, false});
            f.SyncData();
        },
        ::testing::ExitedWithCode(kFatalIoExitCode), "sync failed on .*out: Input/output error");
    // SyncData and Sync are both of kind kSync and end with the same message. Each child installs
    // its own plan, so number 1 is the first sync in either.
    EXPECT_EXIT(
        {
            fault::Install({Op::kSync, 1, EIO, false});
            f.Sync();
        },
        ::testing::ExitedWithCode(kFatalIoExitCode), "sync failed on .*out: Input/output error");
}

TEST_F(FaultInjectionTest, EveryOperationIsCountedByItsKind) {
    fault::ResetCounts();
    File f;
    ASSERT_TRUE(CreateNew(f, P("a"), 2));  // an open and a truncate
    f.Write("abc", 3);
    f.WriteAt(10, "d", 1);
    f.SyncData();
    f.Sync();
    ASSERT_EQ(LockRegion(f, 0, 1, 2), 0);
    ASSERT_EQ(UnlockRegion(f, 0, 1), 0);  // releasing is no fault point
    f.Close();
    ASSERT_EQ(RenameReplace(P("a"), P("b")), 0);
    ASSERT_TRUE(MakeDirPath(P("sub")));
    ASSERT_EQ(SyncDirectory(dir.path()), 0);  // an open of the directory and a sync
    ASSERT_TRUE(EraseFile(P("b")));
    char buf[4];
    // An operation is counted even when it fails. A missing file is not retried, so this adds one
    // open although kShared allows two attempts.
    EXPECT_EQ(ReadBlockAt(P("missing"), kShared, buf, 4), kErrFileNotFound);  // one failed open

    // CreateNew, SyncDirectory and the failed ReadBlockAt make the 3 opens. SyncData, Sync and
    // SyncDirectory make the 3 syncs.
    EXPECT_EQ(fault::Count(Op::kOpen), 3u);
    EXPECT_EQ(fault::Count(Op::kTruncate), 1u);
    EXPECT_EQ(fault::Count(Op::kWrite), 2u);
    EXPECT_EQ(fault::Count(Op::kSync), 3u);
    EXPECT_EQ(fault::Count(Op::kLock), 1u);
    EXPECT_EQ(fault::Count(Op::kRename), 1u);
    EXPECT_EQ(fault::Count(Op::kMkdir), 1u);
    EXPECT_EQ(fault::Count(Op::kUnlink), 1u);
    fault::ResetCounts();
    EXPECT_EQ(fault::Count(Op::kOpen), 0u);
}

TEST_F(FaultInjectionTest, WithoutAPlanNothingFails) {
    fault::Install({Op::kWrite, 1, EIO, false});
    fault::Clear();
    File f;
    ASSERT_TRUE(CreateNew(f, P("a"), 2));
    // File does not gather small writes: 100 calls of one byte are 100 operations, and the cleared
    // plan would have hit the first.
    for (int i = 0; i < 100; ++i) f.Write("x", 1);
    f.Sync();
    f.Close();
    EXPECT_EQ(fs::file_size(P("a")), 100u);
    EXPECT_FALSE(fault::Fired());
    EXPECT_EQ(fault::Count(Op::kWrite), 100u);
}

// A plan for several operations fails that many in a row, and then none.
TEST_F(FaultInjectionTest, APlanForSeveralFailsThatManyInARow) {
    // The fifth field is how many operations fail in a row, starting at the second: rename 1
    // passes, 2 and 3 fail, 4 passes. The failed ones leave "b" where it was, so the fourth still
    // finds its source.
    fault::Install({Op::kRename, 2, EIO, false, 2});
    PutFile(P("a"), "x");
    ASSERT_EQ(RenameReplace(P("a"), P("b")), 0);
    EXPECT_FALSE(fault::Fired());
    EXPECT_NE(RenameReplace(P("b"), P("c")), 0);
    EXPECT_TRUE(fault::Fired());
    EXPECT_NE(RenameReplace(P("b"), P("c")), 0);
    ASSERT_EQ(RenameReplace(P("b"), P("c")), 0);
    EXPECT_TRUE(std::filesystem::exists(P("c")));
    EXPECT_EQ(fault::Count(Op::kRename), 4u);
}

TEST_F(FaultInjectionTest, APlanBeyondTheLastOperationNeverFires) {
    fault::Install({Op::kRename, 5, EIO, false});
    PutFile(P("a"), "x");
    ASSERT_EQ(RenameReplace(P("a"), P("b")), 0);
    ASSERT_EQ(RenameReplace(P("b"), P("a")), 0);
    EXPECT_FALSE(fault::Fired());
    EXPECT_EQ(fault::Count(Op::kRename), 2u);
}

TEST_F(FaultInjectionTest, AForkedChildCarriesThePlanItWasGiven) {
    PutFile(P("f"), "x");
    // The child reports through its exit code: 7 when the open gave EIO, 0 otherwise.
    EXPECT_EXIT(
        {
            fault::Install({Op::kOpen, 1, EIO, false});
            File f;
            std::exit(OpenExisting(f, P("f"), kShared).osError == EIO ? 7 : 0);
        },
        ::testing::ExitedWithCode(7), "");
    // The parent's own run is untouched.
    File f;
    EXPECT_TRUE(OpenExisting(f, P("f"), kShared));
    EXPECT_FALSE(fault::Fired());
}

// What a hook saw of the file when it was called: its size, before the write
// it stands in front of.
std::vector<int64_t> g_sizesAtHook;
// A hook is a plain function without arguments, so the file reaches it through this global. It
// must point to a live File for as long as the hook is set.
File* g_hooked = nullptr;
void NoteSize() {
    g_sizesAtHook.push_back(g_hooked->Size());
}

TEST_F(FaultInjectionTest, AHookRunsBeforeEachOperationOfItsKindBesideThePlan) {
    File f;
    ASSERT_TRUE(CreateNew(f, P("a"), 2));
    g_hooked = &f;
    g_sizesAtHook.clear();
    fault::SetHook(Op::kWrite, NoteSize);
    f.Write("ab", 2);
    f.SyncData();  // another kind: not hooked
    f.Write("c", 1);
    // The file is empty before "ab" and holds 2 bytes before "c". The sync in between adds no
    // entry.
    EXPECT_EQ(g_sizesAtHook, (std::vector<int64_t>{0, 2}));
    // A plan fails its operation after the hook has run for it, and the hook
    // stays once it has fired.
    EXPECT_EXIT(
        {
            fault::Install({Op::kWrite, 2, ENOSPC, false});
            f.Write("d", 1);
            if (g_sizesAtHook.size() != 3 || fault::Fired()) std::exit(3);
            f.Write("e", 1);
        },
        ::testing::ExitedWithCode(kFatalIoExitCode), "write failed on .*a: No space left");
    // Clearing the plan leaves the hook.
    fault::Install({Op::kWrite, 1, EIO, false});
    fault::Clear();
    f.Write("f", 1);
    // Two entries from before and one for "f". What the hook noted in the child stayed in the
    // child's copy of the vector.
    EXPECT_EQ(g_sizesAtHook.size(), 3u);
    fault::SetHook(Op::kWrite, nullptr);
    f.Write("g", 1);
    EXPECT_EQ(g_sizesAtHook.size(), 3u);
    EXPECT_EQ(f.Size(), 5);
}

TEST_F(FaultInjectionTest, OpNamesForMessages) {
    EXPECT_STREQ(fault::OpName(Op::kOpen), "open");
    EXPECT_STREQ(fault::OpName(Op::kWrite), "write");
    EXPECT_STREQ(fault::OpName(Op::kLock), "lock");
}

}  // namespace
}  // namespace kestrel
