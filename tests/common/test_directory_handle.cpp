// A directory held open and watched: the changes its own handle makes to the
// entries keep a listing current, and any change another process makes, or
// more changes than the kernel queues, tells that the directory must be
// listed again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "common/platform/DirectoryHandle.h"
#include "common/platform/FaultInjection.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace kestrel {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteBytes;

class DirectoryWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.Open(tmp.path()).ok());
        if (!dir.WatchEntries())
            GTEST_SKIP() << "the entries of " << tmp.path() << " cannot be watched";
    }

    // A file made as a message is: without a name, then named.
    void Publish(const std::string& name) {
        File f;
        if (dir.CreateUnnamed(f).code == kErrNotSupported) {
            std::string temp;
            ASSERT_TRUE(dir.CreateTemp(f, temp, 3).ok());
            f.Write("x", 1);
            ASSERT_TRUE(dir.RenameNoReplace(temp, name).ok());
        } else {
            f.Write("x", 1);
            ASSERT_TRUE(dir.Publish(f, name).ok());
        }
        f.Close();
    }

    TempDir tmp;
    DirectoryHandle dir;
};

TEST_F(DirectoryWatchTest, TheHandlesOwnChangesKeepTheListing) {
    EXPECT_TRUE(dir.OnlyOwnChanges());
    Publish("1.msg");
    Publish("2.msg");
    ASSERT_TRUE(dir.Erase("1.msg").ok());
    EXPECT_TRUE(dir.OnlyOwnChanges());
    EXPECT_TRUE(dir.OnlyOwnChanges());
    // The way of a temporary name, where a file cannot be made without one.
    File f;
    std::string temp;
    ASSERT_TRUE(dir.CreateTemp(f, temp, 3).ok());
    ASSERT_TRUE(dir.RenameNoReplace(temp, "3.msg").ok());
    f.Close();
    // Failures change nothing and are told of nothing.
    EXPECT_FALSE(dir.Erase("1.msg").ok());
    File again;
    ASSERT_TRUE(dir.CreateTemp(again, temp, 3).ok());
    EXPECT_FALSE(dir.RenameNoReplace(temp, "2.msg").ok());
    ASSERT_TRUE(dir.Erase(temp).ok());
    again.Close();
    EXPECT_TRUE(dir.OnlyOwnChanges());
}

struct OtherChange {
    const char* what;
    std::function<void(const TempDir&)> change;
};

void PrintTo(const OtherChange& c, std::ostream* os) {
    *os << c.what;
}

class DirectoryWatchOtherChange : public DirectoryWatchTest,
                                  public ::testing::WithParamInterface<OtherChange> {};

// Between changes of the handle's own, and sticking until the directory is
// listed again (WatchEntries).
TEST_P(DirectoryWatchOtherChange, IsNotTheHandlesOwn) {
    WriteBytes(tmp / "5.msg", std::string("five"));
    Publish("1.msg");
    ASSERT_TRUE(dir.WatchEntries());
    ASSERT_TRUE(dir.Erase("1.msg").ok());
    ASSERT_EQ(testing::RunInChild([&] { GetParam().change(tmp); }), 0);
    Publish("2.msg");
    EXPECT_FALSE(dir.OnlyOwnChanges());
    EXPECT_FALSE(dir.OnlyOwnChanges());
    ASSERT_TRUE(dir.WatchEntries());
    EXPECT_TRUE(dir.OnlyOwnChanges());
    ASSERT_TRUE(dir.Erase("2.msg").ok());
    EXPECT_TRUE(dir.OnlyOwnChanges());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, DirectoryWatchOtherChange,
    ::testing::Values(
        OtherChange{"Created", [](const TempDir& d) { WriteBytes(d / "7.msg", std::string("x")); }},
        // The very name the handle just erased.
        OtherChange{"CreatedWhatWasErased",
                    [](const TempDir& d) { WriteBytes(d / "1.msg", std::string("x")); }},
        OtherChange{"Erased", [](const TempDir& d) { std::filesystem::remove(d / "5.msg"); }},
        OtherChange{"Renamed",
                    [](const TempDir& d) { std::filesystem::rename(d / "5.msg", d / "6.msg"); }},
        OtherChange{
            "Linked",
            [](const TempDir& d) { std::filesystem::create_hard_link(d / "5.msg", d / "6.msg"); }},
        OtherChange{"MadeADirectory",
                    [](const TempDir& d) { std::filesystem::create_directory(d / "sub"); }}),
    [](const ::testing::TestParamInfo<OtherChange>& info) { return info.param.what; });

// More changes between two looks than the kernel keeps: the listing is read
// again rather than trusted.
TEST_F(DirectoryWatchTest, MoreChangesThanTheKernelQueuesAreNoneOfTheHandlesOwn) {
    for (int n = 1; n <= 9000; ++n) Publish(std::to_string(n) + ".msg");
    for (int n = 1; n <= 9000; ++n) ASSERT_TRUE(dir.Erase(std::to_string(n) + ".msg").ok());
    EXPECT_FALSE(dir.OnlyOwnChanges());
    ASSERT_TRUE(dir.WatchEntries());
    EXPECT_TRUE(dir.OnlyOwnChanges());
}

TEST_F(DirectoryWatchTest, TheDirectoryRenamedOrRemovedKeepsNoListing) {
    const std::string moved = tmp.path() + ".moved";
    std::filesystem::rename(tmp.path(), moved);
    EXPECT_FALSE(dir.OnlyOwnChanges());
    std::filesystem::rename(moved, tmp.path());
    Publish("1.msg");
    ASSERT_TRUE(dir.WatchEntries());
    ASSERT_TRUE(dir.OnlyOwnChanges());
    // While the directory is held open it stays, empty: what it held is gone.
    std::filesystem::remove_all(tmp.path());
    EXPECT_FALSE(dir.OnlyOwnChanges());
    std::filesystem::create_directory(tmp.path());  // for the fixture to remove
}

// A file made without a name is named through its own descriptor, else
// through its entry in /proc, else not at all (the caller then takes a
// temporary name). The first way the system refuses is not tried again by
// the same handle; every link is a rename to the fault plan, which stands in
// for a system that refuses.
class PublishTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.Open(tmp.path()).ok());
        File probe;
        if (dir.CreateUnnamed(probe).code == kErrNotSupported)
            GTEST_SKIP() << tmp.path() << " makes no files without a name";
    }
    void TearDown() override { fault::Clear(); }

    // Makes a file holding text and names it name; the links it took.
    IoResult Publish(const std::string& name, const std::string& text, uint64_t& links) {
        File f;
        EXPECT_TRUE(dir.CreateUnnamed(f).ok());
        f.Write(text.data(), text.size());
        const uint64_t before = fault::Count(fault::Op::kRename);
        const IoResult r = dir.Publish(f, name);
        links = fault::Count(fault::Op::kRename) - before;
        return r;
    }

    TempDir tmp;
    DirectoryHandle dir;
};

struct Refusal {
    const char* what;
    int error;
};

void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.what;
}

class PublishRefusedTest : public PublishTest, public ::testing::WithParamInterface<Refusal> {};

TEST_F(PublishTest, ByItsDescriptorWithOneLinkEach) {
    uint64_t links = 0;
    ASSERT_TRUE(Publish("1.msg", "one", links).ok());
    EXPECT_EQ(links, 1u);
    ASSERT_TRUE(Publish("2.msg", "two", links).ok());
    EXPECT_EQ(links, 1u);
    EXPECT_EQ(ReadText(tmp / "1.msg"), "one");
    EXPECT_EQ(ReadText(tmp / "2.msg"), "two");
}

// A name that is taken stays as it was, whichever way was tried.
TEST_F(PublishTest, ATakenNameIsNeverReplaced) {
    WriteBytes(tmp / "1.msg", std::string("theirs"));
    uint64_t links = 0;
    const IoResult taken = Publish("1.msg", "ours", links);
    EXPECT_EQ(taken.code, kErrAccessDenied);
    EXPECT_EQ(links, 1u) << "a taken name is no refusal of the way";
    EXPECT_EQ(ReadText(tmp / "1.msg"), "theirs");
    fault::Install({fault::Op::kRename, 1, EPERM, false});
    EXPECT_EQ(Publish("1.msg", "ours", links).code, kErrAccessDenied);
    EXPECT_EQ(links, 2u) << "refused by descriptor, taken through /proc";
    EXPECT_EQ(ReadText(tmp / "1.msg"), "theirs");
}

// A failure of the link itself (a full disk, an I/O error) is said, and the
// way stays: the next file goes by its descriptor again.
TEST_F(PublishTest, AFailureIsNoRefusalOfTheWay) {
    fault::Install({fault::Op::kRename, 1, EIO, false});
    uint64_t links = 0;
    const IoResult failed = Publish("1.msg", "one", links);
    EXPECT_FALSE(failed.ok());
    EXPECT_NE(failed.code, kErrNotSupported);
    EXPECT_EQ(failed.osError, EIO);
    EXPECT_EQ(links, 1u);
    EXPECT_FALSE(std::filesystem::exists(tmp / "1.msg"));
    ASSERT_TRUE(Publish("1.msg", "one", links).ok());
    EXPECT_EQ(links, 1u);
}

TEST_P(PublishRefusedTest, ByDescriptorTheProcEntryIsTheWayFromThenOn) {
    fault::Install({fault::Op::kRename, 1, GetParam().error, false});
    uint64_t links = 0;
    ASSERT_TRUE(Publish("1.msg", "one", links).ok());
    EXPECT_EQ(links, 2u);
    ASSERT_TRUE(Publish("2.msg", "two", links).ok());
    EXPECT_EQ(links, 1u) << "the refused way is not tried again";
    EXPECT_EQ(ReadText(tmp / "1.msg"), "one");
    EXPECT_EQ(ReadText(tmp / "2.msg"), "two");
    // A handle opened again tries the cheaper way first.
    ASSERT_TRUE(dir.Open(tmp.path()).ok());
    ASSERT_TRUE(Publish("3.msg", "three", links).ok());
    EXPECT_EQ(links, 1u);
}

// A /proc entry that cannot be found while /proc is there is no refusal:
// only the other refusals of both ways send the caller to a temporary name.
TEST_F(PublishTest, BothWaysRefusedLeaveNoFileAndNoMoreUnnamedOnes) {
    for (const int error : {EPERM, EINVAL, EOPNOTSUPP}) {
        SCOPED_TRACE(std::strerror(error));
        ASSERT_TRUE(dir.Open(tmp.path()).ok());
        fault::Install({fault::Op::kRename, 1, error, false, 2});
        uint64_t links = 0;
        const IoResult refused = Publish("1.msg", "one", links);
        EXPECT_EQ(refused.code, kErrNotSupported);
        EXPECT_EQ(links, 2u);
        EXPECT_FALSE(std::filesystem::exists(tmp / "1.msg"));
        File f;
        EXPECT_EQ(dir.CreateUnnamed(f).code, kErrNotSupported) << "the temporary name is the way";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, PublishRefusedTest,
    ::testing::Values(Refusal{"NoSuchEntry", ENOENT}, Refusal{"NotPermitted", EPERM},
                      Refusal{"Invalid", EINVAL}, Refusal{"NotSupported", EOPNOTSUPP}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.what; });

// A file another program still writes is told from one it has finished: by
// the kernel, which knows who holds it open for writing, and where it cannot
// tell (a file system elsewhere), by how lately the file changed.
class StillWrittenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path = tmp.path() + "/1.msg";
        WriteBytes(path, std::string(200, 'x'));
        Age(10);
    }
    // Leaves the file as it was last changed seconds ago.
    void Age(int seconds) {
        timespec times[2];
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= seconds;
        times[1] = times[0];
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    bool StillWritten(bool local) {
        File f;
        const int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0) return false;
        f.Adopt(fd, path);
        FileStamp stamp;
        if (!TakeFileStamp(f, stamp)) return false;
        return MayStillBeWritten(f, stamp, local);
    }

    TempDir tmp;
    std::string path;
};

TEST_F(StillWrittenTest, WhileAnotherProcessHoldsItOpenForWriting) {
    testing::Pipe opened, done;
    testing::Child writer([&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0) return 2;
        opened.Send();
        done.Receive();
        return ::close(fd) == 0 ? 0 : 3;
    });
    ASSERT_EQ(opened.Receive(), "x");
    EXPECT_TRUE(StillWritten(true)) << "an old file held open for writing";
    done.Send();
    ASSERT_EQ(writer.Wait(), 0);
    EXPECT_FALSE(StillWritten(true)) << "the writer closed it";
}

TEST_F(StillWrittenTest, ElsewhereOnlyAFileChangedLatelyIs) {
    EXPECT_FALSE(StillWritten(false));
    Age(0);
    EXPECT_TRUE(StillWritten(false));
}

}  // namespace
}  // namespace kestrel
