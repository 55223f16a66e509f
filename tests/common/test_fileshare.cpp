// The Linux file layer: path mapping, letter case, share modes against a second
// process, byte-range locks, the whole-file operations and text files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/FileShare.h"
#include "support/LockHolder.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;

// The program's usual open: exclusive, with the usual retries.
const OpenOptions kExclusive{kModeReadWriteExclusive, kDefaultRetryCount};
// For tests that need several handles on one file, above all those on byte locks, where an
// exclusive open would already fail before any lock is tried.
const OpenOptions kShared{kModeReadWriteDenyNone, kDefaultRetryCount};

// Writes with the standard library and not through the layer, as another program would. Binary
// mode and an explicit length keep CR, LF and NUL bytes as given.
void PutFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads around the layer's share modes, so it works even while another process holds the file
// exclusively. A missing file gives an empty string, the same as an empty file.
std::string GetFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Gives each test an empty directory of its own. Drive variables belong to the whole process, so
// TearDown unsets Q again, or a later test would still see it mapped to a directory that is gone.
class FileShareTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array and not a pointer to a literal, because mkdtemp replaces the X
        // characters in place.
        char tmpl[] = "/tmp/kestrel-fileshare-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // With an error_code the filesystem calls report failure without throwing, so the teardown
        // runs through to its end. The owner's rights are set first, since without them the
        // directory could not be emptied.
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
        ::unsetenv("KESTREL_DRIVE_Q");
    }
    std::string P(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

using testing::LockHolder;

// A child that opens path with mode through this layer and keeps it open.
std::function<bool()> OpenedWith(const std::string& path, uint8_t mode) {
    // Captures by value, since the function runs in the holder's process and must not depend on
    // the caller's temporaries.
    return [path, mode] {
        static File f;  // stays open until the child exits
        // One attempt is enough here: the holder comes first and should meet no conflict.
        return OpenExisting(f, path, OpenOptions{mode, 1}).ok();
    };
}

// ---------------------------------------------------------------------------
// Open results

TEST_F(FileShareTest, OpenResultsForMissingAndUnusableNames) {
    PutFile(P("there"), "x");
    fs::create_directory(P("adir"));
    ::unsetenv("KESTREL_DRIVE_R");
    // A missing last part is "file not found", while a missing directory or a plain file used as
    // one is "path not found". A directory opened as a file is "access denied", and a drive letter
    // without its variable is "invalid drive".
    struct Case {
        std::string name;
        uint16_t result;
    } cases[] = {
        {P("missing"), kErrFileNotFound},     {P("nodir/missing"), kErrPathNotFound},
        {P("there/below"), kErrPathNotFound}, {P("adir"), kErrAccessDenied},
        {"R:\\MSG\\1.MSG", kErrInvalidDrive},
    };
    for (const Case& c : cases) {
        File f;
        // A full round of retries takes about 1.1 seconds, 20 pauses of 55 ms, so a return within
        // half a second shows that the first error ended the attempts.
        const auto start = std::chrono::steady_clock::now();
        const IoResult r = OpenExisting(f, c.name, kExclusive);
        EXPECT_FALSE(r) << c.name;
        EXPECT_EQ(r.code, c.result) << c.name;
        EXPECT_FALSE(f.IsOpen());
        // Only sharing conflicts are retried.
        EXPECT_LT(SecondsSince(start), 0.5) << c.name;
    }
}

TEST_F(FileShareTest, UnreadableFileIsAccessDenied) {
    // Permission bits do not hold root back, so the open below would succeed and the test would
    // prove nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads everything";
    PutFile(P("locked"), "x");
    ::chmod(P("locked").c_str(), 0);
    File f;
    const IoResult r = OpenExisting(f, P("locked"), kExclusive);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.code, kErrAccessDenied);
    EXPECT_EQ(r.osError, EACCES);
}

TEST_F(FileShareTest, RetryCountZeroAttemptsNothing) {
    PutFile(P("f"), "x");
    File f;
    // The count is the total number of attempts, not of extra ones. With 0 the file is not tried
    // at all, and the result is a sharing violation although nobody holds the file.
    const IoResult r = OpenExisting(f, P("f"), OpenOptions{kModeReadWriteExclusive, 0});
    EXPECT_FALSE(r);
    EXPECT_EQ(r.code, kErrSharingViolation);
}

TEST_F(FileShareTest, AccessBitsDecideWhatTheFileAllows) {
    PutFile(P("f"), "abc");
    File f;
    // kExclusive is const, so WithMode gives a changed copy and leaves the constant as it is for
    // the other tests.
    const IoResult r = OpenExisting(f, P("f"), kExclusive.WithMode(kModeReadDenyNone));
    ASSERT_TRUE(r);
    EXPECT_EQ(r.code, 0);
    char buf[3];
    EXPECT_EQ(f.Read(buf, 3), 3u);
    // Uses the raw descriptor, because File::Write would end the program when the write is
    // refused.
    EXPECT_EQ(::write(f.Descriptor(), "z", 1), -1);  // opened read-only
}

// ---------------------------------------------------------------------------
// Share modes against another process

TEST_F(FileShareTest, ExclusiveHolderMakesOpenFailAfterTwentyPausedAttempts) {
    PutFile(P("base"), "data");
    LockHolder holder(OpenedWith(P("base"), kModeReadWriteExclusive));
    ASSERT_TRUE(holder.Locked());
    File f;
    const auto start = std::chrono::steady_clock::now();
    const IoResult r = OpenExisting(f, P("base"), kExclusive);
    const double waited = SecondsSince(start);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.code, kErrSharingViolation);
    // The pauses add up to 1.1 seconds. The lower bound leaves some room below that, and the upper
    // one allows for a slow machine while still catching a wait without end.
    EXPECT_GT(waited, 0.8);  // 20 x 55 ms
    EXPECT_LT(waited, 5.0);
    holder.Release();
    // The same File is used again: a failed open leaves it closed and ready for another try.
    EXPECT_TRUE(OpenExisting(f, P("base"), kExclusive));
}

TEST_F(FileShareTest, ShareModePairs) {
    // The holder opens first in a child, then this process opens. An exclusive open conflicts in
    // either order. Two holders that both read and deny writing get along, because neither wants
    // what the other denies.
    struct Case {
        uint8_t held, wanted;
        bool conflict;
    } cases[] = {
        {kModeReadWriteExclusive, kModeReadDenyNone, true},
        {kModeReadWriteExclusive, kModeReadWriteDenyNone, true},
        {kModeReadDenyNone, kModeReadWriteExclusive, true},
        {kModeReadWriteDenyNone, kModeReadWriteExclusive, true},
        {0x32, kModeReadDenyNone, true},  // deny read
        {kModeReadWriteDenyNone, kModeReadWriteDenyNone, false},
        {kModeReadDenyWrite, kModeReadDenyWrite, false},
        {kModeReadDenyNone, kModeReadWriteDenyNone, false},
        {0x02, kModeReadWriteDenyNone, false},  // no sharing bits: deny none
    };
    PutFile(P("f"), "x");
    for (const Case& c : cases) {
        LockHolder holder(OpenedWith(P("f"), c.held));
        ASSERT_TRUE(holder.Locked());
        File f;
        // Two attempts keep the conflicting pairs short, where the usual count would wait over a
        // second for each.
        const IoResult r = OpenExisting(f, P("f"), OpenOptions{c.wanted, 2});
        EXPECT_EQ(r.ok(), !c.conflict) << std::hex << int(c.held) << " then " << int(c.wanted);
        EXPECT_EQ(r.code, c.conflict ? kErrSharingViolation : 0);
    }
}

TEST_F(FileShareTest, CreateNewDoesNotEmptyAFileHeldExclusively) {
    PutFile(P("msginfo.bbs"), "counters");
    LockHolder holder(OpenedWith(P("msginfo.bbs"), kModeReadWriteExclusive));
    ASSERT_TRUE(holder.Locked());
    File f;
    const IoResult r = CreateNew(f, P("msginfo.bbs"), 2);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.code, kErrSharingViolation);
    // The old bytes must still be there, so CreateNew may empty the file only once it has its hold
    // on it. An open that truncates at once would have wiped the counters before the conflict
    // showed.
    EXPECT_EQ(GetFile(P("msginfo.bbs")), "counters");
}

TEST_F(FileShareTest, ZeroExtendKeepsContentsOfAFileOthersHold) {
    PutFile(P("sqd"), "header");
    // Deny-write holder: the exclusive open conflicts, the creating open does not.
    LockHolder holder(OpenedWith(P("sqd"), kModeReadDenyWrite));
    ASSERT_TRUE(holder.Locked());
    // The file has 6 bytes and 10 are asked for, so 4 zero bytes follow the old contents. This
    // succeeds because the function goes on to the creating open after the exclusive one has
    // failed.
    EXPECT_EQ(ZeroExtendFile(P("sqd"), OpenOptions{kModeReadWriteExclusive, 2}, 10), 0);
    EXPECT_EQ(GetFile(P("sqd")), std::string("header") + std::string(4, '\0'));
}

// ---------------------------------------------------------------------------
// Creating

TEST_F(FileShareTest, CreateNewEmptiesAnUnheldFileAndCreatesMissingOnes) {
    PutFile(P("old"), "previous contents");
    File f;
    ASSERT_TRUE(CreateNew(f, P("old"), kDefaultRetryCount));
    // The 17 old bytes must be gone before anything is written. Otherwise the 3 bytes of "new"
    // would leave the rest of the old text behind them.
    EXPECT_EQ(f.Size(), 0);
    f.Write("new", 3);
    f.Close();
    EXPECT_EQ(GetFile(P("old")), "new");

    ASSERT_TRUE(CreateNew(f, P("fresh"), kDefaultRetryCount));
    f.Close();
    EXPECT_TRUE(fs::exists(P("fresh")));

    const IoResult r = CreateNew(f, P("nodir/x"), kDefaultRetryCount);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.code, kErrPathNotFound);
    // ENOENT stands for a missing file as well as a missing directory. The layer's own code tells
    // the two apart, and here it names the path.
    EXPECT_EQ(r.osError, ENOENT);
}

TEST_F(FileShareTest, CreateExclusiveRefusesAnyExistingSpelling) {
    PutFile(P("ABC"), "keep");
    File f;
    // On a file system that respects letter case the kernel would accept "abc" beside "ABC", so
    // the layer itself has to look for other spellings before it creates the file.
    const IoResult r = CreateExclusive(f, P("abc"), kDefaultRetryCount);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.code, kErrFileExists);
    EXPECT_EQ(GetFile(P("ABC")), "keep");
    EXPECT_TRUE(CreateExclusive(f, P("abd"), kDefaultRetryCount));
}

TEST_F(FileShareTest, RandomFileNameShape) {
    struct Case {
        std::string dir, prefix;
    } cases[] = {{"C:\\TMP", "C:\\TMP\\"}, {"C:\\TMP\\", "C:\\TMP\\"}, {"", ""}, {"/x/", "/x/"}};
    for (const Case& c : cases) {
        const std::string name = RandomFileName(c.dir);
        // The name is the directory, a backslash if the directory is not empty and has no
        // separator at its end, and 8 more characters. "C:\TMP" and "C:\TMP\" therefore give the
        // same prefix, and an empty directory gives the bare 8.
        ASSERT_EQ(name.size(), c.prefix.size() + 8) << name;
        EXPECT_EQ(name.substr(0, c.prefix.size()), c.prefix);
        for (char ch : name.substr(c.prefix.size())) {
            EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'E')) << name;
        }
    }
    // Calls within one clock tick differ.
    std::set<std::string> names;
    for (int i = 0; i < 100; ++i) names.insert(RandomFileName("D"));
    EXPECT_EQ(names.size(), 100u);
}

TEST_F(FileShareTest, AForkedChildDrawsOtherNamesThanItsParent) {
    RandomFileName("");  // seeded before the fork
    testing::Pipe drawn;
    // The child starts with a copy of the parent's generator. If it went on from that state
    // unchanged, it would draw the very name the parent draws next, which is what the last line
    // compares.
    testing::Child kid([&] { drawn.Send(RandomFileName("")); });
    const std::string name = drawn.Receive(8);
    ASSERT_EQ(name.size(), 8u);
    kid.Wait();
    EXPECT_NE(name, RandomFileName(""));
}

TEST_F(FileShareTest, TwoProcessesCreatingTempFilesNeverShareAName) {
    constexpr int kEach = 200;
    RandomFileName(dir_);  // the parent's generator is seeded before the fork
    // The return value becomes the child's exit code, so 1 tells the parent that a file could not
    // be created.
    auto writer = [&](int k) {
        for (int i = 0; i < kEach; ++i) {
            File f;
            std::string name;
            if (!CreateTempFile(f, dir_, name, kDefaultRetryCount)) return 1;
            // Tags such as "1:37" occur once over both writers. If two creations got the same
            // file, one tag would overwrite the other and fewer than 400 would be found.
            const std::string tag = std::to_string(k) + ":" + std::to_string(i);
            f.Write(tag.data(), tag.size());
            f.Close();
        }
        return 0;
    };
    testing::Child kids[2] = {testing::Child([&] { return writer(0); }),
                              testing::Child([&] { return writer(1); })};
    for (testing::Child& kid : kids) ASSERT_EQ(kid.Wait(), 0);
    std::set<std::string> tags;
    for (const auto& e : fs::directory_iterator(dir_)) {
        EXPECT_EQ(e.path().filename().string().size(), 8u);
        tags.insert(GetFile(e.path().string()));
    }
    // Each of the 400 files holds exactly one writer's tag: none was shared.
    EXPECT_EQ(tags.size(), 2u * kEach);
}

// ---------------------------------------------------------------------------
// Byte-range locks

std::function<bool()> LockedByLayer(const std::string& path, uint32_t offset) {
    return [path, offset] {
        // Static, so the handle and its lock stay alive in the child after this function has
        // returned.
        static File f;
        return OpenExisting(f, path, kShared) && LockRegion(f, offset, 1, kDefaultRetryCount) == 0;
    };
}

std::function<bool()> LockedByClassicFcntl(const std::string& path, uint32_t offset) {
    // Takes the traditional lock that belongs to a process, as a program without this layer would,
    // to show that the two kinds respect each other.
    return [path, offset] { return testing::TakeClassicLock(path, offset); };
}

// Tries the lock in a child process of its own, so the attempt leaves no lock behind in the test's
// process.
bool ClassicLockFree(const std::string& path, uint32_t offset) {
    LockHolder probe(LockedByClassicFcntl(path, offset));
    return probe.Locked();
}

TEST_F(FileShareTest, LockRegionWaitsBoundedForAnotherProcessThenSucceeds) {
    // With 406 bytes the last one is at offset 405, so offset 406 is the first past the end. A
    // lock may cover bytes that do not exist.
    PutFile(P("msginfo.bbs"), std::string(406, 'x'));
    struct Case {
        const char* holder;
        std::function<bool()> take;
    } cases[] = {
        {"open-file-description lock", LockedByLayer(P("msginfo.bbs"), 406)},
        {"classic fcntl lock", LockedByClassicFcntl(P("msginfo.bbs"), 406)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.holder);
        File f;
        ASSERT_TRUE(OpenExisting(f, P("msginfo.bbs"), kShared));
        LockHolder holder(c.take);
        ASSERT_TRUE(holder.Locked());
        EXPECT_EQ(LockRegion(f, 405, 1, kDefaultRetryCount), 0);  // the neighbour byte is free
        const auto start = std::chrono::steady_clock::now();
        // The holder keeps the byte the whole time, so all attempts are used up. The result is a
        // lock violation and not the sharing violation that a refused open gives.
        EXPECT_EQ(LockRegion(f, 406, 1, kDefaultRetryCount), kErrLockViolation);
        const double waited = SecondsSince(start);
        EXPECT_GT(waited, 0.8);
        EXPECT_LT(waited, 5.0);
        holder.Release();
        EXPECT_EQ(LockRegion(f, 406, 1, kDefaultRetryCount), 0);  // beyond the end of the file too
        EXPECT_EQ(UnlockRegion(f, 406, 1), 0);
        EXPECT_EQ(UnlockRegion(f, 405, 1), 0);
    }
}

TEST_F(FileShareTest, LockSurvivesClosingAnotherHandleAndIsReleasedByUnlock) {
    PutFile(P("base.sqd"), "x");
    File locked;
    ASSERT_TRUE(OpenExisting(locked, P("base.sqd"), kShared));
    ASSERT_EQ(LockRegion(locked, 0, 1, kDefaultRetryCount), 0);
    {
        File other;
        ASSERT_TRUE(OpenExisting(other, P("base.sqd"), kShared));
        other.Close();  // would drop a classic process-owned lock
    }
    // Still refused after the other handle was closed, so the lock belongs to the open handle and
    // not to the process.
    EXPECT_FALSE(ClassicLockFree(P("base.sqd"), 0));
    EXPECT_EQ(UnlockRegion(locked, 0, 1), 0);
    EXPECT_TRUE(ClassicLockFree(P("base.sqd"), 0));
}

TEST_F(FileShareTest, TwoHandlesInOneProcessConflict) {
    PutFile(P("base.jhr"), "x");
    // Two handles of one process. Classic fcntl locks would not conflict here, since the kernel
    // sees the same owner twice. One attempt is enough because nothing changes between tries.
    File a, b;
    ASSERT_TRUE(OpenExisting(a, P("base.jhr"), kShared));
    ASSERT_TRUE(OpenExisting(b, P("base.jhr"), kShared));
    ASSERT_EQ(LockRegion(a, 0, 1, 1), 0);
    EXPECT_EQ(LockRegion(b, 0, 1, 1), kErrLockViolation);
    a.Close();  // closing releases the lock
    EXPECT_EQ(LockRegion(b, 0, 1, 1), 0);
}

// ---------------------------------------------------------------------------
// Names: letter case, drives, directories

TEST_F(FileShareTest, NamesMatchWithoutRegardToLetterCase) {
    fs::create_directories(P("Net/Mail"));
    PutFile(P("Net/Mail/3.msg"), "three");
    // Three ways to name one file: as stored, in other letter case, and with backslashes. All of
    // them have to lead to the same spelling on disk.
    for (const char* name : {"Net/Mail/3.msg", "net/mail/3.MSG", "NET\\MAIL\\3.Msg"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(FileExists(P(name)));
        EXPECT_EQ(FileSizeByName(P(name)), 5);
        char buf[5] = {};
        ASSERT_EQ(ReadBlockAt(P(name), kExclusive, buf, 5), 0);
        EXPECT_EQ(std::string(buf, 5), "three");
        std::string resolved;
        ASSERT_TRUE(ResolvePath(P(name), resolved));
        EXPECT_EQ(resolved, P("Net/Mail/3.msg"));
    }
    // Compares two canonical results and not a fixed string, since the temporary directory may
    // itself be reached through a link. Letter case and ".." are both resolved.
    EXPECT_EQ(CanonicalPath(P("NET/mail/../Mail/3.MSG")), CanonicalPath(P("Net/Mail/3.msg")));
    // Needs an existing file: "4.msg" is missing and gives an empty string, where ResolvePath
    // would still give a path.
    EXPECT_EQ(CanonicalPath(P("Net/Mail/4.msg")), "");
}

TEST_F(FileShareTest, MissingNamesKeepTheirSpellingExistingOnesAreReused) {
    fs::create_directory(P("Area"));
    PutFile(P("Area/LASTREAD"), "old");
    std::string resolved;
    // Resolved part by part: AREA exists as "Area" and takes that spelling, while the last part is
    // missing and stays "New.Msg". From the first missing directory on, the rest stays as it was
    // given.
    ASSERT_TRUE(ResolvePath(P("AREA/New.Msg"), resolved));
    EXPECT_EQ(resolved, P("Area/New.Msg"));
    ASSERT_TRUE(ResolvePath(P("nothere/either/x"), resolved));
    EXPECT_EQ(resolved, P("nothere/either/x"));

    File f;
    ASSERT_TRUE(CreateNew(f, P("area/1.msg"), kDefaultRetryCount));
    f.Close();
    EXPECT_TRUE(fs::exists(P("Area/1.msg")));
    // The file that exists in another case is written, no second one made.
    EXPECT_EQ(WriteBlockAt(P("area/lastread"), kExclusive, "new", 3), 0);
    EXPECT_EQ(GetFile(P("Area/LASTREAD")), "new");
    EXPECT_FALSE(fs::exists(P("Area/lastread")));
}

TEST_F(FileShareTest, ANameAddedRightAfterALookupIsFound) {
    // Names appear within the directory's timestamp tick of the previous
    // lookup; a stale listing would miss them.
    for (int i = 0; i < 100; ++i) {
        const std::string upper = std::to_string(i) + ".MSG";
        const std::string lower = std::to_string(i) + ".msg";
        // This miss makes the layer look through the directory while the name is absent. The file
        // then appears in upper case without the layer's help, and the next lookup must not answer
        // from what it saw before.
        EXPECT_FALSE(FileExists(P(lower)));
        PutFile(P(upper), "x");
        EXPECT_TRUE(FileExists(P(lower))) << lower;
    }
}

TEST_F(FileShareTest, ANameAddedInTheListingsTimestampTickIsFound) {
    // Coarse directory timestamps: a name added in the same tick as a listing
    // leaves the directory's mtime as it was. Putting the mtime back shows
    // that a listing taken so soon after a change is not trusted.
    struct stat before;
    // Taken before the lookup, so putting these times back makes the directory look unchanged
    // since the listing although it now holds one more name.
    ASSERT_EQ(::stat(dir_.c_str(), &before), 0);
    EXPECT_FALSE(FileExists(P("7.msg")));
    PutFile(P("7.MSG"), "x");
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.c_str(), times, 0), 0);
    EXPECT_TRUE(FileExists(P("7.msg")));
}

TEST_F(FileShareTest, ARunOfWritesKeepsLetterCaseLookupsRight) {
    // Writes in quick succession, as a conversion into a *.MSG area makes
    // them, with a name added outside this layer now and then.
    for (int i = 1; i <= 300; ++i) {
        SCOPED_TRACE(i);
        const std::string n = std::to_string(i);
        File f;
        std::string temp, other;
        ASSERT_TRUE(CreateTempFile(f, dir_, temp, kDefaultRetryCount));
        f.Close();
        ASSERT_TRUE(CreateTempFile(f, dir_, other, kDefaultRetryCount));
        f.Close();
        ASSERT_EQ(RenameNoReplace(temp, P(n + ".msg")), 0);
        // The name is taken in another letter case, so the rename is refused and "other" keeps its
        // file. The rest of the round decides what becomes of it.
        EXPECT_EQ(RenameNoReplace(other, P(n + ".MSG")), kErrAccessDenied);
        EXPECT_TRUE(FileExists(P(n + ".Msg")));
        if (i % 3 == 0) {
            // Erases "n.msg" under its upper-case name. After that the name must be free in both
            // spellings, or the second rename would be refused.
            ASSERT_TRUE(EraseFile(P(n + ".MSG")));
            EXPECT_FALSE(FileExists(P(n + ".msg")));
            ASSERT_EQ(RenameNoReplace(other, P(n + ".MSG")), 0);
            EXPECT_TRUE(fs::exists(P(n + ".MSG")));
        } else {
            ASSERT_TRUE(EraseFile(other));
        }
        if (i % 7 == 0) {
            PutFile(P("OUT" + n), "x");
            EXPECT_TRUE(FileExists(P("out" + n)));
        }
    }
    std::size_t count = 0;
    for (const auto& e : fs::directory_iterator(dir_)) count += e.is_regular_file();
    // Each round leaves one message file, whichever branch it takes, which makes 300. Every
    // seventh round adds an OUT file, and 300 / 7 is 42 in whole numbers, so 342 in all.
    EXPECT_EQ(count, 300u + 300 / 7);
}

TEST_F(FileShareTest, ListingFeedsTheLookupAndSeesLaterChanges) {
    PutFile(P("A.TXT"), "12");
    fs::create_directory(P("Sub"));
    std::vector<DirEntry> entries;
    ASSERT_TRUE(ListDirectory(dir_, entries));
    // Just the two names made above, so the entries "." and ".." are left out.
    ASSERT_EQ(entries.size(), 2u);
    for (const DirEntry& e : entries) {
        // A directory has no fixed order, so the entries are told apart by name and not by
        // position.
        if (e.name == "A.TXT") {
            EXPECT_TRUE(e.is_file);
            EXPECT_EQ(e.size, 2);
        } else {
            EXPECT_EQ(e.name, "Sub");
            EXPECT_FALSE(e.is_file);
        }
    }
    // Both changes are made outside the layer after the listing. The added name must be found and
    // the removed one must not, even though the listing said otherwise.
    PutFile(P("B.TXT"), "x");
    EXPECT_TRUE(FileExists(P("b.txt")));
    fs::remove(P("A.TXT"));
    EXPECT_FALSE(FileExists(P("a.txt")));
    EXPECT_FALSE(ListDirectory(P("missing"), entries));
}

TEST_F(FileShareTest, DriveLettersMapThroughTheEnvironment) {
    ::setenv("KESTREL_DRIVE_Q", (dir_ + "/").c_str(), 1);
    ::unsetenv("KESTREL_DRIVE_R");
    ASSERT_TRUE(MakeDirPath("Q:\\MSG\\NET"));
    EXPECT_TRUE(fs::is_directory(P("MSG/NET")));
    // The drive letter may be in lower case as well, and the directories made a moment ago are
    // found in their stored spelling.
    EXPECT_EQ(WriteBlockAt("q:\\msg\\net\\1.msg", kExclusive, "hi", 2), 0);
    EXPECT_EQ(GetFile(P("MSG/NET/1.msg")), "hi");
    EXPECT_TRUE(FileExists("Q:/MSG/NET/1.MSG"));
    EXPECT_TRUE(DirExists("Q:"));
    EXPECT_TRUE(DirExists("Q:\\"));

    std::string resolved;
    // R has no variable. Each function reports that in its own way: false from the checks, -1 from
    // the size, and the invalid drive code from the calls that open a file.
    EXPECT_FALSE(ResolvePath("R:\\MSG", resolved));
    EXPECT_FALSE(FileExists("R:\\MSG\\NET\\1.MSG"));
    EXPECT_FALSE(DirExists("R:\\"));
    EXPECT_EQ(FileSizeByName("R:\\X"), -1);
    EXPECT_EQ(WriteBlockAt("R:\\X", kExclusive, "a", 1), kErrInvalidDrive);
    File f;
    const IoResult r = CreateNew(f, "R:\\X", kDefaultRetryCount);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.code, kErrInvalidDrive);
    EXPECT_FALSE(MakeDirPath("R:\\MSG"));
}

TEST_F(FileShareTest, MakeDirPathCases) {
    ::setenv("KESTREL_DRIVE_Q", dir_.c_str(), 1);
    fs::create_directory(P("Existing"));
    // A path that is empty or names just a drive or a root has no directory to make and gives
    // false. A directory that already exists gives true.
    struct Case {
        std::string path;
        bool ok;
        std::string made;  // a directory that exists afterwards
    } cases[] = {
        {"", false, ""},
        {"Q:", false, ""},
        {"Q:\\", false, ""},
        {"\\", false, ""},
        {"/", false, ""},
        {"Q:\\MSG\\HUDSON\\", true, "MSG/HUDSON"},
        {"Q:\\msg\\hudson\\more", true, "MSG/HUDSON/more"},  // existing spelling used
        {"Q:\\EXISTING", true, "Existing"},
        {dir_ + "/a/b/c", true, "a/b/c"},
    };
    // The current directory is shared by the whole process, so making directories must not move
    // it, whether the call succeeds or fails.
    const fs::path cwd = fs::current_path();
    for (const Case& c : cases) {
        EXPECT_EQ(MakeDirPath(c.path), c.ok) << c.path;
        if (!c.made.empty()) {
            EXPECT_TRUE(fs::is_directory(P(c.made))) << c.path;
        }
        EXPECT_EQ(fs::current_path(), cwd);
    }
    // The case with "msg\hudson\more" went into the existing MSG/HUDSON. A second tree in lower
    // case would show that the stored spelling was not looked up.
    EXPECT_FALSE(fs::exists(P("msg")));
    PutFile(P("plain"), "x");
    EXPECT_FALSE(MakeDirPath(P("plain/sub")));
}

TEST_F(FileShareTest, RelativePathsAreBelowTheCurrentDirectory) {
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_);
    EXPECT_TRUE(MakeDirPath("rel\\dir"));
    EXPECT_EQ(WriteBlockAt("REL\\DIR\\f", kExclusive, "x", 1), 0);
    // Put back before the check, which then uses a full path and proves where the relative names
    // went.
    fs::current_path(cwd);
    EXPECT_EQ(GetFile(P("rel/dir/f")), "x");
}

// ---------------------------------------------------------------------------
// Renames and erasing

TEST_F(FileShareTest, RenameNoReplaceNeverReplaces) {
    struct Case {
        const char* existing;  // already at the target, or nullptr
        const char* target;
        uint16_t result;
    } cases[] = {
        {nullptr, "5.msg", 0},
        {"5.msg", "5.msg", kErrAccessDenied},
        {"5.MSG", "5.msg", kErrAccessDenied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // A new directory for each case, since the message left by the first would otherwise block
        // the next.
        fs::remove_all(P("d"));
        fs::create_directory(P("d"));
        PutFile(P("d/TMP12345"), "new message");
        if (c.existing) PutFile(P("d/") + c.existing, "claimed");
        EXPECT_EQ(RenameNoReplace(P("d/TMP12345"), P("d/") + c.target), c.result);
        if (c.result == 0) {
            EXPECT_EQ(GetFile(P("d/") + c.target), "new message");
            EXPECT_FALSE(fs::exists(P("d/TMP12345")));
        } else {
            // After a refusal both files must be whole: the one that had claimed the name and the
            // one waiting to be renamed.
            EXPECT_EQ(GetFile(P("d/") + c.existing), "claimed");
            EXPECT_EQ(GetFile(P("d/TMP12345")), "new message");
        }
    }
    EXPECT_EQ(RenameNoReplace(P("d/none"), P("d/6.msg")), kErrFileNotFound);
}

TEST_F(FileShareTest, RenameReplaceOverwritesTheExistingSpelling) {
    PutFile(P("new"), "fresh");
    PutFile(P("LASTREAD"), "stale");
    EXPECT_EQ(RenameReplace(P("new"), P("lastread")), 0);
    // The contents went into the spelling that was already there. A plain rename to "lastread"
    // would have left the old file beside the new one.
    EXPECT_EQ(GetFile(P("LASTREAD")), "fresh");
    EXPECT_FALSE(fs::exists(P("new")));
    EXPECT_EQ(RenameReplace(P("new"), P("x")), kErrFileNotFound);
}

TEST_F(FileShareTest, EraseAndExistence) {
    PutFile(P(".hidden"), "h");
    fs::create_directory(P("dir"));
    EXPECT_TRUE(FileExists(P(".hidden")));
    EXPECT_FALSE(FileExists(P("dir")));
    EXPECT_TRUE(DirExists(P("DIR")));
    EXPECT_FALSE(DirExists(P(".hidden")));
    // A directory gives 0 and a missing name -1, so a size of 0 does not prove that a file is
    // there.
    EXPECT_EQ(FileSizeByName(P("dir")), 0);
    EXPECT_FALSE(EraseFile(P("dir")));
    EXPECT_TRUE(EraseFile(P(".HIDDEN")));
    EXPECT_FALSE(EraseFile(P(".hidden")));
    EXPECT_FALSE(FileExists(P(".hidden")));
}

// ---------------------------------------------------------------------------
// Whole-file operations

TEST_F(FileShareTest, WholeFileOperations) {
    // WriteBlockAt creates a missing file and writes at the position.
    EXPECT_EQ(WriteBlockAt(P("w"), kExclusive, "abc", 3, 2), 0);
    // Writing at position 2 of a new file leaves a gap that reads as zeros. The explicit length is
    // needed because the literal begins with NUL and would otherwise be taken as empty.
    EXPECT_EQ(GetFile(P("w")), std::string("\0\0abc", 5));
    EXPECT_EQ(WriteBlockAt(P("w"), kExclusive, "Z", 1), 0);
    // One byte is replaced and the other four remain, so an existing file is not cut when it is
    // written.
    EXPECT_EQ(GetFile(P("w")), std::string("Z\0abc", 5));
    EXPECT_EQ(WriteBlockAt(P("nodir/w"), kExclusive, "a", 1), kErrPathNotFound);

    // ZeroExtendFile creates and fills, never shortens.
    EXPECT_EQ(ZeroExtendFile(P("z"), kExclusive, 20000), 0);
    EXPECT_EQ(GetFile(P("z")), std::string(20000, '\0'));
    PutFile(P("big"), std::string(20000, 'b'));
    EXPECT_EQ(ZeroExtendFile(P("big"), kExclusive, 10000), 0);
    EXPECT_EQ(GetFile(P("big")), std::string(20000, 'b'));
    PutFile(P("short"), "ab");
    EXPECT_EQ(ZeroExtendFile(P("short"), kExclusive, 4), 0);
    EXPECT_EQ(GetFile(P("short")), std::string("ab\0\0", 4));

    // ReadBlockAt past the end reads nothing and still succeeds.
    char buf[4] = {'q', 'q', 'q', 'q'};
    // Success does not tell how much was read. The buffer stays as it was, so a caller who must
    // know has to fill it beforehand or check the size.
    EXPECT_EQ(ReadBlockAt(P("short"), kExclusive, buf, 4, 100), 0);
    EXPECT_EQ(std::string(buf, 4), "qqqq");
    // From position 1 of the four bytes "ab" and two zeros there are 3 left. Fewer bytes than
    // asked for is no error either.
    EXPECT_EQ(ReadBlockAt(P("short"), kExclusive, buf, 4, 1), 0);
    EXPECT_EQ(std::string(buf, 3), std::string("b\0\0", 3));
    EXPECT_EQ(ReadBlockAt(P("missing"), kExclusive, buf, 4), kErrFileNotFound);

    EXPECT_EQ(FileSizeByName(P("missing")), -1);
    EXPECT_EQ(FileSizeByName(P("big")), 20000);
}

TEST_F(FileShareTest, WriteBlockAtWritesWhateverModeIsGiven) {
    PutFile(P("f"), "abc");
    const OpenOptions readOnly = kExclusive.WithMode(kModeReadDenyNone);
    // The mode asks for read access, but the function opens the file for writing anyway. "X" at
    // position 1 turns "abc" into "aXc".
    EXPECT_EQ(WriteBlockAt(P("f"), readOnly, "X", 1, 1), 0);
    EXPECT_EQ(GetFile(P("f")), "aXc");
    EXPECT_EQ(ZeroExtendFile(P("f"), readOnly, 4), 0);
    EXPECT_EQ(FileSizeByName(P("f")), 4);
}

TEST_F(FileShareTest, FileTransfersAndMoves) {
    File f;
    ASSERT_TRUE(CreateNew(f, P("f"), kDefaultRetryCount));
    f.Write("hello world", 11);
    EXPECT_EQ(f.Tell(), 11);
    f.WriteAt(0, "J", 1);
    char buf[16] = {};
    // The text is now "Jello world". From position 6 there are 5 bytes left, so a request for 16
    // returns 5.
    EXPECT_EQ(f.ReadAt(6, buf, 16), 5u);
    EXPECT_EQ(std::string(buf, 5), "world");
    f.Truncate(5);
    EXPECT_EQ(f.Size(), 5);
    f.Sync();
    // Moving hands over the open descriptor and the name, and leaves the source closed. This holds
    // for the constructor here and for the assignment to h below.
    File g(std::move(f));
    EXPECT_FALSE(f.IsOpen());
    EXPECT_TRUE(g.IsOpen());
    EXPECT_EQ(g.Name(), P("f"));
    File h;
    h = std::move(g);
    EXPECT_EQ(h.ReadAt(0, buf, 16), 5u);
    EXPECT_EQ(std::string(buf, 5), "Jello");
    h.Close();
    EXPECT_FALSE(h.IsOpen());
}

TEST_F(FileShareTest, FailedTransferEndsTheProgram) {
    // Both failures happen in a child, since a transfer that fails does not return. Had the open
    // failed, the child would not exit with the expected code and the check would notice.
    PutFile(P("ro"), "abc");
    EXPECT_EXIT(
        {
            File f;
            if (OpenExisting(f, P("ro"), kExclusive.WithMode(kModeReadDenyNone))) f.Write("x", 1);
        },
        ::testing::ExitedWithCode(kFatalIoExitCode), "write.*ro");
    EXPECT_EXIT(
        {
            File f;
            if (OpenExisting(f, P("ro"), kExclusive)) f.Seek(-1);
        },
        ::testing::ExitedWithCode(kFatalIoExitCode), "seek.*ro");
}

// ---------------------------------------------------------------------------
// Text files

TEST_F(FileShareTest, TextFileLineRules) {
    // The 45 letters after the first 255 differ, so a wrong cut or a remainder given out as a line
    // of its own shows up in the result.
    const std::string l300 = std::string(255, 'a') + std::string(45, 'b');
    const std::string l20000 = std::string(20000, 'e');
    struct Case {
        const char* what;
        std::string bytes;
        // What ReadLine gives: at most 255 characters per line, the rest dropped up to the line
        // end. 300 characters and then "next" give two lines, not three.
        std::vector<std::string> lines;
        std::vector<std::string> wholeLines;  // ReadWholeLine's; empty: the same as lines
    } cases[] = {
        {"empty", "", {}, {}},
        {"lf", "one\ntwo\n", {"one", "two"}, {}},
        {"crlf", "one\r\ntwo\r\n", {"one", "two"}, {}},
        {"no final line end", "one\ntwo", {"one", "two"}, {}},
        {"empty lines", "\n\r\n\n", {"", "", ""}, {}},
        {"long line cut, rest skipped",
         l300 + "\r\nnext\n",
         {std::string(255, 'a'), "next"},
         {l300, "next"}},
        {"255 then crlf", std::string(255, 'c') + "\r\nx", {std::string(255, 'c'), "x"}, {}},
        {"256 then lf",
         std::string(256, 'd') + "\n",
         {std::string(255, 'd')},
         {std::string(256, 'd')}},
        {"nul kept", std::string("a\0b\n", 4), {std::string("a\0b", 3)}, {}},
        {"lone cr kept", "a\rb\n", {"a\rb"}, {}},
        {"beyond one buffer", l20000 + "\nend", {std::string(255, 'e'), "end"}, {l20000, "end"}},
        {"beyond one buffer, crlf",
         l20000 + "\r\nend",
         {std::string(255, 'e'), "end"},
         {l20000, "end"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PutFile(P("t.txt"), c.bytes);
        for (bool whole : {false, true}) {
            TextFile t;
            // The file was written as "t.txt", so opening it also goes through the lookup without
            // regard to letter case.
            ASSERT_TRUE(t.Open(P("T.TXT"), kDefaultRetryCount));
            std::vector<std::string> got;
            std::string line;
            while (whole ? t.ReadWholeLine(line) : t.ReadLine(line)) got.push_back(line);
            // An empty wholeLines means that both readers give the same, which is so in the cases
            // without a line over 255 characters.
            EXPECT_EQ(got, whole && !c.wholeLines.empty() ? c.wholeLines : c.lines) << whole;
            // After the end a further read must go on giving false, whichever of the two readers
            // got there.
            EXPECT_FALSE(t.ReadLine(line));
            t.Close();
            EXPECT_FALSE(t.IsOpen());
        }
    }
}

TEST_F(FileShareTest, TextFileAcrossBufferBoundaries) {
    std::string bytes;
    std::vector<std::string> lines;
    for (int i = 0; i < 5000; ++i) {
        // The lengths change from line to line, so the line ends drift against the reader's buffer
        // and a CR and its LF can fall on either side of a boundary.
        lines.push_back("line " + std::to_string(i) + std::string(i % 300, '.'));
        bytes += lines.back() + "\r\n";
        if (lines.back().size() > 255) lines.back().resize(255);
    }
    PutFile(P("t"), bytes);
    TextFile t;
    ASSERT_TRUE(OpenTextShared(t, P("t"), kDefaultRetryCount));
    std::string line;
    std::size_t n = 0;
    while (t.ReadLine(line)) {
        ASSERT_LT(n, lines.size());
        ASSERT_EQ(line, lines[n]) << n;
        ++n;
    }
    // Catches lines lost at the end, which the comparisons inside the loop would not notice.
    EXPECT_EQ(n, lines.size());
}

TEST_F(FileShareTest, TextFileOpensBesideAnotherReaderButNotBesideAnExclusiveHolder) {
    PutFile(P("post.txt"), "text\n");
    {
        // This holder denies writing but not reading, so opening a text file beside it must not
        // ask for write access.
        LockHolder reader(OpenedWith(P("post.txt"), kModeReadDenyWrite));
        ASSERT_TRUE(reader.Locked());
        TextFile t;
        EXPECT_TRUE(OpenTextShared(t, P("post.txt"), 2));
    }
    LockHolder owner(OpenedWith(P("post.txt"), kModeReadWriteExclusive));
    ASSERT_TRUE(owner.Locked());
    TextFile t;
    IoResult r = OpenTextShared(t, P("post.txt"), 2);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.code, kErrSharingViolation);
    // The same TextFile is tried again after its failed open, this time with a missing name, to
    // show that the two failures keep their own codes.
    r = t.Open(P("missing"), 2);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.code, kErrFileNotFound);
}

// ---------------------------------------------------------------------------
// The program's own place

TEST_F(FileShareTest, ProgramDirectory) {
    ::setenv("KESTREL_HOME", "/srv/kestrel", 1);
    // The result ends in one slash whether or not the variable has one, so a file name can be
    // added directly.
    EXPECT_EQ(ProgramDirectory(), "/srv/kestrel/");
    ::setenv("KESTREL_HOME", "/srv/kestrel/", 1);
    EXPECT_EQ(ProgramDirectory(), "/srv/kestrel/");
    ::unsetenv("KESTREL_HOME");
    // Without the variable the answer is the directory of the running program, which Linux gives
    // through this link.
    const std::string self = fs::read_symlink("/proc/self/exe").parent_path().string() + "/";
    EXPECT_EQ(ProgramDirectory(), self);
}

TEST_F(FileShareTest, SleepWaitsAtLeastTheAskedTime) {
    const auto start = std::chrono::steady_clock::now();
    RetryPause();
    // Just a lower bound: the system may wake a sleeper late but not early, and the retry times
    // above rely on these 55 ms.
    EXPECT_GE(SecondsSince(start), 0.055);
}

}  // namespace
}  // namespace kestrel
