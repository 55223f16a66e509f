// FidoArea when things go wrong: temporary files of writers that were killed,
// many processes creating one area, a kill after Commit, and an area that may
// only be read.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "area/MsgRecord.h"
#include "common/FileShare.h"
#include "common/platform/FaultInjection.h"
#include "formats/msgdir/FidoArea.h"
#include "support/LockHolder.h"
#include "support/ReadOnlyTree.h"
#include "support/StatusAssert.h"
#include "support/TempDir.h"

namespace kestrel {
namespace {

using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

// Names in dir shaped like the temporary files of a writer.
std::set<std::string> TempNames(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.size() == 8 && n.find_first_not_of("0123456789ABCDE") == std::string::npos)
            names.insert(n);
    }
    return names;
}

uint16_t Write(FidoArea& area, const std::string& from, const std::string& text) {
    area.NewMsg();
    area.SetFrom(from);
    area.SetTo("All");
    area.PutString(text);
    return area.WriteMsg();
}

Status Open(FidoArea& area, const std::string& dir, bool readOnly = false) {
    area.SetAreaPath(dir);
    area.SetReadOnly(readOnly);
    return area.OpenArea();
}

// Every message of the area read whole, by sender.
std::set<std::string> Senders(const std::string& dir) {
    FidoArea area;
    std::set<std::string> senders;
    if (!Open(area, dir, true).ok()) return senders;
    for (area.SeekFirst(1); area.SeekFound(); area.SeekNext()) {
        area.ReadHeader();
        if (area.IsReadComplete()) senders.insert(area.GetFrom());
    }
    return senders;
}

TEST(FidoAreaSafety, TheNextWriteErasesAbandonedTemporaryFilesAndNoOthers) {
    TempDir dir;
    // Left by a writer that was killed: nobody holds it.
    WriteBytes(dir / "0A1B2C3D", std::string(190, 'x'));
    // Names that are not of that shape, and so are not ours to erase.
    for (const char* other : {"abcdef12", "1234567", "0A1B2C3D.tmp", "ABCDEF12F"})
        WriteBytes(dir / other, std::string("keep"));
    // A writer that is alive right now holds its temporary file open.
    testing::Pipe named;
    testing::LockHolder live([&] {
        static File f;  // stays open until the child is told to go
        std::string name;
        return CreateTempFile(f, dir.path(), name, kDefaultRetryCount) &&
               named.Send(name.substr(name.size() - 8));
    });
    ASSERT_TRUE(live.Locked());
    const std::string liveName = named.Receive(8);
    ASSERT_EQ(liveName.size(), 8u);

    FidoArea area;
    ASSERT_OK(Open(area, dir.path()));
    ASSERT_EQ(Write(area, "Writer", "text\r"), 0);
    EXPECT_EQ(TempNames(dir.path()), (std::set<std::string>{liveName}));
    for (const char* other : {"abcdef12", "1234567", "0A1B2C3D.tmp", "ABCDEF12F"})
        EXPECT_TRUE(std::filesystem::exists(dir / other)) << other;

    live.Release();
    // Gone with its writer, it is abandoned now; this object looked already,
    // the next run's writer erases it.
    FidoArea next;
    ASSERT_OK(Open(next, dir.path()));
    ASSERT_EQ(Write(next, "Next", "text\r"), 0);
    EXPECT_TRUE(TempNames(dir.path()).empty());
}

TEST(FidoAreaSafety, WritersKilledAnywhereLeaveOnlyWholeMessagesAndNoTemporaryFileForGood) {
    TempDir dir;
    std::mt19937 rng(99);
    for (int round = 0; round < 12; ++round) {
        testing::Child kid([&] {
            FidoArea area;
            if (!Open(area, dir.path()).ok()) return 3;
            for (int i = 0;; ++i)
                Write(area, "r" + std::to_string(round) + "-" + std::to_string(i),
                      std::string(20000 + i * 500, 'k') + "\r");
        });
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(1000, 30000)(rng)));
        kid.Kill();
        // Every message there is whole: a text of its writer's length and
        // the closing NUL.
        FidoArea reader;
        ASSERT_OK(Open(reader, dir.path(), true));
        for (reader.SeekFirst(1); reader.SeekFound(); reader.SeekNext()) {
            reader.ReadHeader();
            ASSERT_TRUE(reader.IsReadComplete());
            const std::string from = reader.GetFrom();
            const int i = std::stoi(from.substr(from.find('-') + 1));
            const auto bytes = ReadBytes(dir / (std::to_string(reader.GetMsgNum()) + ".msg"));
            EXPECT_EQ(bytes.size(), 190u + 20000 + i * 500 + 1 + 1) << from;
        }
    }
    FidoArea area;
    ASSERT_OK(Open(area, dir.path()));
    ASSERT_EQ(Write(area, "after", "text\r"), 0);
    ASSERT_TRUE(area.Commit().ok());
    EXPECT_TRUE(TempNames(dir.path()).empty());
}

TEST(FidoAreaSafety, ARunThatEndsByItselfLeavesNoTemporaryFile) {
    TempDir dir;
    {
        FidoArea area;
        ASSERT_OK(Open(area, dir.path(), false));
        area.SetAreaKind(kNetmailArea);
        for (int i = 0; i < 30; ++i) ASSERT_EQ(Write(area, "w" + std::to_string(i), "t\r"), 0);
        // A write that claims no number (every rename meets a taken name)
        // takes its temporary file back.
        area.SetRetries(1);
        for (int n = 31; n <= 40; ++n) WriteBytes(dir / (std::to_string(n) + ".msg"), "x");
        EXPECT_NE(Write(area, "collides", "t\r"), 0);
        area.SetRetries(kDefaultRetryCount);
        ASSERT_TRUE(area.Commit().ok());
    }
    EXPECT_TRUE(TempNames(dir.path()).empty());
}

TEST(FidoAreaSafety, ARunEndedByAFailedWriteLeavesNoTemporaryFile) {
    TempDir dir;
    const int status = testing::RunInChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        FidoArea area;
        if (!Open(area, dir.path()).ok()) return 3;
        for (int i = 0; i < 3; ++i)
            if (Write(area, "fits" + std::to_string(i), "short\r") != 0) return 4;
        // The disk is full from here on: the next text does not fit.
        struct rlimit rl {
            4096, 4096
        };
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 5;
        Write(area, "too long", std::string(10000, 'x') + "\r");
        return 6;
    });
    EXPECT_EQ(status, kFatalIoExitCode);
    EXPECT_TRUE(TempNames(dir.path()).empty());
    EXPECT_EQ(Senders(dir.path()), (std::set<std::string>{"fits0", "fits1", "fits2"}));
}

TEST(FidoAreaSafety, AfterCommitAKillLosesNothingWrittenBeforeIt) {
    TempDir dir;
    testing::LockHolder writer([&] {
        static FidoArea area;  // stays open until the child is killed
        if (!Open(area, dir.path()).ok()) return false;
        for (int i = 0; i < 10; ++i)
            if (Write(area, "c" + std::to_string(i), "committed\r") != 0) return false;
        return area.Commit().ok();
    });
    ASSERT_TRUE(writer.Locked());
    writer.Kill();
    EXPECT_EQ(Senders(dir.path()).size(), 10u);
    EXPECT_TRUE(TempNames(dir.path()).empty());
}

TEST(FidoAreaSafety, ProcessesCreatingOneAreaAtOnceAllLand) {
    TempDir dir;
    const std::string where = dir / "new/sub/netmail";
    constexpr int kKids = 8, kEach = 5;
    std::vector<testing::Child> kids;
    kids.reserve(kKids);
    for (int k = 0; k < kKids; ++k) {
        kids.emplace_back([&, k] {
            FidoArea area;
            area.SetAreaPath(where);
            // As the factory does: create when missing, then open.
            if (!area.AreaExists() && !area.CreateArea(0, 0).ok()) return 3;
            if (!area.OpenArea().ok()) return 4;
            for (int i = 0; i < kEach; ++i)
                if (Write(area, std::to_string(k) + "/" + std::to_string(i), "t\r") != 0) return 5;
            return 0;
        });
    }
    for (testing::Child& kid : kids) EXPECT_EQ(kid.Wait(), 0);
    EXPECT_EQ(Senders(where).size(), size_t(kKids * kEach));
    EXPECT_TRUE(TempNames(where).empty());
}

TEST(FidoAreaSafety, ATextWithANulInsideIsRefusedAndNulsThatPadItsEndAreDropped) {
    TempDir dir;
    FidoArea area;
    ASSERT_OK(Open(area, dir.path()));
    MsgRecord r;
    r.from = "Sender";
    r.to = "All";
    r.text = std::string("first\r\0second\r", 14);
    r.seenBy = {"SEEN-BY: 201/100"};
    const Status refused = area.WriteRecord(r);
    EXPECT_TRUE(refused.Is(ErrorCode::kTooLarge)) << refused.ToString();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    r.text = std::string("first\r\0\0", 8);
    ASSERT_TRUE(area.WriteRecord(r).ok());
    const auto bytes = ReadBytes(dir / "1.msg");
    const std::string text(bytes.begin() + 190, bytes.end());
    // The SEEN-BY line comes before the NUL that ends the text.
    EXPECT_EQ(text.substr(0, text.find('\0')), "first\rSEEN-BY: 201/100\r");
    EXPECT_EQ(text.find_first_not_of('\0', text.find('\0')), std::string::npos);
}

TEST(FidoAreaSafety, AReadOnlyAreaIsReadWithoutWriteAccessAndLeftAsItWas) {
    TempDir dir;
    {
        FidoArea area;
        ASSERT_OK(Open(area, dir.path()));
        for (int i = 1; i <= 4; ++i) ASSERT_EQ(Write(area, "s" + std::to_string(i), "t\r"), 0);
        area.SetLastRead(0, 2);
    }
    const auto files = testing::SnapshotTree(dir.path());
    testing::SetTreeWritable(dir.path(), false);
    const int rc = testing::RunUnprivileged([&] {
        // The permission bits hold here: a writer cannot write a message.
        FidoArea writer;
        if (!Open(writer, dir.path()).ok() || Write(writer, "no", "t\r") == 0) return 9;
        FidoArea area;
        if (!Open(area, dir.path(), true).ok()) return 10;
        uint32_t n = 0;
        for (area.SeekFirst(1); area.SeekFound(); area.SeekNext(), ++n) {
            area.ReadHeader();
            if (!area.IsReadComplete()) return 11;
        }
        if (n != 4 || area.CountMsgs() != 4 || area.GetLastRead(0) != 2) return 12;
        area.SeekFirst(3);
        area.ReadHeader();
        if (area.RewriteHeader().ok() || area.DeleteMsg().ok()) return 13;
        if (Write(area, "refused", "t\r") == 0) return 14;
        area.SetLastRead(0, 4);
        if (!area.Commit().ok()) return 15;
        return 0;
    });
    testing::SetTreeWritable(dir.path(), true);
    if (rc == testing::kCannotDropPrivileges)
        GTEST_SKIP() << "running as root, and root could not drop to an unprivileged user";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(testing::SnapshotTree(dir.path()), files);
}

// The message a ReadHeader holds open is flushed too, written or rewritten:
// a second open of it would meet the area's own deny mode and skip it.
TEST(FidoAreaSafety, CommitFlushesTheMessageAReadHolds) {
    TempDir dir;
    FidoArea area;
    ASSERT_OK(Open(area, dir.path()));
    ASSERT_TRUE(area.Commit().ok());
    ASSERT_EQ(Write(area, "held", "text\r"), 0);
    const uint32_t num = area.GetMsgNum();
    area.SeekFirst(num);
    area.ReadHeader();
    ASSERT_TRUE(area.IsReadComplete());
    fault::ResetCounts();
    ASSERT_TRUE(area.Commit().ok());
    EXPECT_EQ(fault::Count(fault::Op::kSync), 2u);  // the message and the directory

    area.SetReceived(true);
    ASSERT_OK(area.RewriteHeader());
    fault::ResetCounts();
    ASSERT_TRUE(area.Commit().ok());
    EXPECT_EQ(fault::Count(fault::Op::kSync), 1u);  // the message; no name changed
}

// A message file that cannot be opened is said with its file and the
// system's reason. One that was read whole is not opened a second time for
// its record, so a reader never passes over one that opened once.
TEST(FidoAreaSafety, AMessageThatCannotBeOpenedIsSaidWithItsFileAndReason) {
    TempDir dir;
    {
        FidoArea area;
        ASSERT_OK(Open(area, dir.path()));
        for (int i = 1; i <= 2; ++i) ASSERT_EQ(Write(area, "s" + std::to_string(i), "t\r"), 0);
    }
    FidoArea area;
    ASSERT_OK(Open(area, dir.path(), true));
    area.SeekFirst(1);
    fault::Install({fault::Op::kOpen, 1, EIO, false});
    area.ReadHeader();
    fault::Clear();
    EXPECT_FALSE(area.IsReadComplete());
    const Status why = area.LastStatus();
    EXPECT_EQ(why.osError(), EIO) << why.ToString();
    EXPECT_NE(why.file().find("1.msg"), std::string::npos) << why.ToString();
    EXPECT_NE(why.Reason().find(std::strerror(EIO)), std::string::npos) << why.Reason();

    area.SeekNext();
    fault::ResetCounts();
    area.ReadHeader();
    ASSERT_TRUE(area.IsReadComplete());
    MsgRecord r;
    ASSERT_TRUE(area.ReadRecord(r).ok());
    EXPECT_EQ(r.from, "s2");
    EXPECT_EQ(fault::Count(fault::Op::kOpen), 1u);
}

// Where the file system cannot make a file that has no name yet, each
// message is written under a temporary name and then renamed: whole, and
// with nothing left behind.
TEST(FidoAreaSafety, WithoutUnnamedFilesMessagesGoThroughATemporaryName) {
    TempDir dir;
    FidoArea area;
    ASSERT_OK(Open(area, dir.path()));
    ASSERT_EQ(Write(area, "first", "t\r"), 0);
    // From here on the first open of a write is the one of its file without
    // a name.
    fault::Install({fault::Op::kOpen, 1, EOPNOTSUPP, false});
    ASSERT_EQ(Write(area, "second", "t\r"), 0);
    fault::Clear();
    ASSERT_EQ(Write(area, "third", std::string(5000, 'x') + "\r"), 0);
    ASSERT_TRUE(area.Commit().ok());
    EXPECT_EQ(Senders(dir.path()), (std::set<std::string>{"first", "second", "third"}));
    EXPECT_EQ(ReadBytes(dir / "3.msg").size(), 190u + 5001 + 1);
    EXPECT_TRUE(TempNames(dir.path()).empty());
}

// Where a file without a name can be made but not named (neither by its
// descriptor nor through /proc), the message it was to be goes through a
// temporary name after all, and so do the ones after it.
TEST(FidoAreaSafety, AFileWithoutANameThatCannotBeNamedGoesThroughATemporaryName) {
    TempDir dir;
    FidoArea area;
    ASSERT_OK(Open(area, dir.path()));
    ASSERT_EQ(Write(area, "first", "t\r"), 0);
    fault::Install({fault::Op::kRename, 1, EPERM, false, 2});
    ASSERT_EQ(Write(area, "second", "t\r"), 0);
    EXPECT_TRUE(fault::Fired());
    EXPECT_EQ(fault::Count(fault::Op::kRename), 3u) << "two refused links and the rename";
    fault::ResetCounts();
    ASSERT_EQ(Write(area, "third", std::string(5000, 'x') + "\r"), 0);
    EXPECT_EQ(fault::Count(fault::Op::kRename), 1u);
    fault::Clear();
    ASSERT_TRUE(area.Commit().ok());
    EXPECT_EQ(Senders(dir.path()), (std::set<std::string>{"first", "second", "third"}));
    EXPECT_EQ(ReadBytes(dir / "3.msg").size(), 190u + 5001 + 1);
    EXPECT_TRUE(TempNames(dir.path()).empty());
}

// A record written (not only a message composed field by field) is the
// first write of its area object, and erases what a killed writer left.
TEST(FidoAreaSafety, AWrittenRecordErasesAbandonedTemporaryFilesToo) {
    TempDir dir;
    WriteBytes(dir / "0A1B2C3D", std::string(190, 'x'));
    FidoArea area;
    ASSERT_OK(Open(area, dir.path()));
    MsgRecord r;
    r.from = "Sender";
    r.to = "All";
    r.text = "text\r";
    ASSERT_TRUE(area.WriteRecord(r).ok());
    EXPECT_TRUE(TempNames(dir.path()).empty());
    EXPECT_EQ(Senders(dir.path()), (std::set<std::string>{"Sender"}));
}

}  // namespace
}  // namespace kestrel
