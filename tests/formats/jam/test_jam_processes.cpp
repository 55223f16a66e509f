// JamArea with other processes on the same base: real locks held by forked
// children, two writers at once, and a writer killed in the middle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "common/FileShare.h"
#include "formats/jam/JamArea.h"
#include "support/LockHolder.h"
#include "support/StatusAssert.h"
#include "tests/formats/jam/JamFixture.h"

namespace kestrel {
namespace {

using testing::LockHolder;
using testing::Long;
using testing::ReadBytes;
using testing::TakeClassicLock;
using testing::TempDir;

// Whether another process can take a classic write lock on byte 0 right now.
bool ClassicLockFree(const std::string& file) {
    return testing::RunInChild([&] {
               int fd = ::open(file.c_str(), O_RDWR);
               struct flock fl {};
               fl.l_type = F_WRLCK;
               fl.l_whence = SEEK_SET;
               fl.l_start = 0;
               fl.l_len = 1;
               return (fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0) ? 0 : 1;
           }) == 0;
}

class JamProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base = dir / "echo";
        JamArea a;
        a.SetAreaPath(base);
        ASSERT_OK(a.CreateArea(0, 0));
    }

    void Open(JamArea& a) {
        a.SetAreaPath(base);
        ASSERT_OK(a.OpenArea());
    }

    static uint16_t Post(JamArea& a, const std::string& to, const std::string& text) {
        a.NewMsg();
        a.SetFrom("Poster");
        a.SetTo(to);
        a.SetSubject("Test");
        a.PutString(text);
        return a.WriteMsg();
    }

    static std::string Text(JamArea& a) {
        a.RewindText();
        std::string s;
        for (uint8_t c = a.GetChar(); c != 0; c = a.GetChar()) s.push_back(char(c));
        return s;
    }

    // Every index record of the base points at a whole header of its own
    // number whose text lies inside .jdt.
    void ExpectEveryIndexRecordHasItsHeader() {
        const std::vector<uint8_t> jdx = ReadBytes(base + ".jdx");
        const std::vector<uint8_t> jhr = ReadBytes(base + ".jhr");
        const std::size_t jdtSize = ReadBytes(base + ".jdt").size();
        for (std::size_t i = 0; i + 8 <= jdx.size(); i += 8) {
            const uint32_t offset = Long(jdx, i + 4);
            ASSERT_LE(offset + 76u, jhr.size()) << "record " << i / 8;
            ASSERT_EQ(Long(jhr, offset), 0x004D414Au) << "record " << i / 8;  // "JAM\0"
            EXPECT_EQ(Long(jhr, offset + 48), i / 8 + 1) << "record " << i / 8;
            EXPECT_LE(offset + 76u + Long(jhr, offset + 8), jhr.size());
            EXPECT_LE(uint64_t(Long(jhr, offset + 60)) + Long(jhr, offset + 64), jdtSize);
        }
    }

    TempDir dir;
    std::string base;
};

TEST_F(JamProcessTest, AClassicLockOnByteZeroMakesWriteMsgFailWithFive) {
    LockHolder other([&] { return TakeClassicLock(base + ".jhr"); });
    ASSERT_TRUE(other.Locked());
    JamArea a;
    Open(a);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Post(a, "All", "blocked\r"), 5);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::seconds(30));  // bounded, not forever
    EXPECT_EQ(ReadBytes(base + ".jdx").size(), 0u);
    EXPECT_EQ(ReadBytes(base + ".jdt").size(), 0u);
    EXPECT_FALSE(a.LockArea());
    a.UnlockArea();

    other.Release();
    EXPECT_EQ(Post(a, "All", "through\r"), 0);
    EXPECT_EQ(a.CountMsgs(), 1u);
}

TEST_F(JamProcessTest, NestedLocksTakeTheFileLockOnceAndTheCountersGoWithEachCommit) {
    JamArea a;
    Open(a);
    const std::string jhr = base + ".jhr";
    ASSERT_TRUE(ClassicLockFree(jhr));
    ASSERT_TRUE(a.LockArea());
    EXPECT_FALSE(ClassicLockFree(jhr));
    ASSERT_TRUE(a.LockArea());
    ASSERT_EQ(Post(a, "All", "one\r"), 0);  // a third level inside
    EXPECT_TRUE(a.UnlockArea());
    EXPECT_FALSE(ClassicLockFree(jhr));
    // A commit under the lock puts the count on disk: a job killed after it
    // while it still holds the lock leaves the count right.
    ASSERT_TRUE(a.Commit().ok());
    EXPECT_EQ(Long(ReadBytes(jhr), 12), 1u);
    EXPECT_EQ(Long(ReadBytes(jhr), 8), 1u);
    EXPECT_TRUE(a.UnlockArea());
    EXPECT_EQ(Long(ReadBytes(jhr), 12), 1u);
    EXPECT_TRUE(ClassicLockFree(jhr));
    EXPECT_FALSE(a.UnlockArea());  // nothing left to unlock
}

TEST_F(JamProcessTest, ANestedLockInsideAFailedOneIsNoLock) {
    LockHolder other([&] { return TakeClassicLock(base + ".jhr"); });
    ASSERT_TRUE(other.Locked());
    JamArea a;
    Open(a);
    a.SetRetries(2);  // keep the bounded waits short
    EXPECT_FALSE(a.LockArea());
    EXPECT_FALSE(a.LockArea());
    EXPECT_EQ(Post(a, "All", "x\r"), 5);
    a.UnlockArea();
    a.UnlockArea();
    EXPECT_EQ(ReadBytes(base + ".jdx").size(), 0u);
}

TEST_F(JamProcessTest, TheLockSeesCountersThatAnotherWriterChanged) {
    JamArea a, b;
    Open(a);
    Open(b);
    ASSERT_EQ(Post(a, "All", "a\r"), 0);
    ASSERT_EQ(Post(b, "All", "b\r"), 0);  // b's image predates a's message
    ASSERT_EQ(Post(a, "All", "c\r"), 0);
    JamArea r;
    Open(r);
    EXPECT_EQ(r.CountMsgs(), 3u);
    EXPECT_EQ(r.HighestNum(), 3u);
    ExpectEveryIndexRecordHasItsHeader();
}

TEST_F(JamProcessTest, TwoProcessesPostFiveHundredMessagesEach) {
    constexpr int kEach = 500;
    auto poster = [&](char who) {
        return [&, who] {
            JamArea a;
            a.SetAreaPath(base);
            if (!a.OpenArea().ok()) return 3;
            for (int i = 0; i < kEach; ++i) {
                const std::string text = std::string(1, who) + " " + std::to_string(i) + "\r";
                if (Post(a, std::string("To ") + who, text) != 0) return 4;
            }
            return 0;
        };
    };
    testing::Child posters[2] = {testing::Child(poster('A')), testing::Child(poster('B'))};
    for (testing::Child& posterChild : posters) EXPECT_EQ(posterChild.Wait(), 0);

    JamArea r;
    Open(r);
    EXPECT_EQ(r.HighestNum(), 2u * kEach);
    EXPECT_EQ(r.CountMsgs(), 2u * kEach);
    EXPECT_EQ(Long(ReadBytes(base + ".jhr"), 8), 2u * kEach);
    std::map<char, int> next;
    uint32_t expect = 1;
    for (r.SeekFirst(1); r.SeekFound(); r.SeekNext(), ++expect) {
        r.ReadHeader();
        ASSERT_TRUE(r.IsReadComplete());
        ASSERT_EQ(r.GetMsgNum(), expect);
        const std::string text = Text(r);
        const char w = text[0];
        EXPECT_EQ(r.GetTo(), std::string("To ") + w);
        // Each writer's messages are whole and in its own order.
        EXPECT_EQ(text, std::string(1, w) + " " + std::to_string(next[w]++) + "\r");
    }
    EXPECT_EQ(expect, 2u * kEach + 1);
    EXPECT_EQ(next['A'], kEach);
    EXPECT_EQ(next['B'], kEach);
    ExpectEveryIndexRecordHasItsHeader();
}

TEST_F(JamProcessTest, AWriterThatDiesWritingTheHeaderLeavesNoIndexRecord) {
    // The child may write only a little more into any file than .jhr holds
    // now: its text fits, its header does not, and the failed write ends it.
    const int status = testing::RunInChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        JamArea a;
        a.SetAreaPath(base);
        if (!a.OpenArea().ok()) return 3;
        for (int i = 0; i < 3; ++i) {
            if (Post(a, "All", "fits\r") != 0) return 4;
        }
        const rlim_t limit = ReadBytes(base + ".jhr").size() + 40;
        struct rlimit rl {
            limit, limit
        };
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 5;
        Post(a, "All", "dies\r");
        return 6;
    });
    ASSERT_EQ(status, kFatalIoExitCode);
    EXPECT_EQ(ReadBytes(base + ".jdx").size(), 3u * 8);
    ExpectEveryIndexRecordHasItsHeader();
    JamArea a;
    Open(a);
    ASSERT_EQ(Post(a, "All", "after\r"), 0);
    EXPECT_EQ(a.GetMsgNum(), 4u);
    ExpectEveryIndexRecordHasItsHeader();
    a.SeekFirst(4);
    a.ReadHeader();
    EXPECT_EQ(Text(a), "after\r");
}

TEST_F(JamProcessTest, AWriterKilledMidWayLeavesNoIndexRecordWithoutItsHeader) {
    TempDir tmp;
    for (int round = 0; round < 6; ++round) {
        testing::Child writer([&] {
            ::setenv("TMPDIR", tmp.path().c_str(), 1);
            JamArea a;
            a.SetAreaPath(base);
            if (!a.OpenArea().ok()) return 3;
            // Long texts, so that a kill often lands inside the copying.
            const std::string text(9000 + round * 1000, 'x');
            for (;;) Post(a, "All", text + "\r");
        });
        const std::size_t start = ReadBytes(base + ".jdx").size();
        while (ReadBytes(base + ".jdx").size() < start + 8 * (5 + round * 3)) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(137 * round));
        writer.Kill();
        ExpectEveryIndexRecordHasItsHeader();
    }
    // The killed writers left no spill file, and the base takes new mail.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    JamArea a;
    Open(a);
    ASSERT_EQ(Post(a, "All", "after\r"), 0);
    uint32_t n = 0;
    for (a.SeekFirst(1); a.SeekFound(); a.SeekNext()) {
        a.ReadHeader();
        EXPECT_TRUE(a.IsReadComplete()) << a.GetMsgNum();
        ++n;
    }
    EXPECT_EQ(n, a.HighestNum());
    ExpectEveryIndexRecordHasItsHeader();
}

}  // namespace
}  // namespace kestrel
