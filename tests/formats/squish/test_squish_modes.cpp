// The two ways a job may hold a base besides posting into it: as the target
// of a move (which never makes room by purging) and for reading only (which
// needs no write access and changes nothing).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "formats/squish/SquishFixture.h"
#include "support/StatusAssert.h"

namespace kestrel {
namespace {

using testing::IndexOf;
using testing::Long;
using testing::ReadBytes;

class SquishModesTest : public testing::SquishBaseTest {
  protected:
    void Files(std::vector<uint8_t>& sqd, std::vector<uint8_t>& sqi, std::vector<uint8_t>& sql) {
        sqd = ReadBytes(Sqd());
        sqi = ReadBytes(Sqi());
        sql = ReadBytes(Sql());
    }
};

TEST_F(SquishModesTest, AMoveStopsAtTheBasesMaximumInsteadOfPurging) {
    CreateAndOpen(3);
    for (const char* t : {"one\r", "two\r", "three\r"}) ASSERT_EQ(Post("Bob", t), 0);
    std::vector<uint8_t> sqd, sqi, sql;
    Files(sqd, sqi, sql);

    area.SetMoveTarget(true);
    EXPECT_EQ(Post("Bob", "four\r"), kSquishFull);
    Status why = area.LastStatus();
    EXPECT_TRUE(why.Is(ErrorCode::kFull)) << why.ToString();
    EXPECT_EQ(why.file(), Sqd());
    EXPECT_NE(why.detail().find("at most 3 messages"), std::string::npos) << why.ToString();
    MsgRecord r;
    r.subject = "four";
    r.text = "four\r";
    EXPECT_TRUE(area.WriteRecord(r).Is(ErrorCode::kFull));
    std::vector<uint8_t> d2, i2, l2;
    Files(d2, i2, l2);
    EXPECT_EQ(d2, sqd);
    EXPECT_EQ(i2, sqi);

    // A post (no move) keeps the base at its maximum as before: the oldest goes.
    area.SetMoveTarget(false);
    ASSERT_EQ(Post("Bob", "four\r"), 0);
    std::vector<testing::IndexView> idx = IndexOf(ReadBytes(Sqi()));
    ASSERT_EQ(idx.size(), 3u);
    EXPECT_EQ(idx.front().uid, 2u);
    EXPECT_EQ(idx.back().uid, 4u);
}

// A base a killed writer left with its header behind its index: what the
// next writer would put right, and no reader may.
void MakeBaseWithHeaderBehind(SquishArea& a, const std::string& sqd) {
    for (int i = 0; i < 4; ++i) {
        a.NewMsg();
        a.SetTo("All");
        a.SetSubject("message " + std::to_string(i + 1));
        a.PutLine("text " + std::to_string(i + 1));
        ASSERT_EQ(a.WriteMsg(), 0);
    }
    a.SetLastRead(0, 2);
    ASSERT_OK(a.CloseArea());
    std::vector<uint8_t> d = ReadBytes(sqd);
    testing::Put32(d, 4, 2);
    testing::Put32(d, 108, testing::Long(d, 104));
    testing::WriteBytes(sqd, d);
}

// Everything a reading job does with an area; the number of messages it read
// whole.
int ReadEverything(SquishArea& a) {
    int whole = 0;
    if (!a.LockArea()) return -1;
    for (a.SeekFirst(1); a.SeekFound(); a.SeekNext()) {
        a.ReadHeader();
        a.RewindText();
        std::string line;
        a.GetLine(line, 78);
        MsgRecord r;
        whole += a.IsReadComplete() && a.ReadRecord(r).ok();
    }
    a.SeekFirstFor("All", "");
    (void)a.CountMsgs();
    (void)a.GetLastRead(0);
    if (!a.UnlockArea()) return -2;
    return whole;
}

TEST_F(SquishModesTest, AReaderLeavesTheBaseByteForByteAsItWas) {
    CreateAndOpen();
    MakeBaseWithHeaderBehind(area, Sqd());
    std::vector<uint8_t> sqd, sqi, sql;
    Files(sqd, sqi, sql);

    // Opened for reading only: everything reads, nothing is written, and the
    // writes are refused.
    {
        SquishArea reader;
        reader.SetReadOnly(true);
        reader.SetAreaPath(Base());
        ASSERT_OK(reader.OpenArea());
        EXPECT_EQ(ReadEverything(reader), 4);
        ASSERT_TRUE(reader.LockArea());
        reader.NewMsg();
        reader.PutLine("refused");
        EXPECT_EQ(reader.WriteMsg(), kSquishReadOnly);
        EXPECT_TRUE(reader.LastStatus().Is(ErrorCode::kAccessDenied));
        reader.SeekFirst(1);
        reader.ReadHeader();
        EXPECT_EQ(reader.DeleteMsg().code(), ErrorCode::kAccessDenied);
        reader.SetReceived(true);
        EXPECT_EQ(reader.RewriteHeader().code(), ErrorCode::kAccessDenied);
        reader.SetLastRead(0, 4);
        reader.SetLastRead(7, 4);
        EXPECT_TRUE(reader.Commit().ok());
        EXPECT_TRUE(reader.UnlockArea());
        EXPECT_OK(reader.CloseArea());
    }
    std::vector<uint8_t> d2, i2, l2;
    Files(d2, i2, l2);
    EXPECT_EQ(d2, sqd);
    EXPECT_EQ(i2, sqi);
    EXPECT_EQ(l2, sql);

    // Locked by a writer that then only reads: the repair waits for a write
    // that never comes.
    {
        SquishArea writer;
        writer.SetAreaPath(Base());
        ASSERT_OK(writer.OpenArea());
        EXPECT_EQ(ReadEverything(writer), 4);
        EXPECT_TRUE(writer.Commit().ok());
        EXPECT_OK(writer.CloseArea());
    }
    Files(d2, i2, l2);
    EXPECT_EQ(d2, sqd);
    EXPECT_EQ(i2, sqi);
    EXPECT_EQ(l2, sql);
}

TEST_F(SquishModesTest, AReaderNeedsNoWriteAccess) {
    CreateAndOpen();
    MakeBaseWithHeaderBehind(area, Sqd());
    std::vector<uint8_t> sqd, sqi, sql;
    Files(sqd, sqi, sql);
    for (const std::string& f : {Sqd(), Sqi(), Sql()}) ASSERT_EQ(::chmod(f.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);

    // Run as a user the permission bits apply to: root sheds its rights in
    // the child (nobody), anyone else is that user already.
    int rc = testing::RunInChild([&] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 30;
        SquishArea writer;
        writer.SetAreaPath(Base());
        if (writer.OpenArea().ok()) return 31;  // the bits do not bite here
        SquishArea reader;
        reader.SetReadOnly(true);
        reader.SetAreaPath(Base());
        if (!reader.OpenArea().ok()) return 1;
        if (ReadEverything(reader) != 4) return 2;
        return reader.CloseArea().ok() ? 0 : 3;
    });
    ::chmod(dir.path().c_str(), 0700);
    if (rc == 30 || rc == 31) {
        GTEST_SKIP() << "permission bits do not keep this user from writing the files";
    }
    EXPECT_EQ(rc, 0);
    std::vector<uint8_t> d2, i2, l2;
    Files(d2, i2, l2);
    EXPECT_EQ(d2, sqd);
    EXPECT_EQ(i2, sqi);
    EXPECT_EQ(l2, sql);
}

}  // namespace
}  // namespace kestrel
